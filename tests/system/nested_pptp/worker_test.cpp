// The nested PPTP worker in a private kernel against a scripted PPTP server on
// loopback. This machine has no kernel PPTP socket, so the call's GRE socket
// is one end of a socket pair, and pppd is a small script that records its
// arguments and descriptor 3; the real socket and pppd run on the tunnel lane.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "config/derived.h"
#include "ppp/nested_pptp_client.h"
#include "runtime/nested_pptp.h"
#include "support/pptp_server.h"
#include "support/private_kernel.h"
#include "system/command.h"

using namespace ovelix;
using namespace ovelix::ppp;
using server = ovelix::test::pptpServer;

namespace {

const std::string tmp = "/run/nested-tmp";
const std::string record = "/run/fake-pppd";

// The password holds a double quote on purpose, so that the options file shows whether it is
// escaped.
config::rule innerExit() {
    config::rule r;
    r.Mode = "pptp";
    r.Network = "inner";
    r.Peer = "127.0.0.1";
    r.Username = "alice";
    r.Password = "pa\"ss";
    return r;
}

// The fixture gives each test an empty temporary directory, a fake pppd and an fw4 input chain. A
// test usually scripts a server, runs runNestedPPTP against its port with settings(), and ends
// with leftNothing().
class nestedWorker : public ktest::privateKernel {
protected:
    void SetUp() override {
        privateKernel::SetUp();
        std::filesystem::remove_all(tmp);
        std::filesystem::create_directories(tmp);
        setenv("TMPDIR", tmp.c_str(), 1);
        std::filesystem::remove_all(record);
        std::filesystem::create_directories(record);
        // fw4's input chain as the router has it.
        ktest::sh("nft -f - <<'EOF'\ntable inet fw4 {\n chain input {\n  type filter hook input priority 0; policy accept;\n"
                  "  ct state established,related accept comment \"!fw4: established\"\n }\n}\nEOF");
        pppd("");
        // The reset comes last, so that a test which expects no nft calls starts counting after
        // the set-up.
        ktest::resetNftCalls();
    }
    void TearDown() override {
        unsetenv("TMPDIR");
        privateKernel::TearDown();
    }

    // The stand-in pppd: records its arguments and whether descriptor 3 is a
    // socket, then runs `rest` (default: waits for SIGTERM).
    static void pppd(const std::string& rest) {
        // The script writes args, then fd3, then options, so a test that sees options can read the
        // other two. The eval picks the 31st argument, which is the path of the private options
        // file; an argument added before it shifts that index. The file is copied because the
        // worker removes its temporary directory when it ends.
        std::ofstream(record + "/pppd", std::ios::trunc)
            << "#!/bin/sh\n"
               "printf '%s\\n' \"$@\" > " << record << "/args\n"
               "readlink /proc/$$/fd/3 > " << record << "/fd3\n"
               "cp \"$(eval echo \\${31})\" " << record << "/options 2>/dev/null\n"
            << (rest.empty() ? "trap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n" : rest);
        std::filesystem::permissions(record + "/pppd", std::filesystem::perms(0755));
    }

    // The intervals are cut to fractions of a second so that echoes, input rule checks and the
    // kill after the grace time all happen within a test. Tests that need other timing change the
    // returned copy.
    nestedPPTPSettings settings(std::uint16_t port) {
        nestedPPTPSettings s;
        s.port = port;
        s.pppd = record + "/pppd";
        s.echoInterval = std::chrono::milliseconds(200);
        s.inputCheck = std::chrono::milliseconds(100);
        s.pppdGrace = std::chrono::milliseconds(500);
        // The call as pptpGRE makes it, with a socket pair for the kernel
        // socket that this machine lacks.
        s.openCall = [this](pptpConn& conn, const net::Addr&, std::uint32_t) -> Result<pptpCall> {
            // 17 is the worker's own call ID and *peer is the one the server chose. The firewall
            // checks below depend on both: 17 appears as 0x11 in the input rule, and the server's
            // 0x2222 in the dial table.
            auto peer = pptpOpenCall(conn, 17);
            if (!peer) return fail(peer.error());
            int pair[2];
            ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair);
            greOther = pair[1];
            return pptpCall{pair[0], 17, *peer};
        };
        return s;
    }

    // The trailing true hides nft's exit status, so listing a missing table or chain gives its
    // error text instead of a failed command, and a search in it simply finds nothing.
    static std::string nft(const std::string& args) {
        auto out = system::command("", "sh", {"-c", "nft " + args + " 2>&1; true"});
        return out ? *out : "";
    }
    // With the default of 5000 ms this makes 250 tries 20 ms apart, then one last check after the
    // final sleep.
    static bool poll(const std::function<bool()>& ok, int ms = 5000) {
        for (int i = 0; i < ms / 20; ++i) {
            if (ok()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ok();
    }
    // Checks the four traces a worker can leave: its dial table, its input rules, its status file
    // and its directory under TMPDIR.
    static bool leftNothing() {
        return nft("list tables").find("ov_nested_pptp_inner") == std::string::npos &&
               nft("list chain inet fw4 input").find("ov nested PPTP") == std::string::npos &&
               !std::filesystem::exists(runtime::nestedPPTPStatusPath("inner")) &&
               std::filesystem::is_empty(tmp);
    }

    int greOther = -1;
};

}  // namespace

TEST_F(nestedWorker, RunsPPPDOnTheCallAndLeavesNothingBehindWhenStopped) {
    // Atomic because the server's thread counts while the test's thread polls.
    std::atomic<int> echoes = 0;
    server s([&](server::peer& p) {
        if (!server::answerSetup(p, 0x2222)) return;
        while (auto m = p.read(5000))
            if (m->type == 5) ++echoes;
    });
    std::stop_source stop;
    // runNestedPPTP blocks until the tunnel ends, so it runs on its own thread while the test
    // looks at the live state and later requests the stop.
    auto run = std::async(std::launch::async, [&] {
        return runNestedPPTP(stop.get_token(), "lo", 0x538801ff, innerExit(), settings(s.port()));
    });
    ASSERT_TRUE(poll([] { return std::filesystem::exists(runtime::nestedPPTPStatusPath("inner")); }));
    ASSERT_TRUE(poll([] { return std::filesystem::exists(record + "/options"); }));

    std::string args = ktest::readText(record + "/args");
    EXPECT_TRUE(args.starts_with("nodetach\nnopersist\nifname\npptp-inner\n")) << args;
    // The call's socket must reach pppd as descriptor 3, the number named after pptp_sock; the fd3
    // record below shows that a socket really is there.
    EXPECT_NE(args.find("plugin\npptp.so\npptp_client\n127.0.0.1\npptp_sock\n3\nfile\n/etc/ppp/options.pptp\nfile\n" +
                        tmp + "/ov-pptp-"),
              std::string::npos)
        << args;
    EXPECT_TRUE(args.ends_with("/options\nnomppe\n")) << args;
    EXPECT_TRUE(ktest::readText(record + "/fd3").starts_with("socket:")) << ktest::readText(record + "/fd3");
    // Each quote inside the password must be written as \" or the options file would end the word
    // too early: pa"ss becomes pa\"ss.
    EXPECT_EQ(ktest::readText(record + "/options"), "user \"alice\"\npassword \"pa\\\"ss\"\n");
    for (const auto& dir : std::filesystem::directory_iterator(tmp)) {
        EXPECT_TRUE(dir.path().filename().string().starts_with("ov-pptp-"));
        struct stat st {};
        ASSERT_EQ(::stat((dir.path() / "options").c_str(), &st), 0);
        // The file holds the password, so only its owner may read it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The PID file names pppd, which is pending: running without its device.
    auto pid = std::stoi(ktest::readText(runtime::nestedPPTPStatusPath("inner")));
    EXPECT_NE(ktest::readText("/proc/" + std::to_string(pid) + "/cmdline").find("pppd"), std::string::npos);
    EXPECT_EQ(ktest::readText(runtime::nestedPPTPStatusPath("inner")),
              runtime::nestedPPTPPidText(pid, *proc::processStartTime(pid)));
    auto state = runtime::nestedPPTPState("inner");
    EXPECT_TRUE(state.pending);
    EXPECT_EQ(state.device, "");

    std::string table = nft("list table inet ov_nested_pptp_inner");
    // A route-type output chain makes the kernel look up the route again once the mark is set,
    // which is how the mark can steer the GRE packets. @th,48,16 is the 16 bits at byte 6 of the
    // GRE header, the call ID. Outgoing packets carry the server's ID, 0x2222.
    EXPECT_NE(table.find("type route hook output priority -169; policy accept;"), std::string::npos) << table;
    EXPECT_NE(table.find("ip daddr 127.0.0.1 ip protocol gre @th,48,16 0x2222 counter packets 0 bytes 0 meta mark set "
                         "0x538801ff"),
              std::string::npos)
        << table;
    std::string input = nft("list chain inet fw4 input");
    // Incoming packets carry the worker's own call ID instead, 17 or 0x11, and the comment names
    // network and call so that the rule can be found again for deletion.
    EXPECT_NE(input.find("iifname \"lo\" ip saddr 127.0.0.1 ip daddr 127.0.0.1 ip protocol gre @th,48,16 0x11 counter "
                         "packets 0 bytes 0 accept comment \"ov nested PPTP inner 17\""),
              std::string::npos)
        << input;

    // Echo requests every interval.
    EXPECT_TRUE(poll([&] { return echoes >= 2; }));

    stop.request_stop();
    auto ended = run.get();
    EXPECT_TRUE(ended) << ended.error().text();
    EXPECT_TRUE(leftNothing());
    // Signal 0 only tests for existence. A zombie would still be found, so this also shows that
    // the worker has reaped pppd.
    EXPECT_NE(::kill(pid, 0), 0);
    // Joining first lets the server's thread finish, so the list of received messages is complete.
    s.join();
    auto got = s.received();
    // Two set-up requests come first and two echoes were awaited above, so there are at least four
    // messages. At index 2 the echo identifier is 1, at index 3 it is 2.
    ASSERT_GE(got.size(), 4u);
    for (std::size_t i = 2; i < got.size(); ++i) {
        EXPECT_EQ(got[i].type, 5);
        EXPECT_EQ(got[i].body, server::u32(std::uint32_t(i - 1)));  // identifiers 1, 2, ...
    }
}

TEST_F(nestedWorker, ServerClosingTheControlConnectionEndsTheWorker) {
    server s([&](server::peer& p) {
        if (!server::answerSetup(p, 0x2222)) return;
        // The delay lets the call be set up before the connection goes away, so the worker ends
        // from its running state and has things to clean up.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        p.close();
    });
    std::stop_source stop;
    auto ended = runNestedPPTP(stop.get_token(), "lo", 0x538801ff, innerExit(), settings(s.port()));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text(), "EOF");
    EXPECT_TRUE(leftNothing());
}

TEST_F(nestedWorker, RefusedControlConnectionInstallsNothing) {
    server s([](server::peer& p) {
        if (!p.read()) return;
        // The server answers the start request with result 2, a refusal, and then only waits for
        // the worker to hang up.
        p.send(server::packet(2, server::startReply(2)));
        p.awaitClose(3000);
    });
    std::stop_source stop;
    auto ended = runNestedPPTP(stop.get_token(), "lo", 0x538801ff, innerExit(), settings(s.port()));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text(), "PPTP 服务器拒绝控制连接");
    // The refusal must come before any firewall change or pppd start: no nft call is recorded and
    // the fake pppd has written no arguments.
    EXPECT_EQ(ktest::nftCalls(), "");
    EXPECT_TRUE(leftNothing());
    EXPECT_FALSE(std::filesystem::exists(record + "/args"));
}

TEST_F(nestedWorker, InputRuleDroppedByAFirewallReloadComesBackAndEveryCopyGoesAtExit) {
    server s([&](server::peer& p) {
        if (!server::answerSetup(p, 0x2222)) return;
        while (p.read(5000)) {}
    });
    std::stop_source stop;
    auto run = std::async(std::launch::async, [&] {
        return runNestedPPTP(stop.get_token(), "lo", 0x538801ff, innerExit(), settings(s.port()));
    });
    // Counts the copies of this call's rule by its comment; searching on from at + 1 finds the
    // next one.
    auto count = [] {
        std::string input = nft("list chain inet fw4 input");
        std::size_t n = 0;
        for (auto at = input.find("ov nested PPTP inner 17"); at != std::string::npos;
             at = input.find("ov nested PPTP inner 17", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(poll([&] { return count() == 1; }));
    // Flushing the chain stands for the reload. The worker looks every 100 ms (inputCheck) and
    // must put back exactly one rule.
    ktest::sh("nft flush chain inet fw4 input");
    EXPECT_TRUE(poll([&] { return count() == 1; }));
    // A second copy (two workers' worth of history): both are deleted.
    ktest::sh("nft insert rule inet fw4 input ip protocol gre counter accept comment '\"ov nested PPTP inner 17\"'");
    ASSERT_EQ(count(), 2u);
    stop.request_stop();
    EXPECT_TRUE(run.get());
    EXPECT_EQ(count(), 0u);
    EXPECT_TRUE(leftNothing());
}

// What a worker killed before its own clean-up leaves: its network's dial
// table and input rules go, another network's stay.
TEST_F(nestedWorker, AKilledWorkersFirewallIsRemovedForItsNetworkOnly) {
    // The name inner is a prefix of inner2, so a clean-up that matched by prefix alone would also
    // remove the other network's table and rule. Two calls, 17 and 18, show that rules go by
    // network and not by one call ID.
    ktest::sh("nft add table inet ov_nested_pptp_inner; nft add table inet ov_nested_pptp_inner2\n"
              "for c in 'inner 17' 'inner 18' 'inner2 5'; do\n"
              "  nft insert rule inet fw4 input ip protocol gre counter accept comment \"\\\"ov nested PPTP $c\\\"\"\n"
              "done");
    ASSERT_NE(nft("list chain inet fw4 input").find("ov nested PPTP inner 18"), std::string::npos);
    dropNestedPPTPFirewall("inner");
    std::string input = nft("list chain inet fw4 input");
    // The search text "inner 1" covers both calls, 17 and 18, but not "inner2 5".
    EXPECT_EQ(input.find("ov nested PPTP inner 1"), std::string::npos) << input;
    EXPECT_NE(input.find("ov nested PPTP inner2 5"), std::string::npos) << input;
    std::string tables = nft("list tables");
    // The newline ends the name; without it the search would also match the table of inner2, which
    // has to stay.
    EXPECT_EQ(tables.find("ov_nested_pptp_inner\n"), std::string::npos) << tables;
    EXPECT_NE(tables.find("ov_nested_pptp_inner2"), std::string::npos) << tables;
}

TEST_F(nestedWorker, ServerEchoRequestLongAfterTheWorkersOwnEchoIsAnsweredAndTheTunnelStays) {
    // The server keeps its own echoes, sent well after the write limit of the
    // worker's echo has passed and before the worker's next one.
    std::optional<std::string> reply;
    // The server's thread writes reply before it sets this flag, and the test reads reply only
    // after seeing it set, so the string needs no lock of its own.
    std::atomic<bool> answered = false;
    server s([&](server::peer& p) {
        if (!server::answerSetup(p, 0x2222)) return;
        while (auto m = p.read(5000)) {
            if (m->type != 5) continue;
            // 200 ms lies between the 50 ms write limit and the 500 ms echo interval set below. A
            // write deadline left over from the worker's echo would have passed by now and would
            // make its answer fail.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            p.send(server::packet(5, server::u32(0xabcd)));
            while (auto r = p.read(5000)) {
                // The worker's own echo requests can arrive in between, so everything but an echo
                // reply is skipped.
                if (r->type != 6) continue;
                reply = r->body;
                break;
            }
            answered = true;
            break;
        }
        // Keeps reading so that the control connection stays open until the worker closes it.
        while (p.read(5000)) {}
    });
    auto fast = settings(s.port());
    fast.echoInterval = std::chrono::milliseconds(500);
    fast.echoWriteLimit = std::chrono::milliseconds(50);
    std::stop_source stop;
    auto run = std::async(std::launch::async, [&] {
        return runNestedPPTP(stop.get_token(), "lo", 0x538801ff, innerExit(), fast);
    });
    ASSERT_TRUE(poll([&] { return answered.load(); }));
    ASSERT_TRUE(reply);
    // An echo reply repeats the request's identifier, followed by result code 1, error code 0 and
    // two reserved bytes. The explicit length 4 is needed because the literal contains NUL bytes.
    EXPECT_EQ(*reply, server::u32(0xabcd) + std::string("\x01\x00\x00\x00", 4));
    // The tunnel ran on until the stop: the answer's write did not end it.
    stop.request_stop();
    auto ended = run.get();
    EXPECT_TRUE(ended) << ended.error().text();
    EXPECT_TRUE(leftNothing());
}

TEST_F(nestedWorker, PPPDThatIgnoresSIGTERMIsKilledAfterTheGraceTime) {
    // The file deaf is created after the trap is set, so its presence means that SIGTERM is
    // already ignored.
    pppd("trap '' TERM\ntouch " + record + "/deaf\nwhile :; do sleep 0.05; done\n");
    server s([&](server::peer& p) {
        if (!server::answerSetup(p, 0x2222)) return;
        while (p.read(5000)) {}
    });
    std::stop_source stop;
    auto run = std::async(std::launch::async, [&] {
        return runNestedPPTP(stop.get_token(), "lo", 0x538801ff, innerExit(), settings(s.port()));
    });
    ASSERT_TRUE(poll([] { return std::filesystem::exists(runtime::nestedPPTPStatusPath("inner")); }));
    // Stopping before this point could let SIGTERM end the script normally, and the test would
    // pass without reaching the SIGKILL.
    ASSERT_TRUE(poll([] { return std::filesystem::exists(record + "/deaf"); }));
    auto pid = std::stoi(ktest::readText(runtime::nestedPPTPStatusPath("inner")));
    stop.request_stop();
    EXPECT_TRUE(run.get());
    // It ignores SIGTERM: only the SIGKILL after the grace time ended it.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_TRUE(leftNothing());
}

TEST_F(nestedWorker, PPPDExitingEndsTheWorkerWithItsExitError) {
    // pppd ends by itself here, without a stop request, and its exit status 3 must come back as
    // the worker's error.
    pppd("sleep 0.3\nexit 3\n");
    server s([&](server::peer& p) {
        if (!server::answerSetup(p, 0x2222)) return;
        while (p.read(5000)) {}
    });
    std::stop_source stop;
    auto ended = runNestedPPTP(stop.get_token(), "lo", 0x538801ff, innerExit(), settings(s.port()));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text(), "exit status 3");
    EXPECT_TRUE(leftNothing());
}

TEST_F(nestedWorker, SilentControlConnectionEndsTheTunnelThroughTheShutdown) {
    server s([&](server::peer& p) {
        if (!server::answerSetup(p, 0x2222)) return;
        p.awaitClose(10000);  // reads, never answers
    });
    auto fast = settings(s.port());
    // The idle limit of 300 ms runs out long before the first echo at 60 s, so the silence alone
    // ends the tunnel.
    fast.controlIdle = std::chrono::milliseconds(300);
    fast.echoInterval = std::chrono::seconds(60);
    std::stop_source stop;
    auto ended = runNestedPPTP(stop.get_token(), "lo", 0x538801ff, innerExit(), fast);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text(), "read: i/o timeout");
    // pppd was asked to end (its stand-in exits on SIGTERM) and nothing is left.
    EXPECT_TRUE(std::filesystem::exists(record + "/args"));
    EXPECT_TRUE(leftNothing());
}

TEST_F(nestedWorker, NestedPPTPStateReportsTheDeviceOnceItIsUpWithAnAddress) {
    // The test's own process stands in for a running pppd, since PID and start time together are
    // enough to identify it. Until the device exists the state is pending.
    std::ofstream(runtime::nestedPPTPStatusPath("inner"))
        << runtime::nestedPPTPPidText(getpid(), *proc::processStartTime(getpid()));
    EXPECT_TRUE(runtime::nestedPPTPState("inner").pending);
    ktest::sh("ip link add pptp-inner type veth peer name pptp-peer && ip addr add 10.64.0.2/32 dev pptp-inner && "
              "ip link set pptp-inner up");
    auto state = runtime::nestedPPTPState("inner");
    EXPECT_EQ(state.device, "pptp-inner");
    EXPECT_EQ(state.address, "10.64.0.2");
    EXPECT_FALSE(state.pending);
    std::ofstream(runtime::nestedPPTPStatusPath("inner"), std::ios::trunc) << "1";
    EXPECT_FALSE(runtime::nestedPPTPState("inner").pending);
    std::filesystem::remove(runtime::nestedPPTPStatusPath("inner"));
}

TEST_F(nestedWorker, PIDFileNamesPPPDByPIDAndStartTimeAndAReusedPIDReadsAsNotRunning) {
    // A process that shows itself as the tunnel's pppd, for files that hold
    // only a PID (written before the start time was recorded).
    auto lookalike = proc::spawn({.program = "bash",
                                  .args = {"-c", "exec -a /usr/sbin/pppd /bin/sh -c 'while :; do sleep 0.05; done' "
                                                 "nodetach ifname pptp-inner"}});
    ASSERT_TRUE(lookalike);
    // The spawned bash first has its own command line; the rows below need the one it gets after
    // exec.
    ASSERT_TRUE(poll([&] {
        return ktest::readText("/proc/" + std::to_string(*lookalike) + "/cmdline").starts_with("/usr/sbin/pppd");
    }));
    // This process lives through the whole table, so its PID is always in use and only the start
    // time separates the first two rows: selfStarted + 1 looks like a PID given to a later
    // process.
    const pid_t self = getpid();
    const std::uint64_t selfStarted = *proc::processStartTime(self);
    struct row {
        const char* what;
        std::string file;
        bool pending;
    } rows[] = {
        {"PID and its start time", runtime::nestedPPTPPidText(self, selfStarted), true},
        {"a reused PID: another start time", runtime::nestedPPTPPidText(self, selfStarted + 1), false},
        {"PID only, of a process that is not pppd", std::to_string(self) + "\n", false},
        {"PID only, of the tunnel's pppd", std::to_string(*lookalike) + "\n", true},
        {"PID only, of another tunnel's pppd", std::to_string(*lookalike) + "\n", false},
        {"a gone process", runtime::nestedPPTPPidText(0x7ffffff0, 1), false},
        {"a third word", runtime::nestedPPTPPidText(self, selfStarted) + " 1", false},
        {"a start time that is no number", std::to_string(self) + " x\n", false},
    };
    for (const auto& r : rows) {
        // The row's description selects the network, so rewording that row changes what it tests.
        // The same lookalike PID counts as running for inner, whose device it names, but not for
        // other.
        const std::string network = std::string(r.what).ends_with("another tunnel's pppd") ? "other" : "inner";
        std::ofstream(runtime::nestedPPTPStatusPath(network), std::ios::trunc) << r.file;
        EXPECT_EQ(runtime::nestedPPTPState(network).pending, r.pending) << r.what;
        std::filesystem::remove(runtime::nestedPPTPStatusPath(network));
    }
    ::kill(*lookalike, SIGKILL);
    (void)proc::waitChild(*lookalike);
}

TEST_F(nestedWorker, SubCommandRefusesARequestThatIsNotJSON) {
    // The request is cut off after the key. Standard error is captured apart, so the message can
    // be compared exactly.
    auto out = proc::runCaptured({.program = OVELIX_EXECUTABLE, .args = {"nested-pptp"}, .input = "{\"Inner\":",
                                  .separateStderr = true});
    ASSERT_TRUE(out);
    // exitError gives no value for a clean exit; value_or then yields an empty text, which fails
    // the comparison instead of reading a missing value.
    EXPECT_EQ(proc::exitError(out->waitStatus).value_or(Error("")).text(), "exit status 1");
    EXPECT_EQ(out->errorOutput, "unexpected end of JSON input\n");
}
