// The registry with plain children of the test, address parsing, and the
// readers of the kernel socket tables.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "runtime/process_registry.h"
#include "system/process_registry/fixture.h"

namespace ovelix::runtime {
namespace {

using namespace fixture;

// Each row pairs an address with the whole error text, so the wording is part of what is checked.
// The order of the port checks shows in 99999x: the value passes 65535 at its fifth digit, before
// the x is reached, so the range error is expected and not the syntax one. An empty address is
// reported without the address prefix.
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
             {"[::1]:99999x", "strconv.ParseUint: parsing \"99999x\": value out of range"},
             {"", "missing port in address"},
         }) {
        // The document is the same for each row, which leaves the address as the only possible
        // cause of a failure.
        auto w = startBoxListener(tproxyDocument(41000), c.address);
        ASSERT_FALSE(w.has_value()) << c.address;
        EXPECT_EQ(w.error().text(), c.error);
    }
    // One check after the loop covers all rows, because a directory left by an earlier row would
    // still be there.
    EXPECT_EQ(leftoverDirectories(), std::vector<std::string>{});
}

TEST(ListenerWorker, StartFailureOfTheCoreLeavesNoDirectory) {
    // With the binary moved away the start gets as far as executing it and fails there, later than
    // the address errors above.
    ASSERT_EQ(::rename("/usr/lib/ovelix/sing-box", "/usr/lib/ovelix/sing-box.away"), 0);
    auto failed = startBoxListener(tproxyDocument(41007), "[::1]:41007");
    // The binary goes back before the result is looked at. A failing ASSERT returns from the test
    // at once, and the tests after it would then find no core to start.
    ASSERT_EQ(::rename("/usr/lib/ovelix/sing-box.away", "/usr/lib/ovelix/sing-box"), 0);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "fork/exec /usr/lib/ovelix/sing-box: no such file or directory");
    EXPECT_EQ(leftoverDirectories(), std::vector<std::string>{});
}

TEST(ListenerWorker, MissingTemporaryRootFailsWithItsStatError) {
    // The parent for temporary directories does not exist, so the failure comes from the stat of
    // that parent, and the error has to name it.
    scopedEnv tmp("TMPDIR", workDir + "/missing");
    auto failed = startBoxListener(tproxyDocument(41008), "[::1]:41008");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "stat " + workDir + "/missing: no such file or directory");
}

// ---------------------------------------------------------------------------


TEST(Registry, StaleStopLeavesTheNewerEntryOfItsKey) {
    sleeper older, newer;
    auto olderDone = watchChild(older.pid);
    auto newerDone = watchChild(newer.pid);
    ASSERT_TRUE(olderDone && newerDone);
    // The waiters made by watchChild reap both children from now on, and the flags record that for
    // the sleepers.
    older.reaped = newer.reaped = true;
    fs::create_directory("/run/work/older");
    fs::create_directory("/run/work/newer");

    auto stopOlder = manageProcess("pptp:inner", older.pid, older.started(), "/run/work/older", *olderDone);
    // The same key is registered a second time while the first stop function is still held. From
    // here the key leads to the newer process only.
    auto stopNewer = rememberProcess("pptp:inner", newer.pid, "/run/work/newer", *newerDone);
    // This stop has to act on the process and directory it was made with, not on what the key
    // holds now. Erasing by key alone would drop the newer entry, and looking the pid up by key
    // would end the wrong child.
    stopOlder();
    EXPECT_TRUE((*olderDone)->fired());
    auto entry = registeredProcess("pptp:inner");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->PID, newer.pid);
    EXPECT_FALSE(fs::exists("/run/work/older"));
    EXPECT_TRUE(fs::exists("/run/work/newer"));
    EXPECT_FALSE((*newerDone)->fired());

    stopNewer();
    EXPECT_EQ((*newerDone)->exitError()->text(), "signal: terminated");
    EXPECT_FALSE(registeredProcess("pptp:inner").has_value());
    EXPECT_FALSE(fs::exists("/run/work/newer"));
}

TEST(Registry, ProcessWithAnotherStartTimeIsNeverSignalled) {
    // The entry's event never fires, and SIGKILL is not allowed either: the
    // stop still returns after its grace time and touches nothing.
    for (bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "pinned" : "not pinned");
        sleeper other;
        std::string real = other.started();
        ASSERT_FALSE(real.empty());
        // One tick off is enough to stand for a pid that now belongs to another process: a real
        // start time of 5000 is registered as 5001.
        std::string wrong = std::to_string(std::stoull(real) + 1);
        // In the unpinned round nothing ever fires this event, so the stop cannot learn of an exit
        // and has to return by its own time limit.
        doneEvent done = newDoneEvent();
        if (pinned) {
            auto w = watchChild(other.pid);
            ASSERT_TRUE(w.has_value());
            done = *w;
            other.reaped = true;
        }
        auto stop = manageProcess("[::1]:41030", other.pid, wrong, "", done);
        stop();
        // An unchanged start time proves the child is still alive, since an exited one has none.
        EXPECT_EQ(other.started(), real) << "the process was signalled";
        EXPECT_FALSE(done->fired());
        // The key is given up even though the process was spared, so a stop that signals nothing
        // still cleans the table.
        EXPECT_FALSE(registeredProcess("[::1]:41030").has_value());
        // The stop left the child alive, so the test ends it here. The event firing now shows that
        // the waiter was working all along, and that its silence above meant no exit.
        if (pinned) {
            ::kill(other.pid, SIGKILL);
            EXPECT_TRUE(done->waitFor(10s));
        }
    }
}

// An empty start time is not treated like a wrong one here. The pid of a child that has not been
// reaped cannot pass to another process, so the waiter's event is enough to identify it and the
// signal is sent.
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

// Field 22 of /proc/<pid>/stat is the start time in clock ticks since boot. The result is compared
// with a second reader of the same value. The pid 0x3fffffff is 1073741823, above the highest pid
// Linux hands out (4194304), so it cannot exist.
TEST(Registry, ProcessStartedIsFieldTwentyTwoOrEmpty) {
    EXPECT_EQ(processStarted(::getpid()), std::to_string(proc::processStartTime(::getpid()).value()));
    EXPECT_EQ(processStarted(0x3fffffff), "");

    // A zombie (exited, not reaped yet) has no start time.
    proc::spawnOptions o;
    o.program = "true";
    auto zombie = proc::spawn(o);
    ASSERT_TRUE(zombie.has_value());
    // The exit of the child is not immediate, hence the polling. The check after it shows that the
    // process still has its table entry, so the empty result comes from the zombie state and not
    // from a missing pid.
    EXPECT_TRUE(waitUntil([&] { return processStarted(*zombie).empty(); }));
    EXPECT_FALSE(gone(*zombie));
    (void)proc::waitChild(*zombie);
}

TEST(Registry, RestoreAdoptsLiveChildrenAndMarksTheRestExited) {
    sleeper live, replaced;
    std::string wrong = std::to_string(std::stoull(replaced.started()) + 1);
    for (auto d : {"a", "b", "c", "d"}) fs::create_directory(fs::path(workDir) / d);
    // Only the first row can be adopted. Pid 1 has the right start time but is not a child of the
    // test, so it cannot be waited for. The third row has no start time, which is not enough for a
    // restored entry, and the last one is off by one.
    std::map<std::string, runtimeProcess> saved{
        {"[::1]:41040", {live.pid, live.started(), "/run/work/a", nullptr}},
        {"[::1]:41041", {1, processStarted(1), "/run/work/b", nullptr}},
        {"[::1]:41042", {replaced.pid, "", "/run/work/c", nullptr}},
        {"pptp:x", {replaced.pid, wrong, "/run/work/d", nullptr}},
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
        // The entry is looked up before the stop, which removes it, because its directory name is
        // needed afterwards.
        auto entry = registeredProcess(e.key);
        adopted.stop();
        // After the stop both kinds look alike: the event has fired, the directory is gone and the
        // key is free. A caller need not know whether the process survived the restart.
        EXPECT_TRUE(adopted.done->fired());
        EXPECT_FALSE(fs::exists(entry->Directory));
        EXPECT_FALSE(registeredProcess(e.key).has_value());
    }
    // A key that is no longer registered gives neither a stop function nor an event.
    EXPECT_EQ(adoptedProcess("[::1]:41040").done, nullptr);
    EXPECT_FALSE(adoptedProcess("[::1]:41040").stop);
    EXPECT_FALSE(replaced.started().empty()) << "a process with another start time was signalled";
    EXPECT_FALSE(processStarted(1).empty());
}

TEST(Registry, SavedFormKeepsPidStartTimeAndDirectoryUnderEachKey) {
    std::map<std::string, runtimeProcess> table{
        {"[::1]:41000", {1234, "5678", "/tmp/ov-listener-1", nullptr}},
        {"pptp:x", {99, "", "", nullptr}},
    };
    std::string saved = json::marshal(table);
    // The keys come out in map order, and '[' sorts before 'p'. Empty strings are written out
    // rather than dropped, so each entry has the same three fields.
    EXPECT_EQ(saved, R"({"[::1]:41000":{"PID":1234,"Started":"5678","Directory":"/tmp/ov-listener-1"},)"
                     R"("pptp:x":{"PID":99,"Started":"","Directory":""}})");
    std::map<std::string, runtimeProcess> back;
    ASSERT_TRUE(json::unmarshal(saved, back).has_value());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back["[::1]:41000"].PID, 1234);
    EXPECT_EQ(back["[::1]:41000"].Started, "5678");
    EXPECT_EQ(back["[::1]:41000"].Directory, "/tmp/ov-listener-1");
    EXPECT_EQ(back["[::1]:41000"].done, nullptr) << "the completion event is not part of the saved form";
}

// ---------------------------------------------------------------------------

TEST(Sockets, ProcessListensTCPOnlyForTheOwnerOfAListeningSocket) {
    heldPort v4, v6, boundOnly, udp;
    v4.fd = boundSocket(AF_INET, SOCK_STREAM, 41050);
    ASSERT_EQ(::listen(v4.fd, 4), 0);
    v6.fd = boundSocket(AF_INET6, SOCK_STREAM, 41051);
    ASSERT_EQ(::listen(v6.fd, 4), 0);
    // Bound without a listen call: the port is taken, yet no connection can be accepted on it.
    boundOnly.fd = boundSocket(AF_INET, SOCK_STREAM, 41052);
    udp.fd = boundSocket(AF_INET, SOCK_DGRAM, 41053);
    sleeper other;

    struct listenCase {
        pid_t pid;
        int port;
        bool listens;
    };
    // Port 41050 does have a listener, so the row with the other pid can only be false because of
    // ownership. Port 41053 is held by UDP and 41054 by nobody.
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
    // A connection whose local end closed first sits in TIME_WAIT. Its port
    // is one the kernel picks: the TIME_WAIT outlives the test, and a fixed
    // port would still be taken when the test runs again.
    holdPort(closing, hold::connected, 0);
    // The port has to be read while the socket is open, as a closed descriptor can no longer tell
    // it.
    const int waiting = localPort(closing.fd);
    ::close(closing.fd);
    closing.fd = -1;
    ::close(closing.peer);
    closing.peer = -1;

    auto ports = localPortsInUse();
    ASSERT_TRUE(ports.has_value()) << ports.error().text();
    for (int p : {41060, 41061, 41062, 41063, 41064, waiting}) EXPECT_TRUE(ports->contains(std::uint16_t(p))) << p;
    EXPECT_FALSE(ports->contains(41066));
}

// A router with a few hundred thousand sockets has socket tables of tens of
// MiB; they are read line by line, whatever their length.
TEST(Sockets, LocalPortsInUseReadsTablesOfAnyLength) {
    const std::string table = "/run/work/tcp-large";
    {
        std::FILE* f = std::fopen(table.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n",
                   f);
        // 150,000 lines of about 150 bytes (22 MiB); every port once or more.
        for (int i = 0; i < 150000; ++i)
            std::fprintf(f,
                         "%6d: 0100007F:%04X 0100007F:A2E8 06 00000000:00000000 03:00000A1E 00000000     0        0 0 "
                         "3 0000000000000000                                                          \n",
                         i, 1024 + i % 60000);
        // A line cut at its bound does not swallow the one after it.
        std::fprintf(f, "%s\n", std::string(10000, 'x').c_str());
        // Port FFF0 is 65520, above the highest port of the loop (1024 + 59999 = 61023), so it can
        // only be found if this line was read by itself.
        std::fputs("   1: 00000000:FFF0 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1\n", f);
        ASSERT_EQ(std::fclose(f), 0);
    }
    auto ports = localPortsInUse({table, "/run/work/missing-tcp6"});
    // The large file is removed before the first assertion, so a failure does not leave it behind.
    std::filesystem::remove(table);
    ASSERT_TRUE(ports.has_value()) << ports.error().text();
    // The loop gives ports 1024 to 61023, which is 60000 different ones, the first 30000 of them
    // three times and the others twice. The last line adds one. The header, the overlong line and
    // the remote port 0 must not add to that.
    EXPECT_EQ(ports->size(), 60001u);
    EXPECT_TRUE(ports->contains(1024));
    EXPECT_TRUE(ports->contains(1024 + 59999));
    EXPECT_TRUE(ports->contains(0xFFF0));

    // Only a missing IPv6 table counts as empty.
    auto missing = localPortsInUse({"/run/work/missing-udp"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "检查监听端口: open /run/work/missing-udp: no such file or directory");
}

}  // namespace
}  // namespace ovelix::runtime
