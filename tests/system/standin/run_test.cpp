// The stand-in core's `run`: binding, stopping, and the fault hooks other tests rely on.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "system/standin/harness.h"

namespace standin {
namespace {

using nlohmann::json;

// Three loopback ports that were free a moment ago.
struct ports {
    int tproxy, dns, mixed;
};

ports freePorts() {
    // All three sockets stay open until the last port is known; closing each at once could let the
    // kernel hand out the same port twice.
    std::vector<int> fds, found;
    for (int i = 0; i < 3; ++i) {
        int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address means any interface and port 0, so the kernel picks a free port,
        // which getsockname then reads back.
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        found.push_back(ntohs(a.sin6_port));
        fds.push_back(fd);
    }
    for (int fd : fds) close(fd);
    return {found[0], found[1], found[2]};
}

// The order of the inbounds matters: the start event is compared with the ports as tproxy, dns,
// mixed. The mixed inbound has a user, which decides the greeting answersSocks() must send.
json document(const ports& p) {
    return json{
        {"log", {{"timestamp", true}}},
        {"inbounds",
         {{{"tag", "client-in-1"}, {"type", "tproxy"}, {"listen", "::"}, {"listen_port", p.tproxy}},
          {{"tag", "dns-in-client-in-1-v4"}, {"type", "direct"}, {"listen", "0.0.0.0"}, {"listen_port", p.dns}},
          {{"tag", "forward-in-f1"}, {"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", p.mixed},
           {"users", {{{"username", "u"}, {"password", "p"}}}}}}},
        {"outbounds", {{{"tag", "client-out-1"}, {"type", "direct"}}, {{"tag", "forward-out-f1"}, {"type", "direct"}}}},
        {"route",
         {{"default_mark", 255},
          {"rules",
           {{{"inbound", {"client-in-1"}}, {"outbound", "client-out-1"}},
            {{"inbound", {"forward-in-f1"}}, {"outbound", "forward-out-f1"}}}}}}};
}

class RunTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so every test gets its own ports, directory and
    // event log.
    void SetUp() override {
        p = freePorts();
        config = dir.file("sing-box.json");
        eventLog = dir.file("events.jsonl");
        writeFile(config, document(p).dump());
    }
    // The event log variable is added last, after any fault settings, and all cores of one test
    // write to the same file. Destroying the returned child kills a core that still runs.
    std::unique_ptr<child> start(std::vector<std::string> env = {}) {
        env.push_back("SINGBOX_STANDIN_EVENTS=" + eventLog);
        return std::make_unique<child>(std::vector<std::string>{standinPath, "run", "-c", config}, env);
    }
    // Polling also ends when the core exits, so a failed start does not use up the full 10 s. The
    // final running() tells that case from success.
    bool listening(child& c) {
        return pollUntil([&] { return !c.running() || (listensTCP(c.pid, p.tproxy) && listensTCP(c.pid, p.mixed)); }) &&
               c.running();
    }
    // Connects to the mixed inbound and completes a SOCKS greeting: proof that the loop still serves.
    bool answersSocks() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p.mixed));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = false;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            // The greeting offers SOCKS version 5 with one method, 2 (username and password). The
            // reply {5, 2} accepts it; the exchange stops there, so no credentials are sent.
            unsigned char hello[] = {5, 1, 2}, reply[2] = {};
            ok = write(fd, hello, 3) == 3 && read(fd, reply, 2) == 2 && reply[0] == 5 && reply[1] == 2;
        }
        close(fd);
        return ok;
    }
    tempDir dir;
    ports p{};
    std::string config, eventLog;
};

TEST_F(RunTest, BindsEveryInboundAndExitsCleanlyOnTermOrInt) {
    for (int sig : {SIGTERM, SIGINT}) {
        // The counts below expect exactly one start and one exit, so the events of the previous
        // signal must go first.
        std::filesystem::remove(eventLog);
        auto core = start();
        ASSERT_TRUE(listening(*core)) << core->output();
        EXPECT_TRUE(answersSocks());
        // Status 0 means that the core handled the signal and exited by itself; dying from it
        // would give 143 for SIGTERM or 130 for SIGINT.
        EXPECT_EQ(core->stop(sig), 0) << core->output();
        auto starts = eventsOf(eventLog, "start");
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0]["config"], config);
        EXPECT_EQ(starts[0]["ports"], json({p.tproxy, p.dns, p.mixed}));
        EXPECT_EQ(starts[0]["pid"], core->pid);
        auto exits = eventsOf(eventLog, "exit");
        ASSERT_EQ(exits.size(), 1u);
        EXPECT_EQ(exits[0]["status"], 0);
    }
}

TEST_F(RunTest, ExitsAtOnceWhenAnyInboundCannotBind) {
    // The DNS inbound's UDP port is taken by someone else.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p.dns));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto core = start();
    // waitExit() would return -1 if the core were still running without this inbound.
    EXPECT_EQ(core->waitExit(), 1);
    EXPECT_NE(core->output().find("address already in use"), std::string::npos) << core->output();
    close(fd);

    // The fault is tied to the mixed port, so the message has to name that inbound's tag.
    auto faulty = start({"SINGBOX_STANDIN_FAULTS=" + std::to_string(p.mixed) + ":fail-bind"});
    EXPECT_EQ(faulty->waitExit(), 1);
    EXPECT_NE(faulty->output().find("forward-in-f1"), std::string::npos) << faulty->output();
    // The log was not cleared between the two runs, so this covers both: neither reported a start.
    EXPECT_TRUE(eventsOf(eventLog, "start").empty());
}

TEST_F(RunTest, RefusesAnInvalidDocumentWithAMessage) {
    // The text is valid JSON; it is the fractional port that has to be refused.
    writeFile(config, R"({"inbounds":[{"tag":"a","type":"tproxy","listen":"::","listen_port":1.5}]})");
    auto core = start();
    EXPECT_EQ(core->waitExit(), 1);
    EXPECT_NE(core->output().find("cannot unmarshal number 1.5"), std::string::npos) << core->output();
}

TEST_F(RunTest, FaultsSelectedByListenPort) {
    auto port = std::to_string(p.tproxy);
    {
        auto core = start({"SINGBOX_STANDIN_FAULTS=" + port + ":exit-after=50"});
        EXPECT_EQ(core->waitExit(), 1) << "exits with status 1 after listening";
        // This block comes first, so the log holds only its own start event.
        EXPECT_EQ(eventsOf(eventLog, "start").size(), 1u);
    }
    {
        auto core = start({"SINGBOX_STANDIN_FAULTS=" + port + ":crash-after=0.1"});
        // SIGABRT is 6 on Linux, so the expected status is 134.
        EXPECT_EQ(core->waitExit(), 128 + SIGABRT);
    }
    {
        auto core = start({"SINGBOX_STANDIN_FAULTS=" + port + ":slow-start=200"});
        // listening() polls, so it tolerates the delayed start.
        EXPECT_TRUE(listening(*core));
        EXPECT_EQ(core->stop(SIGTERM), 0);
    }
    {
        auto core = start({"SINGBOX_STANDIN_FAULTS=" + port + ":ignore-sigterm"});
        ASSERT_TRUE(listening(*core));
        // A plain kill, because stop() would wait 10 s for the exit and then send SIGKILL.
        kill(core->pid, SIGTERM);
        EXPECT_TRUE(answersSocks()) << "still serving after SIGTERM";
        EXPECT_TRUE(core->running());
        EXPECT_EQ(core->stop(SIGINT), 0);
    }
    {
        // Earlier blocks left start events in the log; with them the poll below would succeed
        // before this core had started.
        std::filesystem::remove(eventLog);
        auto core = start({"SINGBOX_STANDIN_FAULTS=" + port + ":never-listen"});
        ASSERT_TRUE(pollUntil([&] { return !eventsOf(eventLog, "start").empty(); }));
        EXPECT_FALSE(listensTCP(core->pid, p.tproxy));
        // The fault names only the tproxy port, yet the mixed inbound is expected not to answer
        // either.
        EXPECT_FALSE(answersSocks());
        EXPECT_EQ(core->stop(SIGTERM), 0);
    }
    {
        // A fault for a port the document does not use changes nothing.
        auto core = start({"SINGBOX_STANDIN_FAULTS=1:fail-bind"});
        EXPECT_TRUE(listening(*core));
        EXPECT_EQ(core->stop(SIGTERM), 0);
    }
}

}  // namespace
}  // namespace standin
