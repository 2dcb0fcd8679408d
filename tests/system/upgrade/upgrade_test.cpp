// The in-place upgrade as the router does it: the controller runs under the
// procd stand-in from the package's init script, a LAN client (198.51.100.10)
// keeps a stream open through its proxy node to an echo server upstream, a
// new executable is installed at /usr/bin/ovelix and `ovelix activate-upgrade`
// brings it in. The new executable is testbed/cpp/upgrade-image: the real
// program as a file of its own, which records the descriptors it inherits and
// can be made to fail one step of the hand-over.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/peak_rss.h"
#include "support/router_lan.h"
#include "support/sandbox.h"

namespace ovelix::test {
namespace {

using namespace std::chrono_literals;

const std::string hosts = std::string(OVELIX_TESTBED_DIR) + "/hosts";
const std::string makeBundle = std::string(OVELIX_TESTBED_DIR) + "/sing-box/make-bundle";
const std::string upgradeImage = std::string(OVELIX_BINARY_DIR) + "/testbed/upgrade-image";
const std::string example = std::string(OVELIX_SOURCE_DIR) + "/examples/router.json";

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

class Upgrade : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(router.ok()) << router.openError();
        auto lan = setUpRouterLan(router, 200s);
        ASSERT_TRUE(lan) << lan.error().text();
        // Both kinds of worker: the proxied client's and a forward's.
        std::ifstream in(example);
        nlohmann::json doc = nlohmann::json::parse(in);
        doc["forwards"] = {{{"id", "f1"}, {"name", "office"}, {"port", 1080}, {"node", "node1"}}};
        ASSERT_TRUE(router.writeFile("/etc/ovelix.json", doc.dump(2), 0600));
        // The shipped core, linked before the controller starts: the
        // activation keeps it, so no worker is restarted for a new core.
        must(makeBundle + " /usr/share/ovelix/core --name good >/dev/null");
        must("ovelix prepare-core");
        ASSERT_TRUE(router.writeFile("/var/run/procd-standin/settings.json", R"({"respawn_timeout_ms": 200})"));
        // Under a strict umask (procd starts with the first service call and
        // passes its own on): the handoff file must still be exactly 0600.
        must("umask 0277 && /etc/init.d/ovelix start");
        ASSERT_TRUE(poll("test -S /var/run/ovelix-access.sock && test -S /var/run/ovelix-upgrade.sock", 20s))
            << router.run("logread").out;
        pid = controllerPID();
        ASSERT_NE(pid, "0");
        ASSERT_TRUE(poll("[ $(" + workersScript + " | wc -l) -eq 2 ]")) << router.run("logread | tail").out;
    }

    void must(const std::string& script) {
        auto r = router.run(script, 60s);
        ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
    }
    bool poll(const std::string& script, std::chrono::milliseconds limit = 10s) {
        return pollRouter(router, script, limit);
    }
    const std::string pidScript =
        "ubus call service list '{\"name\":\"ovelix\"}' | "
        "python3 -c 'import json,sys; d=json.load(sys.stdin); "
        "print(next((i[\"pid\"] for i in d.get(\"ovelix\",{}).get(\"instances\",{}).values() "
        "if i.get(\"pid\",0)>1), 0))'";
    std::string controllerPID() { return trimmed(router.run(pidScript).out); }
    const std::string workersScript =
        "for p in /proc/[0-9]*; do tr '\\0' ' ' <$p/cmdline 2>/dev/null | grep -q '/ov-listener[-]' && "
        "echo ${p#/proc/}; done | sort -n";
    std::string workers() { return router.run(workersScript).out; }
    // The file a process executes, as device and inode.
    std::string exe(const std::string& p) { return trimmed(router.run("stat -L -c %d:%i /proc/" + p + "/exe").out); }
    std::string tableHandle() {
        return trimmed(router.run("nft -a list table inet ovelix | head -1 | sed 's/.*# handle //'").out);
    }

    // Installs the new executable (a file of its own) with the behaviour words.
    void installNew(const std::string& words) {
        ASSERT_TRUE(router.writeFile("/etc/upgrade-image", words + "\n"));
        must("install -m 0755 " + upgradeImage + " /usr/bin/.ovelix-new && mv /usr/bin/.ovelix-new /usr/bin/ovelix");
    }
    shellResult activate(const std::string& waits = "handoff=4000") {
        return router.run("OVELIX_ACTIVATION_WAITS=" + waits + " ovelix activate-upgrade", 90s);
    }

    // A stream from the LAN client through the proxied rule; `finish` lets it
    // send its second line and checks that both came back on the same
    // connection.
    void openStream() {
        must(fmt::format("(ip netns exec c10 {}/probe tcp-hold 203.0.113.10 7 /run/t/gate >/run/t/stream.out 2>&1; "
                         "echo $? >/run/t/stream.status) </dev/null >/dev/null 2>&1 &",
                         hosts));
        ASSERT_TRUE(poll("grep -q one /run/t/stream.out"));
    }
    void finishStream() {
        must("touch /run/t/gate");
        ASSERT_TRUE(poll("test -s /run/t/stream.status"));
        EXPECT_EQ(router.readFile("/run/t/stream.out").value_or(""), "one\ntwo\n");
        EXPECT_EQ(router.readFile("/run/t/stream.status").value_or(""), "0\n");
    }

    // The descriptors the new image started with, one set per start.
    std::vector<std::map<int, std::string>> inherited() {
        std::vector<std::map<int, std::string>> starts(1);
        std::istringstream in(router.readFile("/run/upgrade-image.fds").value_or(""));
        for (std::string line; std::getline(in, line);) {
            if (line == "--") {
                starts.emplace_back();
                continue;
            }
            auto blank = line.find(' ');
            starts.back()[std::stoi(line.substr(0, blank))] = line.substr(blank + 1);
        }
        starts.pop_back();
        return starts;
    }

    // Socket and pipe inodes a child holds beyond 0-2 that its controller
    // holds too: descriptors it inherited but was not meant to.
    std::string sharedWithController(const std::string& child) {
        return router
            .run(fmt::format("for f in /proc/{0}/fd/*; do n=${{f##*/}}; [ $n -gt 2 ] || continue; "
                             "t=$(readlink $f) || continue; case $t in socket:*|pipe:*|/*) ;; *) continue;; esac; "
                             "for g in /proc/{1}/fd/*; do [ \"$(readlink $g)\" = \"$t\" ] && echo \"$n $t\"; done; "
                             "done | sort -u",
                             child, pid))
            .out;
    }

    // The service supervisor has recorded the exit of a process; the line
    // of that record among its events.
    static std::string exitRecorded(const std::string& p) {
        return "grep '\"event\": \"exit\"' /var/run/procd-standin/events.jsonl | grep -q '\"pid\": " + p + ",'";
    }
    static std::string exitEvent(const std::string& events, const std::string& p) {
        std::string exit;
        std::istringstream in(events);
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.value("event", "") == "exit" && std::to_string(j.value("pid", 0)) == p)
                exit = line;
        }
        return exit;
    }

    sandbox router;
    std::string pid;
};

TEST_F(Upgrade, HandOverKeepsProcessWorkersTableLockAndStreamAndTheFileChangesMadeMeanwhile) {
    ASSERT_EQ(router.run("grep Umask /proc/" + pid + "/status").out, "Umask:\t0277\n");
    const std::string running = workers();
    const std::string oldExe = exe(pid);
    const std::string handle = tableHandle();
    ASSERT_FALSE(handle.empty());
    for (const auto& w : words(running)) EXPECT_EQ(sharedWithController(w), "") << "worker " << w;
    openStream();

    // A change written straight into the file (as a dial request stores its
    // auto flag): the new controller applies the file, not the old memory.
    auto doc = nlohmann::json::parse(router.readFile("/etc/ovelix.json").value_or("{}"));
    doc["rules"].push_back({{"remark", "tv"}, {"source", "198.51.100.12"}, {"mode", "direct"}});
    ASSERT_TRUE(router.writeFile("/etc/ovelix.json", doc.dump(2), 0600));

    installNew("");
    const auto started = std::chrono::steady_clock::now();
    auto done = activate();
    ASSERT_EQ(done.status, 0) << done.out << done.err << router.run("logread | tail -30").out;
    // A figure, not a limit: the whole activation, core check included.
    RecordProperty("activation_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - started)
                                            .count()));

    EXPECT_EQ(controllerPID(), pid);
    EXPECT_NE(exe(pid), oldExe);
    EXPECT_EQ(workers(), running);
    EXPECT_EQ(tableHandle(), handle) << "the table was not loaded again";
    EXPECT_NE(router.run("flock -n /run/ovelix-runtime.lock true").status, 0) << "the runtime lock is still held";
    EXPECT_NE(router.run("ls -l /proc/" + pid + "/fd | grep -c ovelix-runtime.lock").out, "0\n");
    EXPECT_EQ(router.run("ls /run | grep -c ovelix-handoff-").out, "0\n");
    finishStream();

    // The direct change is in force and still in the file.
    EXPECT_EQ(router.run("nft list chain inet ovelix client_2 >/dev/null && echo yes").out, "yes\n");
    EXPECT_NE(router.readFile("/etc/ovelix.json").value_or("").find("198.51.100.12"), std::string::npos);

    // Only the standard descriptors, the runtime lock and the previous
    // executable reached the new image.
    auto starts = inherited();
    ASSERT_EQ(starts.size(), 1u);
    std::set<int> numbers;
    for (const auto& [fd, target] : starts[0]) {
        numbers.insert(fd);
        if (fd > 2) {
            EXPECT_TRUE(target == "/run/ovelix-runtime.lock" || target.starts_with("/usr/bin/ovelix")) << fd << " " << target;
        }
    }
    EXPECT_EQ(numbers.size(), 5u);
    EXPECT_TRUE(numbers.contains(0) && numbers.contains(1) && numbers.contains(2));
    // And the workers still hold nothing of the new image's.
    for (const auto& w : words(running)) EXPECT_EQ(sharedWithController(w), "") << "worker " << w;
}

TEST_F(Upgrade, EveryRefusedOrFailedHandOverLeavesTheOldControllerServing) {
    const std::string running = workers();
    const std::string oldExe = exe(pid);
    openStream();
    struct failure {
        const char* words;
        std::string error;
    };
    const failure failures[] = {
        {"check-refuse",
         "upgrade kept previous controller: new controller rejected handoff: exit status 3: "
         "handoff refused by test image\n"},
        {"check-delay-ms=15000", "upgrade kept previous controller: new controller rejected handoff: signal: killed: "},
        // The new image rolls back to the previous one through its
        // descriptor: the same process serves again with the old executable.
        {"restore-fail", "new controller did not become ready after handoff"},
    };
    for (const auto& f : failures) {
        installNew(f.words);
        auto done = activate();
        EXPECT_EQ(done.status, 1) << f.words;
        EXPECT_EQ(trimmed(done.err), trimmed(f.error)) << f.words;
        EXPECT_EQ(controllerPID(), pid) << f.words;
        EXPECT_EQ(exe(pid), oldExe) << f.words;
        EXPECT_EQ(workers(), running) << f.words << "\n" << router.run("logread | tail -40").out;
        EXPECT_EQ(router.run("ls /run | grep -c ovelix-handoff-").out, "0\n") << f.words;
        EXPECT_TRUE(poll("test -S /var/run/ovelix-upgrade.sock && test -S /var/run/ovelix-access.sock")) << f.words;
    }
    // Requests that are not the one request change nothing either.
    const char* sendScript =
        "python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(\"/var/run/ovelix-upgrade.sock\"); "
        "s.sendall(sys.stdin.buffer.read()); s.shutdown(socket.SHUT_WR); print(s.recv(4096).decode(), end=\"\")'";
    EXPECT_EQ(router.run(sendScript, 10s, "42\n").out, "\"json: cannot unmarshal number into Go value of type string\"\n");
    EXPECT_EQ(router.run(sendScript, 10s, "\"" + std::string(4000, 'x') + "\"\n").out, "\"unexpected EOF\"\n");
    EXPECT_EQ(router.run(sendScript, 10s, "\"replace-controller-v2\"\n").out, "\"unknown upgrade request\"\n");
    EXPECT_EQ(controllerPID(), pid);
    EXPECT_EQ(workers(), running);

    // Only the failed restore started a new image, once.
    EXPECT_EQ(inherited().size(), 1u);
    finishStream();
    // The old image, back in place, still takes an update and a hand-over.
    installNew("");
    auto done = activate();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(controllerPID(), pid);
    EXPECT_EQ(workers(), running);
}

TEST_F(Upgrade, AfterAnExecOfTheNewImageThatFailsSigtermStillStopsTheOldControllerInOrder) {
    const std::string running = workers();
    installNew("exec-fail");
    auto done = activate();
    EXPECT_EQ(done.status, 1);
    EXPECT_NE(done.err.find("exec /usr/bin/ovelix: permission denied"), std::string::npos) << done.err;
    EXPECT_EQ(controllerPID(), pid);
    EXPECT_EQ(workers(), running);
    EXPECT_TRUE(inherited().empty()) << "no new image ran";

    must("kill -TERM " + pid);
    ASSERT_TRUE(poll("! kill -0 " + pid + " 2>/dev/null", 20s)) << router.run("logread | tail").out;
    ASSERT_TRUE(poll(exitRecorded(pid)));
    const std::string events = router.readFile("/var/run/procd-standin/events.jsonl").value_or("");
    const std::string exit = exitEvent(events, pid);
    EXPECT_NE(exit.find("\"code\": 0"), std::string::npos) << "an orderly stop, not the signal: " << events;
    EXPECT_EQ(router.run("nft list table inet ovelix 2>/dev/null && echo left").out, "");
    EXPECT_EQ(workers(), "");
    EXPECT_FALSE(router.exists("/var/run/ovelix-access.sock"));
    EXPECT_EQ(router.run("ls /run | grep -c ovelix-handoff-").out, "0\n");
}

TEST_F(Upgrade, ANewImageThatCannotResumeEndsAndTheServiceStartsAfresh) {
    for (const char* words : {"decode-fail", "restore-fail-twice"}) {
        const std::string before = pid;
        installNew(words);
        auto done = activate("handoff=15000");
        EXPECT_EQ(done.status, 0) << words << ": " << done.err;
        pid = controllerPID();
        EXPECT_NE(pid, before) << words;
        EXPECT_EQ(trimmed(router.run("stat -L -c %d:%i /usr/bin/ovelix").out), exe(pid)) << words;
        EXPECT_EQ(router.run("nft list table inet ovelix >/dev/null && echo yes").out, "yes\n") << words;
        EXPECT_TRUE(poll("[ -n \"$(" + workersScript + ")\" ]")) << words;
        must("rm -f /run/ovelix-handoff-*");
    }
}

TEST_F(Upgrade, AStopThatReachesTheNewImageAsItStartsIsAnOrderlyStop) {
    installNew("term-at-start");
    auto done = activate("handoff=15000");
    EXPECT_EQ(done.status, 0) << done.err;
    // The process ended by its own orderly stop (exit status 0, not the
    // signal), and the service started afresh.
    ASSERT_TRUE(poll(exitRecorded(pid)));
    ASSERT_TRUE(poll("[ \"$(" + pidScript + ")\" != " + pid + " ] && [ \"$(" + pidScript + ")\" != 0 ]"));
    const std::string events = router.readFile("/var/run/procd-standin/events.jsonl").value_or("");
    const std::string exit = exitEvent(events, pid);
    EXPECT_NE(exit.find("\"code\": 0"), std::string::npos) << events;
    EXPECT_EQ(inherited().size(), 1u);
    EXPECT_NE(controllerPID(), pid);
}

TEST_F(Upgrade, StopDuringAHandOverStopsInOrderWithoutReplacing) {
    installNew("check-delay-ms=3000");
    must("(OVELIX_ACTIVATION_WAITS=handoff=2000 ovelix activate-upgrade >/run/t/activate.out 2>&1; "
         "echo $? >/run/t/activate.status) </dev/null >/dev/null 2>&1 &");
    ASSERT_TRUE(poll("pgrep -f 'ovelix check-handof[f]' >/dev/null"));
    must("/etc/init.d/ovelix stop");
    ASSERT_TRUE(poll("test -s /run/t/activate.status", 20s));
    EXPECT_EQ(router.readFile("/run/t/activate.status").value_or(""), "1\n");
    EXPECT_EQ(router.readFile("/run/t/activate.out").value_or(""),
              "upgrade kept previous controller: controller is stopping\n");
    ASSERT_TRUE(poll("! kill -0 " + pid + " 2>/dev/null", 20s));
    EXPECT_EQ(router.run("nft list table inet ovelix 2>/dev/null && echo left").out, "");
    EXPECT_EQ(workers(), "");
    EXPECT_EQ(router.run("ls /run | grep -c ovelix-handoff-").out, "0\n");
    EXPECT_TRUE(inherited().empty());
}

// A `run` that finds a handoff file it did not write (one left over from
// another process): it fails with the restore's error and executes nothing,
// whatever its descriptor of the file's PreviousFD number is.
TEST(Resume, AForeignHandoffFileFailsWithTheRestoreErrorAndExecutesNothing) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    std::ifstream in(example);
    std::stringstream doc;
    doc << in.rdbuf();
    ASSERT_TRUE(router.writeFile("/etc/ovelix.json", doc.str(), 0600));
    ASSERT_TRUE(router.writeFile("/run/t/other", "#!/bin/sh\necho executed \"$@\" >/run/t/executed\n", 0755));
    ASSERT_TRUE(router.writeFile("/run/ovelix-handoff-left.json",
                                 R"({"Protocol":1,"PID":4242,"LockFD":3,"PreviousFD":5})", 0600));
    auto r = router.run("OVELIX_HANDOFF=/run/ovelix-handoff-left.json ovelix run /etc/ovelix.json 5</run/t/other", 30s);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "handoff belongs to another controller\n");
    EXPECT_FALSE(router.exists("/run/t/executed")) << router.readFile("/run/t/executed").value_or("");
    EXPECT_NE(router.run("nft list table inet ovelix").status, 0) << "nothing started";
}

// The check run of a small handoff file costs about what any short command
// of the program costs: the file is read as it is, not into a buffer the
// size of the limit.
TEST(CheckHandoff, ASmallFileIsCheckedInAboutTheMemoryOfTheVersionCommand) {
    std::string dir = std::string(OVELIX_BINARY_DIR) + "/check-handoff-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string file = dir + "/ovelix-handoff-small.json";
    {
        std::ofstream out(file);
        out << R"({"Protocol":1,"PID":4242,"LockFD":3,"Config":{"lan":"br-lan","rules":[]},"Sets":")"
            << std::string(2500, 'x') << R"(","Processes":{}})" << "\n";
    }
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    auto version = runForPeakMemory(OVELIX_EXECUTABLE, {"version"});
    auto check = runForPeakMemory(OVELIX_EXECUTABLE, {"check-handoff"},
                                  std::vector<std::string>{"OVELIX_HANDOFF=" + file});
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(version) << version.error().text();
    ASSERT_TRUE(check) << check.error().text();
    EXPECT_EQ(check->waitStatus, 0);
    EXPECT_LE(check->peakKiB, version->peakKiB + 8192)
        << "check-handoff " << check->peakKiB << " KiB, version " << version->peakKiB << " KiB";
}

}  // namespace
}  // namespace ovelix::test
