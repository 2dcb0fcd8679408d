/*
 * Starts sandboxed routers and checks both sides of their border: what files, routes, logs and
 * processes look like inside, and that this machine sees none of the changes. Commands go in
 * through run() and runOn(), while onHost(), ::stat and ::kill look from outside. A test asserts
 * ok() before it uses its router, as nothing else means anything if the sandbox did not open. The
 * router ends with its object, and two tests check that end: one by leaving a scope, one by
 * letting the owning process die.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "support/package_layout.h"
#include "support/sandbox.h"

namespace ovelix::test {
namespace {

using namespace std::chrono_literals;

// Runs a command on this machine (outside any sandbox) and returns its output.
std::string onHost(std::string program, std::vector<std::string> args) {
    // The arguments go to the program as they are, with no shell between. Callers compare the
    // output, not a status: pgrep, for one, exits with 1 when it finds nothing.
    auto r = proc::runCaptured({.program = std::move(program), .args = std::move(args)});
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? r->output : "";
}

TEST(Sandbox, FilesWrittenInsideStayInside) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    const std::string etc = "/etc/ov-sandbox-test.conf", usr = "/usr/lib/ovelix/ov-sandbox-test";
    ASSERT_TRUE(router.writeFile(etc, "inside\n", 0600));
    ASSERT_TRUE(router.writeFile(usr, "core\n"));
    // Written under /var/run and read back under /run, which are one directory in the router.
    ASSERT_TRUE(router.writeFile("/var/run/ov-sandbox-test", "run\n"));
    EXPECT_EQ(router.readFile(etc).value_or(""), "inside\n");
    EXPECT_EQ(router.run("stat -c %a " + etc).out, "600\n");
    EXPECT_EQ(router.readFile("/run/ov-sandbox-test").value_or(""), "run\n");
    EXPECT_TRUE(router.exists(usr));
    for (const auto& p : {etc, usr, std::string("/run/ov-sandbox-test")}) {
        struct stat st {};
        EXPECT_NE(::stat(p.c_str(), &st), 0) << p << " reached this machine";
    }
    // A file that does not exist gives an empty optional, not an empty string.
    EXPECT_FALSE(router.readFile("/etc/ov-no-such-file"));
}

TEST(Sandbox, RoutesAddedInsideStayInside) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    // Chained with &&, so the status checked below covers the route and the rule as well as the
    // listing.
    auto added = router.run("ip route add 203.0.113.0/24 dev lo table 46001 && ip rule add fwmark 0x53420001 lookup 46001 "
                            "pref 10101 && ip route show table 46001");
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.out, "203.0.113.0/24 dev lo scope link \n");
    // Asks for all tables, so the route would show up whichever table it had leaked into.
    EXPECT_EQ(onHost("ip", {"route", "show", "table", "all", "203.0.113.0/24"}), "");
    EXPECT_EQ(onHost("ip", {"rule", "show", "pref", "10101"}), "");
}

TEST(Sandbox, RouterHasOnlyLoopbackTheExecutableAndEmptyRun) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    EXPECT_EQ(router.run("ip -br link | cut -d' ' -f1").out, "lo\n");
    EXPECT_EQ(router.run("ovelix version").out, "0.10.1\n");
    EXPECT_EQ(router.run("command -v ovelix").out, "/usr/bin/ovelix\n");
    // /tmp is empty, but for the trees the router keeps visible when they
    // lie under /tmp: the source tree, the build folder (wherever it is) and
    // the executable's folder.
    std::set<std::string> kept;
    for (std::string dir : {std::string(OVELIX_SOURCE_DIR), std::string(OVELIX_BINARY_DIR),
                            std::filesystem::path(OVELIX_EXECUTABLE).parent_path().string()}) {
        // Resolves symbolic links, so a folder reached through a link is judged by where it really
        // lies.
        dir = std::filesystem::weakly_canonical(dir).string();
        // Keeps the first name below /tmp: for /tmp/work/build the next slash is at 9, and 9 - 5 =
        // 4 characters give "work". With no further slash the count is huge and substr takes the
        // rest.
        if (dir.starts_with("/tmp/")) kept.insert(dir.substr(5, dir.find('/', 5) - 5));
    }
    std::string listing;
    // The set holds each name once and in byte order, the order ls uses under LC_ALL=C.
    for (const std::string& k : kept) listing += k + "\n";
    EXPECT_EQ(router.run("LC_ALL=C ls -A /tmp; readlink -f /var/run").out, listing + "/run\n");
    EXPECT_EQ(router.run("cat /proc/1/comm").out, "sandbox-init\n") << "commands run in the router's process namespace";
}

TEST(Sandbox, RouterRunsThePackageAsTheBuildInstalledIt) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    const std::string installed = OVELIX_PACKAGE_ROOT;
    for (const auto& p : packageLayout()) {
        std::string path(p.path);
        // The router has no private /www: the web front serves the package's
        // /www from /usr/share/testbed-www.
        std::string inRouter = path.starts_with("/www/") ? "/usr/share/testbed-www" + path.substr(4) : path;
        // %f is the raw mode in hex, file type included: a regular file with 0755 is 0100755 in
        // octal, printed as 81ed.
        auto mode = router.run("stat -c %f " + shellQuote(inRouter));
        EXPECT_EQ(mode.out, fmt::format("{:x}\n", p.mode)) << inRouter << mode.err;
        // Only regular files have their content compared; for other types the mode has to be
        // enough.
        if ((p.mode & S_IFMT) == S_IFREG) {
            EXPECT_EQ(router.run("cmp " + shellQuote(installed + path) + " " + shellQuote(inRouter)).status, 0)
                << inRouter << " differs from the package's " << installed << path;
        }
    }
}

TEST(Sandbox, SystemLogGoesToTheRoutersOwnLogFile) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    // Log lines arrive on their own time, so the loop waits for two of them, 500 times 10 ms at
    // most. sed then drops the time stamp and keeps the priority number.
    auto r = router.run("logger -t ovelix-subscriptions 订阅已更新 && logger -p daemon.err -t ovelix 'worker 1: x' && "
                        "for i in $(seq 500); do [ $(wc -l < /run/testbed-syslog.log) -ge 2 ] 2>/dev/null && break; "
                        "sleep 0.01; done; sed 's/^<\\([0-9]*\\)>[A-Z][a-z][a-z] [ 0-9]* [0-9:]* /\\1 /' /run/testbed-syslog.log");
    // The priority is facility * 8 + severity: logger's default user.notice is 1 * 8 + 5 = 13, and
    // daemon.err is 3 * 8 + 3 = 27.
    EXPECT_EQ(r.out, "13 ovelix-subscriptions: 订阅已更新\n27 ovelix: worker 1: x\n") << r.err;
    struct stat st {};
    EXPECT_NE(::stat("/dev/log", &st), 0) << "the router's /dev/log reached this machine";
}

TEST(Sandbox, TimeLimitEndsACommand) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    auto r = router.run("echo started; sleep 60", 300ms);
    EXPECT_TRUE(r.timedOut);
    // What the command printed before the limit is still returned.
    EXPECT_EQ(r.out, "started\n");
    // The sleep is a child of the shell, so this shows that the limit ends the children too.
    auto after = router.run("ps -e -o comm= | grep -c '^sleep$'");
    EXPECT_EQ(after.out, "0\n");
}

TEST(Sandbox, CloseLeavesNothingRunning) {
    // A number from 700000 to 799999 marks this run's own sleep, and at over eight days it will
    // not end by itself during the test.
    std::string mark = std::to_string(std::random_device{}() % 100000 + 700000);
    pid_t init = -1;
    {
        sandbox router;
        ASSERT_TRUE(router.ok()) << router.openError();
        init = router.initPid();
        // setsid moves the sleep into a session of its own, and with its streams redirected run()
        // need not wait for it. It outlives its command and only the router's end can stop it.
        auto r = router.run("setsid sleep " + mark + " </dev/null >/dev/null 2>&1 & echo ok");
        ASSERT_EQ(r.out, "ok\n");
        // Proves that the pattern finds the process from outside, without which the empty result
        // below would say nothing.
        EXPECT_NE(onHost("pgrep", {"-f", "^sleep " + mark + "$"}), "");
    }
    EXPECT_EQ(onHost("pgrep", {"-f", "^sleep " + mark + "$"}), "");
    // Signal 0 only asks whether the process exists.
    EXPECT_NE(::kill(init, 0), 0);
}

TEST(Sandbox, RouterEndsWhenTheTestProcessDiesWithoutClosingIt) {
    char tmpl[] = "/tmp/ov-lifeline.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::string pidFile = tmpl;
    GTEST_FLAG_SET(death_test_style, "fast");  // the child shares pidFile
    // The block runs in a child process whose memory is lost to this one, so the init process id
    // and the state directory come back through the file.
    EXPECT_EXIT(
        {
            auto* router = new sandbox();  // never deleted: the process just ends
            FILE* f = fopen(pidFile.c_str(), "w");
            fprintf(f, "%d %s\n", router->initPid(), router->stateDir().c_str());
            fclose(f);
            _exit(router->ok() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    FILE* f = fopen(pidFile.c_str(), "r");
    int init = -1;
    char state[256] = "";
    ASSERT_TRUE(f);
    EXPECT_EQ(fscanf(f, "%d %255s", &init, state), 2);
    fclose(f);
    unlink(pidFile.c_str());
    // Guards the kill below, where -1 would address every process instead of one.
    ASSERT_GT(init, 1);
    bool gone = false;
    // The end is not immediate once the owner has died: up to 1000 tries of 10 ms, about ten
    // seconds.
    for (int i = 0; i < 1000 && !gone; ++i) {
        gone = ::kill(init, 0) != 0;
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone) << "the router outlived its test";
    // What a crashed test leaves: the empty directory (its content lived
    // only inside the router).
    EXPECT_EQ(rmdir(state), 0) << state;
}

TEST(Sandbox, ExtraHostsReachTheRouterOverTheirLink) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    // No hostDevice is given here, and the host's end is then called eth0, as the default route
    // below shows.
    ASSERT_TRUE(router.addHost({.name = "lan",
                                .routerDevice = "br-lan",
                                .routerAddresses = {"192.0.2.1/24", "2001:db8:1::1/64"},
                                .hostAddresses = {"192.0.2.2/24"},
                                .gateway = "192.0.2.1"}));
    // No gateway: the router's address is in the same /24, so replies need no route.
    ASSERT_TRUE(router.addHost({.name = "upstream", .routerDevice = "wan", .hostDevice = "eth0",
                                .routerAddresses = {"198.51.100.1/24"}, .hostAddresses = {"198.51.100.2/24"}}));
    EXPECT_EQ(router.runOn("lan", "ip -4 route show default").out, "default via 192.0.2.1 dev eth0 \n");
    // A refused connection (curl status 7, not a time-out) proves a reply came back.
    EXPECT_EQ(router.runOn("lan", "curl -s --max-time 5 http://192.0.2.1:9/; echo $?").out, "7\n");
    EXPECT_EQ(router.run("curl -s --max-time 5 http://198.51.100.2:9/; echo $?").out, "7\n");
    EXPECT_EQ(router.runOn("upstream", "ip -br addr show eth0 | tr -s ' ' | cut -d' ' -f3").out, "198.51.100.2/24\n");
    EXPECT_NE(onHost("ip", {"link", "show", "br-lan"}).find("does not exist"), std::string::npos);
}

}  // namespace
}  // namespace ovelix::test
