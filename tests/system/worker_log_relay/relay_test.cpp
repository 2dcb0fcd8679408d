// The worker log relay in a sandboxed router: a fake controller (a Python
// process) with listener workers (shells whose command line names an
// "ov-listener-" directory) writing to pipes, files, sockets or the
// controller's own standard error; log-preserver plays the activating
// process; the router's /dev/log sink shows what reached the system log.
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using ovelix::test::sandbox;

const std::string preserver = std::string(OVELIX_BINARY_DIR) + "/testbed/log-preserver";

// controller.py COUNT LAYOUT: COUNT workers whose standard error is the
// controller's own (own), a file each (file), a socket each (socket), a pipe
// each (pipes) or one pipe for all (shared). Each worker writes "before" at
// once and "after" when the controller, on SIGUSR1, closes their common
// standard input; then the controller reaps them and exits.
constexpr const char* controllerScript = R"(import os, resource, signal, socket, sys
count, layout = int(sys.argv[1]), sys.argv[2]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGTERM})
go_r, go_w = os.pipe()
script = 'printf "before %s\\n" "$0" >&2; while read x; do :; done; printf "after %s\\n" "$0" >&2'
keep, shared = [], None
for i in range(count):
    close = False
    if layout == 'own':
        err = 2
    elif layout == 'file':
        err, close = os.open('/run/t/worker-%d.err' % i, os.O_WRONLY | os.O_CREAT, 0o600), True
    elif layout == 'socket':
        a, b = socket.socketpair()
        keep += [a, b]
        err = b.fileno()
    elif layout == 'shared':
        if shared is None:
            shared = os.pipe()
            keep.append(shared[0])
        err = shared[1]
    else:
        r, err = os.pipe()
        keep.append(r)
        close = True
    pid = os.fork()
    if pid == 0:
        signal.pthread_sigmask(signal.SIG_SETMASK, set())
        os.dup2(go_r, 0)
        os.dup2(err, 2)
        os.execv('/bin/sh', ['sh', '-c', script, 'ov-listener-%d' % i])
    if close:
        os.close(err)
if shared:
    os.close(shared[1])
os.close(go_r)
open('/run/t/ready', 'w').close()
signal.sigwait({signal.SIGUSR1, signal.SIGTERM})
os.close(go_w)
try:
    while True:
        os.wait()
except ChildProcessError:
    pass
)";

class WorkerLogRelay : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(router.ok()) << router.openError();
        ASSERT_TRUE(router.writeFile("/run/t/controller.py", controllerScript));
    }

    void TearDown() override {
        if (!controller.empty()) router.run("kill -TERM " + controller + " 2>/dev/null; true");
    }

    // Starts the fake controller and waits until its workers run.
    void startController(int count, const std::string& layout) {
        auto r = router.run(fmt::format("rm -f /run/t/ready; python3 /run/t/controller.py {} {} "
                                        "</dev/null >/dev/null 2>/run/t/controller.err & echo $!",
                                        count, layout));
        ASSERT_EQ(r.status, 0) << r.err;
        controller = r.out.substr(0, r.out.find('\n'));
        ASSERT_TRUE(poll("test -e /run/t/ready", 60s)) << router.readFile("/run/t/controller.err").value_or("");
        // Every worker has written its first line.
        ASSERT_TRUE(poll(fmt::format("test $(grep -l 'ov-listener-' /proc/[0-9]*/cmdline 2>/dev/null | wc -l) -ge {}",
                                     count),
                         60s));
    }

    ovelix::test::shellResult preserve(const std::string& prefix = "", int hold = 0) {
        return router.run(fmt::format("{}{} {} {}", prefix, preserver, controller, hold), 60s);
    }

    // PIDs of running relays, one per line.
    std::string relays() {
        return router
            .run("for p in /proc/[0-9]*; do tr '\\0' ' ' <$p/cmdline 2>/dev/null | grep -q '^[^ ]* relay-worker-logs ' "
                 "&& echo ${p#/proc/}; done; true")
            .out;
    }

    bool poll(const std::string& script, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (router.run(script).status != 0) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // Number of distinct workers whose line `word` reached the system log.
    int logged(const std::string& word) {
        auto r = router.run("grep -o '" + word + " ov-listener-[0-9]*' /run/testbed-syslog.log | sort -u | wc -l");
        return std::stoi(r.out.empty() ? "0" : r.out);
    }

    void finishWorkers() {
        ASSERT_EQ(router.run("kill -USR1 " + controller).status, 0);
        ASSERT_TRUE(poll("! kill -0 " + controller + " 2>/dev/null", 60s));
        controller.clear();
    }

    sandbox router;
    std::string controller;
};

TEST_F(WorkerLogRelay, LinesOfEveryWorkerReachTheSystemLogUntilTheWorkersEnd) {
    for (int hold : {0, 1, 5}) {
        SCOPED_TRACE(hold);
        router.run("rm -f /run/testbed-syslog.log");
        startController(3, "pipes");
        auto r = preserve("", hold);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "preserved\n");
        std::string relay = relays();
        ASSERT_FALSE(relay.empty());
        relay = relay.substr(0, relay.find('\n'));
        // Readers at 3, 4, 5; nothing on the standard descriptors.
        auto fds = router.run("cd /proc/" + relay + "/fd && for f in *; do echo $f $(readlink $f); done");
        EXPECT_NE(fds.out.find("0 /dev/null\n1 /dev/null\n2 /dev/null\n3 pipe:["), std::string::npos) << fds.out;
        EXPECT_NE(fds.out.find("\n5 pipe:["), std::string::npos) << fds.out;
        EXPECT_EQ(fds.out.find("\n6 "), std::string::npos) << fds.out;
        EXPECT_TRUE(poll("grep -q 'ovelix\\[" + relay + "\\]: before ov-listener-2' /run/testbed-syslog.log"));
        finishWorkers();
        // The relay ends by itself once every writer is gone.
        EXPECT_TRUE(poll("! kill -0 " + relay + " 2>/dev/null"));
        EXPECT_EQ(logged("before"), 3);
        EXPECT_EQ(logged("after"), 3);
        auto line = router.run("grep -m1 'after ov-listener-0' /run/testbed-syslog.log").out;
        EXPECT_TRUE(line.starts_with("<27>")) << line;  // daemon.err
    }
}

TEST_F(WorkerLogRelay, TheRelayHoldsOnlyItsOwnDescriptorsWhateverItsCallerLeftOpen) {
    startController(2, "pipes");
    // The caller leaves inheritable descriptors open: a lock file and the
    // write end of a pipe it reads to its end (the relay would hold that end
    // open for as long as a worker lives).
    ASSERT_TRUE(router.writeFile("/run/t/caller.sh",
                                 "exec 7>>/run/t/caller.lock\n"
                                 "{ exec 8>&1; " + preserver + " " + controller + " 0; } | cat >/run/t/caller.out\n"
                                 "echo done >/run/t/caller.done\n"));
    auto r = router.run("sh /run/t/caller.sh", 20s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(router.readFile("/run/t/caller.out").value_or(""), "preserved\n")
        << "the caller read its pipe to its end while the relay runs";
    std::string relay = relays();
    ASSERT_FALSE(relay.empty());
    relay = relay.substr(0, relay.find('\n'));
    // The null device, the two readers and its own system log connection
    // (made after the ready pipe was closed).
    auto fds = router.run("cd /proc/" + relay + "/fd && for f in $(ls | sort -n); do "
                          "t=$(readlink $f); echo \"$f ${t%%:*}\"; done");
    EXPECT_EQ(fds.out, "0 /dev/null\n1 /dev/null\n2 /dev/null\n3 pipe\n4 pipe\n6 socket\n")
        << router.run("ls -l /proc/" + relay + "/fd").out;
    finishWorkers();
    EXPECT_TRUE(poll("! kill -0 " + relay + " 2>/dev/null"));
}

TEST_F(WorkerLogRelay, WorkersWithoutAPipeOfTheirOwnStartNothing) {
    for (std::string layout : {"own", "file", "socket"}) {
        SCOPED_TRACE(layout);
        startController(2, layout);
        auto r = preserve();
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(relays(), "");
        finishWorkers();
    }
}

TEST_F(WorkerLogRelay, APipeSharedByTwoWorkersIsReadOnceAndNotTakenAgain) {
    startController(2, "shared");
    ASSERT_EQ(preserve().status, 0);
    std::string relay = relays();
    ASSERT_NE(relay, "");
    auto cmd = router.run("tr '\\0' ' ' </proc/" + relay.substr(0, relay.find('\n')) + "/cmdline");
    EXPECT_EQ(cmd.out, "/usr/bin/ovelix relay-worker-logs 1 ");
    // A second hand-over finds the pipe held by the running relay.
    ASSERT_EQ(preserve().status, 0);
    EXPECT_EQ(relays(), relay);
    finishWorkers();
    EXPECT_TRUE(poll("! kill -0 " + relay.substr(0, relay.find('\n')) + " 2>/dev/null"));
    EXPECT_EQ(logged("after"), 2);
}

TEST_F(WorkerLogRelay, ARelayThatCannotLogIsKilledAndTheHandOverRefused) {
    startController(1, "pipes");
    // /dev/log is no socket in this private view of the router's files.
    auto r = preserve("unshare -m sh -c 'mount --bind /dev/null /dev/log && exec \"$0\" \"$@\"' ");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "worker log relay did not become ready\n");
    EXPECT_EQ(relays(), "");
    finishWorkers();
}

TEST_F(WorkerLogRelay, AThousandAndTwentyFourWorkersTakeMoreThan1024Descriptors) {
    startController(1024, "pipes");
    auto r = preserve("ulimit -Sn 1024; ");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string relay = relays();
    ASSERT_NE(relay, "");
    relay = relay.substr(0, relay.find('\n'));
    EXPECT_EQ(router.run("readlink /proc/" + relay + "/fd/1026 | cut -c1-6").out, "pipe:[\n");
    EXPECT_TRUE(poll("test $(grep -c 'ovelix\\[" + relay + "\\]: before' /run/testbed-syslog.log) -ge 1", 60s));
    finishWorkers();
    EXPECT_TRUE(poll("! kill -0 " + relay + " 2>/dev/null", 60s));
    EXPECT_EQ(logged("after"), 1024);
    EXPECT_EQ(logged("before"), 1024);
}

TEST(RelayCommand, CountsOutsideTheRangeExitOneSilently) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    for (std::string n : {"0", "1025", "x", "", "-1"}) {
        auto r = router.run("ovelix relay-worker-logs '" + n + "'");
        EXPECT_EQ(r.status, 1) << n;
        EXPECT_EQ(r.out + r.err, "") << n;
    }
    auto p = router.run("ovelix handoff-protocol");
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, "1\n");
}

// The check an old controller has the installed executable make of the
// handoff file it wrote for it.
TEST(RuntimeCommand, CheckHandoffVetsTheFileTheVariableNames) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    auto worker = router.run("sleep 60 </dev/null >/dev/null 2>&1 & echo $!");
    ASSERT_EQ(worker.status, 0);
    const std::string pid = worker.out.substr(0, worker.out.find('\n'));
    const std::string started = router.run("cut -d' ' -f22 /proc/" + pid + "/stat").out;
    auto handoff = [&](const std::string& key, const std::string& start) {
        return fmt::format(R"({{"Protocol":1,"PID":4242,"LockFD":3,"Processes":{{"{}":{{"PID":{},"Started":"{}",)"
                           R"("Directory":""}}}}}})",
                           key, pid, start);
    };
    struct run {
        std::string file;
        std::string mode;
        std::string output;
        int status;
    };
    for (const auto& c : std::vector<run>{
             {handoff("pptp:vpn", started.substr(0, started.find('\n'))), "600", "", 0},
             {handoff("pptp:vpn", "1"), "600", "worker pptp:vpn changed during upgrade\n", 1},
             {handoff("pptp:vpn", "1"), "644", "unsafe handoff file\n", 1},
             {R"({"Protocol":2,"PID":4242,"LockFD":3})", "600", "unsupported runtime handoff\n", 1},
         }) {
        ASSERT_TRUE(router.writeFile("/run/ovelix-handoff-t.json", c.file));
        auto r = router.run("chmod " + c.mode + " /run/ovelix-handoff-t.json && "
                            "OVELIX_HANDOFF=/run/ovelix-handoff-t.json ovelix check-handoff");
        EXPECT_EQ(r.status, c.status) << c.file;
        EXPECT_EQ(r.out, "") << c.file;
        EXPECT_EQ(r.err, c.output) << c.file;
    }
    auto unset = router.run("ovelix check-handoff");
    EXPECT_EQ(unset.status, 1);
    EXPECT_EQ(unset.err, "lstat : no such file or directory\n");
    router.run("kill " + pid);
}

}  // namespace
