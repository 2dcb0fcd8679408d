// The access update socket: one request at a time, each read within its
// own limit and size, answered with the update's verdict; a stalled or
// oversized client does not keep the next one waiting.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>

#include "base/json.h"
#include "controller/access_socket.h"
#include "system/live_access/fixture.h"

namespace ovelix::controller {
namespace {

using namespace fixture;

const std::string socketPath = "/run/t/access.sock";

// A raw client of the socket; -1 when it could not connect.
int connectRaw() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, socketPath.c_str(), socketPath.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the server sends until it closes (bounded by the receive limit).
std::string readAll(int fd) {
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    return out;
}

class AccessSocket : public liveAccessTest {
protected:
    // Serves with an apply step that records what it was handed.
    void serveRecording(std::chrono::milliseconds connectionLimit = accessConnectionLimit,
                        std::chrono::milliseconds readIdleLimit = accessReadIdleLimit) {
        auto closer = serveAccess(
            [this](const config::config& c, const clientCheck&) -> Status {
                std::lock_guard lock(seenMu);
                seen.push_back(c);
                if (c.LAN == "br-refused") return fail(Error("refused <here> & there"));
                return {};
            },
            {.path = socketPath, .connectionLimit = connectionLimit, .readIdleLimit = readIdleLimit});
        ASSERT_TRUE(closer) << closer.error().text();
        close = *closer;
    }
    void TearDown() override {
        if (close) close();
        liveAccessTest::TearDown();
    }
    accessClientOptions client() const { return {.path = socketPath}; }
    std::size_t seenCount() {
        std::lock_guard lock(seenMu);
        return seen.size();
    }

    serverCloser close;
    std::mutex seenMu;
    std::vector<config::config> seen;
};

TEST_F(AccessSocket, NoControllerFailsWithinASecond) {
    const auto before = std::chrono::steady_clock::now();
    auto sent = saveAccessLive(withRules({}), client());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), controllerNotReady);
    // A socket file nobody listens on is the same.
    std::ofstream(socketPath) << "";
    sent = saveAccessLive(withRules({}), client());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), controllerNotReady);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST_F(AccessSocket, StaleFileIsReplacedModeIs0600AndTheCloserRemovesIt) {
    std::ofstream(socketPath) << "left by an earlier controller";
    serveRecording();
    struct stat st {};
    ASSERT_EQ(::stat(socketPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close();
    close = nullptr;
    EXPECT_FALSE(fs::exists(socketPath));
}

TEST_F(AccessSocket, VerdictsReachTheClient) {
    serveRecording();
    config::config good = withRules({directRule("198.51.100.11")});
    good.apply = {.Access = {"198.51.100.11"}, .Forwards = {}};
    auto sent = saveAccessLive(good, client());
    ASSERT_TRUE(sent) << sent.error().text();
    ASSERT_EQ(seenCount(), 1u);
    EXPECT_EQ(seen[0].apply.Access, std::vector<std::string>{"198.51.100.11"}) << "the apply targets arrive";
    EXPECT_EQ(seen[0].Rules, good.Rules);

    // The apply step's failure comes back as its text.
    config::config refused = good;
    refused.LAN = "br-refused";
    sent = saveAccessLive(refused, client());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), "refused <here> & there");

    // An invalid configuration gets the validation message and is applied nowhere.
    config::config invalid = good;
    invalid.mutableRules()[0].Mode = "teleport";
    sent = saveAccessLive(invalid, client());
    ASSERT_FALSE(sent);
    EXPECT_EQ(seenCount(), 2u);
    EXPECT_FALSE(sent.error().text().empty());
}

TEST_F(AccessSocket, ReplyEscapesAngleBracketsAndAmpersands) {
    serveRecording();
    config::config refused = withRules({});
    refused.LAN = "br-refused";
    int fd = connectRaw();
    ASSERT_GE(fd, 0);
    const std::string request = json::marshal(liveUpdate{refused, {}}) + "\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
    EXPECT_EQ(readAll(fd), "\"refused \\u003chere\\u003e \\u0026 there\"\n");
    ::close(fd);
}

TEST_F(AccessSocket, OversizedRequestIsRefusedAndTheNextClientServed) {
    serveRecording();
    int fd = connectRaw();
    ASSERT_GE(fd, 0);
    // One string member longer than the limit, never closed.
    std::jthread writer([fd] {
        std::string chunk(1 << 20, 'x');
        std::string head = "{\"Config\":{\"remark\":\"";
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        for (int i = 0; i < 17; ++i)
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
        ::shutdown(fd, SHUT_WR);
    });
    EXPECT_EQ(readAll(fd), "\"unexpected EOF\"\n");
    writer.join();
    ::close(fd);
    EXPECT_EQ(seenCount(), 0u);

    auto sent = saveAccessLive(withRules({}), client());
    EXPECT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(seenCount(), 1u);
}

TEST_F(AccessSocket, StalledClientTimesOutWithoutKeepingTheNextWaiting) {
    serveRecording(500ms);
    int stalled = connectRaw();
    ASSERT_GE(stalled, 0);
    const std::string part = "{\"Config\":{\"lan\":";
    ASSERT_EQ(::write(stalled, part.data(), part.size()), ssize_t(part.size()));

    // Queued behind the stalled one, served once its limit has passed.
    auto sent = saveAccessLive(withRules({}), client());
    EXPECT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(seenCount(), 1u);
    const std::string reply = readAll(stalled);
    EXPECT_NE(reply.find("i/o timeout"), std::string::npos) << reply;
    ::close(stalled);
}

TEST_F(AccessSocket, AClientThatSendsNothingIsClosedAfterTheShortLimitAndTheNextServedAtOnce) {
    serveRecording(accessConnectionLimit, 300ms);
    int idle = connectRaw();
    ASSERT_GE(idle, 0);
    // Far less than the 28 s a connection may take: only the idle limit lets it through.
    accessClientOptions next = client();
    next.connectionLimit = 5s;
    auto sent = saveAccessLive(withRules({}), next);
    EXPECT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(seenCount(), 1u);
    const std::string reply = readAll(idle);
    EXPECT_NE(reply.find("i/o timeout"), std::string::npos) << reply;
    ::close(idle);
}

// A live update served through the socket with the controller's own apply step.
class AccessSocketUpdate : public AccessSocket {
protected:
    void serveUpdates(std::chrono::milliseconds readIdleLimit,
                      std::function<void(const clientCheck&)> beforeUpdate = nullptr) {
        auto closer = serveAccess(
            [this, beforeUpdate](const config::config& next, const clientCheck& stillThere) {
                if (beforeUpdate) beforeUpdate(stillThere);
                return access.update(forwardText, next, stillThere);
            },
            {.path = socketPath, .readIdleLimit = readIdleLimit});
        ASSERT_TRUE(closer) << closer.error().text();
        close = *closer;
    }
};

TEST_F(AccessSocketUpdate, ARequestWhoseClientGaveUpWhileQueuedIsNotApplied) {
    const config::config c = withRules({directRule("198.51.100.11")});
    start(c);
    const std::string file = readFile("/etc/ovelix.json");
    serveUpdates(2s);
    int idle = connectRaw();
    ASSERT_GE(idle, 0);

    // Queued behind the idle connection, it gives up long before its turn.
    config::config after = c;
    after.mutableRules().push_back(directRule("198.51.100.12"));
    accessClientOptions impatient = client();
    impatient.connectionLimit = 200ms;
    auto sent = saveAccessLive(after, impatient);
    ASSERT_FALSE(sent);
    EXPECT_NE(sent.error().text().find("i/o timeout"), std::string::npos) << sent.error().text();
    EXPECT_NE(readAll(idle).find("i/o timeout"), std::string::npos);
    ::close(idle);

    // Its turn came and went: a client served after it sees the state it left.
    auto probe = saveAccessLive(c, client());
    ASSERT_TRUE(probe) << probe.error().text();
    EXPECT_EQ(slotOf("198.51.100.12"), -1);
    EXPECT_EQ(readFile("/etc/ovelix.json"), file);
}

TEST_F(AccessSocketUpdate, AClientLeavingDuringTheUpdateGetsItUndoneBeforeTheFileIsWritten) {
    const config::config c = withRules({directRule("198.51.100.11")});
    start(c);
    const std::string file = readFile("/etc/ovelix.json");
    // The first update begins only after its client has given up.
    serveUpdates(accessReadIdleLimit, [first = std::make_shared<bool>(true)](const clientCheck& stillThere) {
        if (std::exchange(*first, false)) (void)pollUntil([&] { return !stillThere(); }, 5s);
    });
    config::config after = c;
    after.mutableRules().push_back(socksRule("198.51.100.10"));
    accessClientOptions impatient = client();
    impatient.connectionLimit = 200ms;
    ASSERT_FALSE(saveAccessLive(after, impatient));

    auto probe = saveAccessLive(c, client());
    ASSERT_TRUE(probe) << probe.error().text();
    EXPECT_EQ(slotOf("198.51.100.10"), -1);
    EXPECT_EQ(workerPid(1), 0) << "the worker it started is stopped again";
    EXPECT_FALSE(chain("client_1").has_value());
    EXPECT_EQ(readFile("/etc/ovelix.json"), file);
    // The same update with a client that waits for it goes through.
    auto waited = saveAccessLive(after, client());
    ASSERT_TRUE(waited) << waited.error().text();
    EXPECT_EQ(slotOf("198.51.100.10"), 1);
}

TEST_F(AccessSocket, CloserDoesNotWaitForAStalledRequest) {
    serveRecording();  // 28 s per connection
    int stalled = connectRaw();
    ASSERT_GE(stalled, 0);
    ASSERT_EQ(::write(stalled, "{", 1), 1);
    const auto before = std::chrono::steady_clock::now();
    close();
    close = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_FALSE(fs::exists(socketPath));
    ::close(stalled);
}

TEST_F(AccessSocket, LiveUpdateThroughTheSocketStartsTheNewRule) {
    const config::config c = withRules({directRule("198.51.100.11")});
    start(c);
    auto closer = serveAccess(
        [this](const config::config& next, const clientCheck& stillThere) {
            return access.update(forwardText, next, stillThere);
        },
        {.path = socketPath});
    ASSERT_TRUE(closer) << closer.error().text();
    close = *closer;

    config::config after = c;
    after.mutableRules().push_back(socksRule("198.51.100.10"));
    auto sent = saveAccessLive(after, client());
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(slotOf("198.51.100.10"), 1);
    EXPECT_GT(workerPid(1), 0);
    EXPECT_TRUE(chain("client_1").has_value());
}

}  // namespace
}  // namespace ovelix::controller
