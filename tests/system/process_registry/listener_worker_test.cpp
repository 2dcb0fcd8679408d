// Listener workers started on the stand-in core behind
// /usr/lib/ovelix/sing-box, its fault modes chosen by environment.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "runtime/process_registry.h"
#include "system/process_registry/fixture.h"

namespace ovelix::runtime {
namespace {

using namespace fixture;


struct readyCase {
    const char* name;
    std::string type, listen, address;
    int port;
    friend void PrintTo(const readyCase& c, std::ostream* os) { *os << c.name; }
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
    int file = ::open("/run/work/leak", O_CREAT | O_RDWR, 0600);
    ASSERT_GE(file, 0);
    heldPort socketOfController;
    socketOfController.fd = boundSocket(AF_INET, SOCK_STREAM, 0);

    auto w = startBoxListener(tproxyDocument(41020), "[::1]:41020");
    ASSERT_TRUE(w.has_value()) << w.error().text();
    pid_t pid = registeredProcess("[::1]:41020")->PID;

    std::set<std::string> mine;
    // Pipes and sockets have names unique to them; files are matched by the
    // leaked file's own path.
    for (const auto& [fd, target] : descriptors(::getpid()))
        if (fd > 2 && (target.starts_with("pipe:") || target.starts_with("socket:"))) mine.insert(target);
    mine.insert("/run/work/leak");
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
    friend void PrintTo(const failedStart& c, std::ostream* os) { *os << c.name; }
};

class FailedStart : public testing::TestWithParam<failedStart> {};

TEST_P(FailedStart, ReportsItsCauseAndLeavesNoProcessDirectoryOrEntry) {
    const auto& c = GetParam();
    const scratchFile events("/run/work/events-" + std::string(c.name));
    scopedEnv eventsEnv("SINGBOX_STANDIN_EVENTS", events.path);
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
    auto cores = loggedCores(events.path);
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
        failedStart{"NeverListens", "41003:never-listen", {}, 2s, 41003,
                    "sing-box listener did not start at [::1]:41003", false},
        failedStart{"PortHeldByAListeningSocket", "", hold::listening, 10s, 41004,
                    "sing-box listener [::1]:41004: address already in use", true},
        failedStart{"PortHeldByAUDPSocket", "", hold::udp, 10s, 41005,
                    "sing-box listener [::1]:41005: address already in use", true},
        failedStart{"PortHeldByAConnectedSocket", "", hold::connected, 10s, 41006,
                    "sing-box listener [::1]:41006: address already in use", true}),
    [](const auto& info) { return std::string(info.param.name); });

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

TEST(ListenerWorker, RemovingThePrivateDirectoryLogsOnlyWhenItFails) {
    auto clean = startBoxListener(tproxyDocument(41012), "[::1]:41012");
    ASSERT_TRUE(clean.has_value()) << clean.error().text();
    testing::internal::CaptureStderr();
    clean->stop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A mount inside the directory makes its removal fail (EBUSY).
    auto held = startBoxListener(tproxyDocument(41013), "[::1]:41013");
    ASSERT_TRUE(held.has_value()) << held.error().text();
    std::string dir = registeredProcess("[::1]:41013")->Directory;
    fs::create_directory(dir + "/mounted");
    ASSERT_EQ(::mount("tmpfs", (dir + "/mounted").c_str(), "tmpfs", 0, nullptr), 0);
    testing::internal::CaptureStderr();
    held->stop();
    std::string logged = testing::internal::GetCapturedStderr();
    ::umount2((dir + "/mounted").c_str(), MNT_DETACH);
    fs::remove_all(dir);
    EXPECT_TRUE(logged.ends_with(" remove " + dir + ": device or resource busy\n")) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
}

}  // namespace
}  // namespace ovelix::runtime
