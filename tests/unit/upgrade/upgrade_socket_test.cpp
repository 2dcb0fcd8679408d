// The upgrade server's side of one connection: which requests start a
// hand-over and what each other one gets back, over a real unix socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "system/unix_stream.h"
#include "upgrade/upgrade_socket.h"

namespace ovelix::upgrade {
namespace {

using namespace std::chrono_literals;

// The callback stands in for the real replacement and returns an error in each case, so "kept:
// test" as a reply shows two things: the callback ran, and the text of its error became the
// answer. The replaced flag checks the other direction, that a refused request never reaches the
// callback.
TEST(UpgradeRequest, OnlyTheExactRequestStartsAHandOverAndEveryOtherGetsItsReason) {
    struct requestCase {
        const char* request;
        std::string reply;
        bool replaced;
    };
    // A JSON string with any other content, and also null, gets the "unknown" reply. A number,
    // object or array fails earlier, while being decoded as a string, and the reply names its JSON
    // type. The right words inside an object or array therefore do not count.
    const requestCase cases[] = {
        {R"("replace-controller-v1")", "kept: test", true},
        {R"("replace-controller-v2")", "unknown upgrade request", false},
        {R"("")", "unknown upgrade request", false},
        {"null", "unknown upgrade request", false},
        {"42", "json: cannot unmarshal number into Go value of type string", false},
        {R"({"request":"replace-controller-v1"})", "json: cannot unmarshal object into Go value of type string",
         false},
        {R"(["replace-controller-v1"])", "json: cannot unmarshal array into Go value of type string", false},
    };
    for (const auto& c : cases) {
        bool replaced = false;
        std::string reply = handleUpgradeRequest(
            c.request,
            [&](int) -> Status {
                replaced = true;
                return fail(Error("kept: test"));
            },
            -1);
        EXPECT_EQ(reply, c.reply) << c.request;
        EXPECT_EQ(replaced, c.replaced) << c.request;
    }
}

class UpgradeServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time from sharing a
        // directory and socket.
        dir = std::filesystem::temp_directory_path() / ("ovelix-upgrade-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        path = (dir / "upgrade.sock").string();
        // The callback captures this fixture, so the server must be closed before the fixture goes
        // away; TearDown does that. The counter is atomic because the callback may run on a
        // different thread from the test body.
        auto s = serveUpgradeWith(
            [this](int) -> Status {
                ++replaced;
                return fail(Error("check failed"));
            },
            path);
        ASSERT_TRUE(s) << s.error().text();
        closer = *s;
    }
    void TearDown() override {
        // The closer is empty when SetUp stopped at its assertion or when the test has already
        // closed the server itself.
        if (closer) closer();
        std::filesystem::remove_all(dir);
    }
    // Sends the bytes (closing the writing side when asked) and reads until
    // the server closes.
    std::string exchange(const std::string& bytes, bool closeWrite) {
        auto conn = system::dialUnix(path, 1s);
        EXPECT_TRUE(conn);
        if (!conn) return "";
        fdGuard c{*conn};
        EXPECT_TRUE(system::writeAll(c.fd, bytes, path, system::steadyClock::now() + 5s, -1));
        // Only the writing side is shut down: the server sees the end of the input, while its
        // reply can still be read here.
        if (closeWrite) ::shutdown(c.fd, SHUT_WR);
        std::string got;
        const auto by = system::steadyClock::now() + 10s;
        for (;;) {
            char buf[256];
            ssize_t n = ::read(c.fd, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, std::size_t(n));
                continue;
            }
            // Zero means the server closed the connection, the normal end. A negative result leads
            // to the wait below, and one deadline covers all the waits, so a silent server ends
            // the loop with whatever has arrived so far.
            if (n == 0) break;
            if (system::waitFor(c.fd, POLLIN, by, -1) != system::waitResult::ready) break;
        }
        return got;
    }

    std::filesystem::path dir;
    std::string path;
    system::serverCloser closer;
    std::atomic<int> replaced{0};
};

TEST_F(UpgradeServer, AnswersEachRequestOnItsOwnConnectionWithOneJSONString) {
    struct wireCase {
        const char* what;
        std::string bytes;
        bool closeWrite;
        std::string reply;
    };
    // The cases that leave the writing side open show that the server answers without waiting for
    // the end of the input. The long request is 2003 bytes and gets the same reply as one cut
    // short, although its closing quote was sent.
    const wireCase cases[] = {
        {"the request", "\"replace-controller-v1\"\n", false, "\"check failed\"\n"},
        {"another version", "\"replace-controller-v9\"\n", false, "\"unknown upgrade request\"\n"},
        {"a number", "7\n", false, "\"json: cannot unmarshal number into Go value of type string\"\n"},
        {"cut short", "\"replace-contr", true, "\"unexpected EOF\"\n"},
        {"nothing", "", true, "\"EOF\"\n"},
        {"not JSON", "replace-controller-v1\n", false, "\"invalid character 'r' looking for beginning of value\"\n"},
        {"over 1024 bytes", "\"" + std::string(2000, 'a') + "\"\n", false, "\"unexpected EOF\"\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(exchange(c.bytes, c.closeWrite), c.reply) << c.what;
    // Only the first case may reach the callback; the six others are answered without it.
    EXPECT_EQ(replaced.load(), 1);
}

TEST_F(UpgradeServer, TheSocketIsPrivateAndGoesWithItsCloser) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask keeps the set-id and sticky bits as well as the permissions, so any extra bit fails
    // the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    closer();
    // Emptying the closer keeps TearDown from calling it a second time.
    closer = nullptr;
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(system::dialUnix(path, 100ms));
}

}  // namespace
}  // namespace ovelix::upgrade
