// The process registry and the listener workers, with real processes: the
// stand-in core behind /usr/lib/ovelix/sing-box (its fault modes chosen by
// environment) and plain children of the test.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "runtime/process_registry.h"

namespace ovelix::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string workDir = "/tmp/work";

// A proxy-core document with one inbound on the port.
std::string boxDocument(const std::string& type, const std::string& listen, int port) {
    return fmt::format(R"({{"log":{{"timestamp":true}},"inbounds":[{{"type":"{}","tag":"in","listen":"{}","listen_port":{}}}],)"
                       R"("outbounds":[{{"type":"direct","tag":"direct"}}],"route":{{"final":"direct"}}}})",
                       type, listen, port);
}
std::string tproxyDocument(int port) { return boxDocument("tproxy", "::", port); }

// Sets one environment variable for the scope of a test.
struct scopedEnv {
    std::string name;
    scopedEnv(std::string n, const std::string& value) : name(std::move(n)) { ::setenv(name.c_str(), value.c_str(), 1); }
    ~scopedEnv() { ::unsetenv(name.c_str()); }
};

std::vector<std::string> leftoverDirectories() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(workDir))
        if (e.path().filename().string().starts_with("ov-listener-")) out.push_back(e.path().string());
    return out;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// PIDs of the stand-in cores that logged a start into the event file.
std::vector<pid_t> startedCores(const std::string& events) {
    std::vector<pid_t> out;
    std::ifstream in(events);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"start\"") == std::string::npos) continue;
        auto at = line.find("\"pid\":");
        if (at != std::string::npos) out.push_back(pid_t(std::atoi(line.c_str() + at + 6)));
    }
    return out;
}

// Link targets of a process's descriptors, by number.
std::map<int, std::string> descriptors(pid_t pid) {
    std::map<int, std::string> out;
    std::string dir = fmt::format("/proc/{}/fd", pid);
    for (const auto& e : fs::directory_iterator(dir)) {
        std::error_code ec;
        auto target = fs::read_symlink(e.path(), ec);
        if (!ec) out[std::atoi(e.path().filename().c_str())] = target.string();
    }
    return out;
}

// A plain child of the test that just sleeps; killed and reaped at the end
// unless a test reaped it already.
struct sleeper {
    pid_t pid = -1;
    bool reaped = false;
    sleeper() {
        proc::spawnOptions o;
        o.program = "sleep";
        o.args = {"60"};
        auto p = proc::spawn(o);
        EXPECT_TRUE(p.has_value());
        pid = p.value_or(-1);
    }
    ~sleeper() {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            (void)proc::waitChild(pid);
        }
    }
    std::string started() const { return processStarted(pid); }
};

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A socket of the test occupying a local port.
struct heldPort {
    int fd = -1;
    int peer = -1, server = -1;
    ~heldPort() {
        for (int f : {fd, peer, server})
            if (f >= 0) ::close(f);
    }
};

sockaddr_in6 loopback6(int port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(std::uint16_t(port));
    return a;
}
sockaddr_in loopback4(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    return a;
}

int boundSocket(int family, int type, int port) {
    int s = ::socket(family, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(s, 0);
    int rc;
    if (family == AF_INET6) {
        auto a = loopback6(port);
        rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        auto a = loopback4(port);
        rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    EXPECT_EQ(rc, 0) << "bind port " << port << ": " << std::strerror(errno);
    return s;
}

std::uint16_t localPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

enum class hold { listening, udp, connected };

// Holds `port` the way the case asks: a listening TCP socket, a UDP socket,
// or the local end of a connected TCP pair.
void holdPort(heldPort& h, hold how, int port) {
    switch (how) {
    case hold::listening:
        h.fd = boundSocket(AF_INET6, SOCK_STREAM, port);
        ASSERT_EQ(::listen(h.fd, 4), 0);
        break;
    case hold::udp: h.fd = boundSocket(AF_INET6, SOCK_DGRAM, port); break;
    case hold::connected: {
        h.server = boundSocket(AF_INET6, SOCK_STREAM, 0);
        ASSERT_EQ(::listen(h.server, 4), 0);
        h.fd = boundSocket(AF_INET6, SOCK_STREAM, port);
        auto to = loopback6(localPort(h.server));
        ASSERT_EQ(::connect(h.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        h.peer = ::accept4(h.server, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(h.peer, 0);
        break;
    }
    }
}

// ---------------------------------------------------------------------------

struct readyCase {
    const char* name;
    std::string type, listen, address;
    int port;
};

class ReadyWorker : public testing::TestWithParam<readyCase> {};

TEST_P(ReadyWorker, ListensIsRegisteredByPidAndStartTimeAndStopsInOrder) {
    const auto& c = GetParam();
    std::string document = boxDocument(c.type, c.listen, c.port);
    auto w = startBoxListener(document, c.address);
    ASSERT_TRUE(w.has_value()) << w.error().text();

    auto entry = registeredProcess(c.address);
    ASSERT_TRUE(entry.has_value());
    pid_t pid = entry->PID;
    EXPECT_FALSE(entry->Started.empty());
    EXPECT_EQ(entry->Started, processStarted(pid));
    EXPECT_EQ(entry->done, w->done);
    EXPECT_FALSE(w->done->fired());
    EXPECT_TRUE(processListensTCP(pid, std::uint16_t(c.port)));

    // The private directory: a fresh one under the temporary root, holding
    // only the configuration, readable by its owner alone.
    fs::path dir = entry->Directory;
    EXPECT_EQ(dir.parent_path(), fs::path(workDir));
    EXPECT_TRUE(dir.filename().string().starts_with("ov-listener-"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"sing-box.json"});
    struct stat st {};
    ASSERT_EQ(::stat((dir / "sing-box.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::ifstream in(dir / "sing-box.json");
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str(), document);

    EXPECT_EQ(descriptors(pid)[0], "/dev/null");

    w->stop();
    EXPECT_TRUE(w->done->fired());
    EXPECT_FALSE(w->done->exitError().has_value()) << w->done->exitError()->text();
    EXPECT_TRUE(gone(pid));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(registeredProcess(c.address).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ReadyWorker,
    testing::Values(readyCase{"AccessRuleWorker", "tproxy", "::", "[::1]:41000", 41000},
                    readyCase{"ForwardWorkerIPv4", "mixed", "127.0.0.1", "127.0.0.1:43500", 43500},
                    readyCase{"ForwardWorkerIPv6", "mixed", "::1", "[::1]:43501", 43501}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListenerWorker, HoldsNoDescriptorOfTheControllerBeyondTheStandardThree) {
    // Descriptors that a careless library might leave inheritable.
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);
    int file = ::open("/tmp/work/leak", O_CREAT | O_RDWR, 0600);
    ASSERT_GE(file, 0);
    heldPort socketOfController;
    socketOfController.fd = boundSocket(AF_INET, SOCK_STREAM, 0);

    auto w = startBoxListener(tproxyDocument(41020), "[::1]:41020");
    ASSERT_TRUE(w.has_value()) << w.error().text();
    pid_t pid = registeredProcess("[::1]:41020")->PID;

    std::set<std::string> mine;
    for (const auto& [fd, target] : descriptors(::getpid()))
        if (fd > 2 && !target.starts_with("anon_inode:")) mine.insert(target);
    for (const auto& [fd, target] : descriptors(pid))
        EXPECT_FALSE(mine.contains(target)) << "worker descriptor " << fd << " is the controller's " << target;
    EXPECT_EQ(descriptors(pid)[0], "/dev/null");

    w->stop();
    ::close(leaked[0]);
    ::close(leaked[1]);
    ::close(file);
}

struct failedStart {
    const char* name;
    std::string faults;   // SINGBOX_STANDIN_FAULTS
    std::optional<hold> held;
    std::chrono::milliseconds readyLimit;
    int port;
    std::string error;
    bool addressInUse;
};

class FailedStart : public testing::TestWithParam<failedStart> {};

TEST_P(FailedStart, ReportsItsCauseAndLeavesNoProcessDirectoryOrEntry) {
    const auto& c = GetParam();
    std::string events = "/tmp/work/events-" + std::string(c.name);
    scopedEnv eventsEnv("SINGBOX_STANDIN_EVENTS", events);
    scopedEnv faultsEnv("SINGBOX_STANDIN_FAULTS", c.faults);
    heldPort h;
    if (c.held) holdPort(h, *c.held, c.port);
    std::string address = fmt::format("[::1]:{}", c.port);

    auto w = startBoxListener(tproxyDocument(c.port), address, c.readyLimit);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text(), c.error);
    EXPECT_EQ(w.error().hasErrno(EADDRINUSE), c.addressInUse);

    EXPECT_EQ(leftoverDirectories(), std::vector<std::string>{});
    EXPECT_FALSE(registeredProcess(address).has_value());
    auto cores = startedCores(events);
    EXPECT_EQ(cores.size(), 1u);
    for (pid_t pid : cores) EXPECT_TRUE(gone(pid)) << pid;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedStart,
    testing::Values(
        failedStart{"ExitsFortyMillisecondsAfterListening", "41001:exit-after=40", {}, 10s, 41001,
                    "sing-box listener [::1]:41001 exited: exit status 1; check logread", false},
        failedStart{"BindFailsOnAFreePort", "41002:fail-bind", {}, 10s, 41002,
                    "sing-box listener [::1]:41002 exited: exit status 1; check logread", false},
        failedStart{"NeverListens", "41003:never-listen", {}, 400ms, 41003,
                    "sing-box listener did not start at [::1]:41003", false},
        failedStart{"PortHeldByAListeningSocket", "", hold::listening, 10s, 41004,
                    "sing-box listener [::1]:41004: address already in use", true},
        failedStart{"PortHeldByAUDPSocket", "", hold::udp, 10s, 41005,
                    "sing-box listener [::1]:41005: address already in use", true},
        failedStart{"PortHeldByAConnectedSocket", "", hold::connected, 10s, 41006,
                    "sing-box listener [::1]:41006: address already in use", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListenerWorker, BadAddressesFailBeforeAnythingStarts) {
    struct badAddress {
        std::string address, error;
    };
    for (const auto& c : std::vector<badAddress>{
             {"[::1]", "address [::1]: missing port in address"},
             {"::1:41000", "address ::1:41000: too many colons in address"},
             {"[::1:41000", "address [::1:41000: missing ']' in address"},
             {"[::1]:", "strconv.ParseUint: parsing \"\": invalid syntax"},
             {"[::1]:4x", "strconv.ParseUint: parsing \"4x\": invalid syntax"},
             {"[::1]:-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
             {"[::1]:65536", "strconv.ParseUint: parsing \"65536\": value out of range"},
         }) {
        auto w = startBoxListener(tproxyDocument(41000), c.address);
        ASSERT_FALSE(w.has_value()) << c.address;
        EXPECT_EQ(w.error().text(), c.error);
    }
    EXPECT_EQ(leftoverDirectories(), std::vector<std::string>{});
}

TEST(ListenerWorker, StartFailureOfTheCoreLeavesNoDirectory) {
    ASSERT_EQ(::rename("/usr/lib/ovelix/sing-box", "/usr/lib/ovelix/sing-box.away"), 0);
    auto failed = startBoxListener(tproxyDocument(41007), "[::1]:41007");
    ASSERT_EQ(::rename("/usr/lib/ovelix/sing-box.away", "/usr/lib/ovelix/sing-box"), 0);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "fork/exec /usr/lib/ovelix/sing-box: no such file or directory");
    EXPECT_EQ(leftoverDirectories(), std::vector<std::string>{});
}

TEST(ListenerWorker, IgnoringSIGTERMGetsKilledAfterTheGraceTime) {
    scopedEnv faults("SINGBOX_STANDIN_FAULTS", "41010:ignore-sigterm");
    auto w = startBoxListener(tproxyDocument(41010), "[::1]:41010");
    ASSERT_TRUE(w.has_value()) << w.error().text();
    auto entry = registeredProcess("[::1]:41010");
    w->stop();
    ASSERT_TRUE(w->done->fired());
    ASSERT_TRUE(w->done->exitError().has_value());
    EXPECT_EQ(w->done->exitError()->text(), "signal: killed");
    EXPECT_FALSE(fs::exists(entry->Directory));
    EXPECT_FALSE(registeredProcess("[::1]:41010").has_value());
}

TEST(ListenerWorker, StopOfAnExitedWorkerOnlyRemovesItsDirectoryAndEntry) {
    scopedEnv faults("SINGBOX_STANDIN_FAULTS", "41011:exit-after=300");
    auto w = startBoxListener(tproxyDocument(41011), "[::1]:41011");
    ASSERT_TRUE(w.has_value()) << w.error().text();
    auto entry = registeredProcess("[::1]:41011");
    ASSERT_TRUE(w->done->waitFor(10s));
    // The exited worker stays registered until its stop.
    EXPECT_TRUE(registeredProcess("[::1]:41011").has_value());
    EXPECT_EQ(processStarted(entry->PID), "");
    w->stop();
    EXPECT_EQ(w->done->exitError()->text(), "exit status 1");
    EXPECT_FALSE(fs::exists(entry->Directory));
    EXPECT_FALSE(registeredProcess("[::1]:41011").has_value());
}

// ---------------------------------------------------------------------------

TEST(Registry, StaleStopLeavesTheNewerEntryOfItsKey) {
    sleeper older, newer;
    auto olderDone = watchChild(older.pid);
    auto newerDone = watchChild(newer.pid);
    ASSERT_TRUE(olderDone && newerDone);
    older.reaped = newer.reaped = true;
    fs::create_directory("/tmp/work/older");
    fs::create_directory("/tmp/work/newer");

    auto stopOlder = manageProcess("pptp:inner", older.pid, older.started(), "/tmp/work/older", *olderDone);
    auto stopNewer = rememberProcess("pptp:inner", newer.pid, "/tmp/work/newer", *newerDone);
    stopOlder();
    EXPECT_TRUE((*olderDone)->fired());
    auto entry = registeredProcess("pptp:inner");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->PID, newer.pid);
    EXPECT_FALSE(fs::exists("/tmp/work/older"));
    EXPECT_TRUE(fs::exists("/tmp/work/newer"));
    EXPECT_FALSE((*newerDone)->fired());

    stopNewer();
    EXPECT_EQ((*newerDone)->exitError()->text(), "signal: terminated");
    EXPECT_FALSE(registeredProcess("pptp:inner").has_value());
    EXPECT_FALSE(fs::exists("/tmp/work/newer"));
}

TEST(Registry, ProcessWithAnotherStartTimeIsNeverSignalled) {
    // The entry's event never fires, and SIGKILL is not allowed either: the
    // stop still returns after its grace time and touches nothing.
    for (bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "pinned" : "not pinned");
        sleeper other;
        std::string real = other.started();
        ASSERT_FALSE(real.empty());
        std::string wrong = std::to_string(std::stoull(real) + 1);
        doneEvent done = newDoneEvent();
        if (pinned) {
            auto w = watchChild(other.pid);
            ASSERT_TRUE(w.has_value());
            done = *w;
            other.reaped = true;
        }
        auto stop = manageProcess("[::1]:41030", other.pid, wrong, "", done);
        stop();
        EXPECT_EQ(other.started(), real) << "the process was signalled";
        EXPECT_FALSE(done->fired());
        EXPECT_FALSE(registeredProcess("[::1]:41030").has_value());
        if (pinned) {
            ::kill(other.pid, SIGKILL);
            EXPECT_TRUE(done->waitFor(10s));
        }
    }
}

TEST(Registry, OwnUnreapedChildWithoutStartTimeIsStillStopped) {
    sleeper child;
    auto done = watchChild(child.pid);
    ASSERT_TRUE(done.has_value());
    child.reaped = true;
    auto stop = manageProcess("pptp:own", child.pid, "", "", *done);
    stop();
    ASSERT_TRUE((*done)->fired());
    EXPECT_EQ((*done)->exitError()->text(), "signal: terminated");
}

TEST(Registry, ProcessStartedIsFieldTwentyTwoOrEmpty) {
    EXPECT_EQ(processStarted(::getpid()), std::to_string(proc::processStartTime(::getpid()).value()));
    EXPECT_EQ(processStarted(0x3fffffff), "");

    // A zombie (exited, not reaped yet) has no start time.
    proc::spawnOptions o;
    o.program = "true";
    auto zombie = proc::spawn(o);
    ASSERT_TRUE(zombie.has_value());
    EXPECT_TRUE(waitUntil([&] { return processStarted(*zombie).empty(); }));
    EXPECT_FALSE(gone(*zombie));
    (void)proc::waitChild(*zombie);
}

TEST(Registry, RestoreAdoptsLiveChildrenAndMarksTheRestExited) {
    sleeper live, replaced;
    std::string wrong = std::to_string(std::stoull(replaced.started()) + 1);
    for (auto d : {"a", "b", "c", "d"}) fs::create_directory(fs::path(workDir) / d);
    std::map<std::string, runtimeProcess> saved{
        {"[::1]:41040", {live.pid, live.started(), "/tmp/work/a", nullptr}},
        {"[::1]:41041", {1, processStarted(1), "/tmp/work/b", nullptr}},
        {"[::1]:41042", {replaced.pid, "", "/tmp/work/c", nullptr}},
        {"pptp:x", {replaced.pid, wrong, "/tmp/work/d", nullptr}},
    };
    ASSERT_TRUE(restoreProcesses(saved).has_value());
    live.reaped = true;  // its waiter reaps it now

    struct expectation {
        std::string key;
        bool running;
    };
    for (const auto& e : std::vector<expectation>{
             {"[::1]:41040", true}, {"[::1]:41041", false}, {"[::1]:41042", false}, {"pptp:x", false}}) {
        SCOPED_TRACE(e.key);
        auto adopted = adoptedProcess(e.key);
        ASSERT_TRUE(adopted.stop && adopted.done);
        EXPECT_EQ(adopted.done->fired(), !e.running);
        auto entry = registeredProcess(e.key);
        adopted.stop();
        EXPECT_TRUE(adopted.done->fired());
        EXPECT_FALSE(fs::exists(entry->Directory));
        EXPECT_FALSE(registeredProcess(e.key).has_value());
    }
    EXPECT_EQ(adoptedProcess("[::1]:41040").done, nullptr);
    EXPECT_FALSE(adoptedProcess("[::1]:41040").stop);
    EXPECT_FALSE(replaced.started().empty()) << "a process with another start time was signalled";
    EXPECT_FALSE(processStarted(1).empty());
}

// ---------------------------------------------------------------------------

TEST(Sockets, ProcessListensTCPOnlyForTheOwnerOfAListeningSocket) {
    heldPort v4, v6, boundOnly, udp;
    v4.fd = boundSocket(AF_INET, SOCK_STREAM, 41050);
    ASSERT_EQ(::listen(v4.fd, 4), 0);
    v6.fd = boundSocket(AF_INET6, SOCK_STREAM, 41051);
    ASSERT_EQ(::listen(v6.fd, 4), 0);
    boundOnly.fd = boundSocket(AF_INET, SOCK_STREAM, 41052);
    udp.fd = boundSocket(AF_INET, SOCK_DGRAM, 41053);
    sleeper other;

    struct listenCase {
        pid_t pid;
        int port;
        bool listens;
    };
    for (const auto& c : std::vector<listenCase>{{::getpid(), 41050, true},
                                                 {::getpid(), 41051, true},
                                                 {::getpid(), 41052, false},
                                                 {::getpid(), 41053, false},
                                                 {::getpid(), 41054, false},
                                                 {other.pid, 41050, false},
                                                 {0x3fffffff, 41050, false}})
        EXPECT_EQ(processListensTCP(c.pid, std::uint16_t(c.port)), c.listens) << c.pid << " " << c.port;
}

TEST(Sockets, LocalPortsInUseCountsEverySocketKindAndFamily) {
    heldPort tcp4, tcp6, udp4, udp6, connected, closing;
    tcp4.fd = boundSocket(AF_INET, SOCK_STREAM, 41060);
    ASSERT_EQ(::listen(tcp4.fd, 4), 0);
    tcp6.fd = boundSocket(AF_INET6, SOCK_STREAM, 41061);
    ASSERT_EQ(::listen(tcp6.fd, 4), 0);
    udp4.fd = boundSocket(AF_INET, SOCK_DGRAM, 41062);
    udp6.fd = boundSocket(AF_INET6, SOCK_DGRAM, 41063);
    holdPort(connected, hold::connected, 41064);
    // A connection whose local end closed first sits in TIME_WAIT.
    holdPort(closing, hold::connected, 41065);
    ::close(closing.fd);
    closing.fd = -1;
    ::close(closing.peer);
    closing.peer = -1;

    auto ports = localPortsInUse();
    ASSERT_TRUE(ports.has_value()) << ports.error().text();
    for (int p : {41060, 41061, 41062, 41063, 41064, 41065}) EXPECT_TRUE(ports->contains(std::uint16_t(p))) << p;
    EXPECT_FALSE(ports->contains(41066));
}

}  // namespace
}  // namespace ovelix::runtime
