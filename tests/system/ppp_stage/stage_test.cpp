// The PPP exits of a configuration become UCI interface and firewall
// sections only through a private stage and its commit; the stand-in uci,
// ubus (with its netifd model), fw4 and firewall init script play the router.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/derived.h"
#include "ppp/ppp_staging.h"
#include "ppp/uci_stage.h"
#include "system/ppp_stage/fixture.h"

using namespace ovelix;

namespace {

// The rule has a host name in Server and an address in Peer. The address is what reaches UCI, as
// the interface's server and the firewall rule's src_ip. The double quotes in Username are there
// because PPTP values are stored as configured, while L2TP values are escaped.
config::rule pptpRule(const std::string& network) {
    config::rule r;
    r.Source = "192.0.2.10";
    r.Mode = "pptp";
    r.Network = network;
    r.Server = "vpn.example.net";
    r.Port = 1723;
    r.Peer = "198.51.100.7";
    r.Username = "office \"user\"";
    r.Password = "secret";
    return r;
}

config::node l2tpNode(const std::string& id, const std::string& network) {
    config::node n;
    n.ID = id;
    n.Name = "L2TP " + id;
    n.Mode = "l2tp";
    n.Network = network;
    n.Server = "l2tp.example.net";
    n.Port = 1702;
    n.Peer = "203.0.113.9";
    n.Username = "a\"b";
    n.Password = "back\\slash and space";
    // A non-zero port becomes the option ov_local_port; with 0 the option is absent.
    n.LocalPort = 31701;
    return n;
}

// Takes both lists by value, so a caller's own vector stays unchanged and can serve as the
// expected values after the configuration has been modified.
config::config withExits(std::vector<config::rule> rules, std::vector<config::node> nodes) {
    config::config c;
    c.Rules = std::move(rules);
    c.Nodes = std::move(nodes);
    return c;
}

// Stages from previous to next and commits; the staging's error fails the test.
void stageAndCommit(bool trust, const config::config& previous, const config::config& next) {
    // Many tests pass the same configuration as previous and next while UCI has no sections yet.
    // With trust false the missing sections are still staged, so this works as the first set-up of
    // a router.
    auto staged = ppp::stagePPP(trust, previous, next);
    // A fatal assertion leaves only this helper, not the test that called it, so the test goes on
    // after a failed staging.
    ASSERT_TRUE(staged) << staged.error().text();
    // The commit is empty when staging found nothing to do, so it has to be tested before it is
    // called.
    if (staged->commit) {
        auto done = staged->commit();
        // EXPECT rather than ASSERT, so that the clean-up below still runs after a failed commit.
        EXPECT_TRUE(done) << done.error().text();
    }
    staged->cleanup();
}

// Gives the suite its name. SetUp rewrites the network and firewall files before each test, so no
// test sees sections committed by another.
class Staging : public ptest::routerFiles {};

}  // namespace

TEST_F(Staging, SectionRefusesSectionsOfAnotherServiceAndReplacesOwnedOnesWhole) {
    // The stage is driven directly here, without stagePPP, so the test has to create its directory
    // itself.
    ppp::uciStage stage{ptest::stageRoot + "/s"};
    std::filesystem::create_directories(stage.dir);
    // An empty type asks for deletion. Both types are tried because the ownership check has to
    // protect network.lan, which has no ovelix_managed option, from removal as well as from
    // replacement.
    for (const std::string type : {"interface", ""}) {
        auto refused = stage.section("network.lan", type, {{"proto", "pptp"}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "UCI section network.lan belongs to another service");
    }
    // The second write leaves out mtu. If section() merged options instead of replacing the
    // section, mtu='1400' would still be in the output below.
    ASSERT_TRUE(stage.section("network.vpn", "interface", {{"ovelix_managed", "1"}, {"mtu", "1400"}}));
    ASSERT_TRUE(stage.section("network.vpn", "interface", {{"ovelix_managed", "1"}, {"proto", "pptp"}}));
    EXPECT_EQ(*stage.run({"show", "network.vpn"}),
              "network.vpn=interface\nnetwork.vpn.ovelix_managed='1'\nnetwork.vpn.proto='pptp'")
        << "options of the old section are gone";
    EXPECT_EQ(ptest::routerFiles::committed("network.vpn"), "") << "nothing reaches /etc/config before a commit";

    ASSERT_TRUE(stage.section("network.vpn", "", {}));
    EXPECT_FALSE(stage.run({"get", "network.vpn"})) << "an empty type only deletes";
    EXPECT_TRUE(stage.section("network.absent", "", {})) << "deleting what is not there is no error";

    // A batch exits 0 whatever fails inside it: what did not take is found by
    // reading the section back, with the texts of the single steps.
    struct row {
        // Value for UCI_STANDIN_FAIL, an operation and the start of its target. With
        // "network.vpn=" the step that creates the section fails, with "network.vpn.password" a
        // single option does, and only the latter is named in the error.
        const char* fail;
        std::string type;
        std::string error;
    } rows[] = {
        {"set:network.vpn.password", "interface", "could not set network.vpn.password: UCI set failed"},
        {"set:network.vpn=", "interface", "UCI set failed"},
        {"delete:network.vpn", "interface", "UCI delete failed"},
        {"delete:network.vpn", "", "UCI delete failed"},
    };
    for (const auto& r : rows) {
        // Each row starts from a complete owned section, because the failure scripted in the row
        // before may have left the section half written.
        ASSERT_TRUE(stage.section("network.vpn", "interface", {{"ovelix_managed", "1"}, {"mtu", "1400"}}));
        setenv("UCI_STANDIN_FAIL", r.fail, 1);
        auto failed = stage.section("network.vpn", r.type, {{"ovelix_managed", "1"}, {"password", "x"}});
        // Cleared before the assertions, so the set-up write of the next row runs without a
        // scripted failure.
        unsetenv("UCI_STANDIN_FAIL");
        ASSERT_FALSE(failed) << r.fail;
        EXPECT_EQ(failed.error().text(), r.error) << r.fail;
    }
}

// updatePPP merges where section() replaces: it writes the options the exit has, removes those of
// its own that the exit no longer has, and leaves unknown ones such as mtu alone.
TEST_F(Staging, UpdateKeepsOptionsOtherToolsAddedAndPrunesWhatTheNewExitDoesNotUse) {
    ppp::uciStage stage{ptest::stageRoot + "/s"};
    std::filesystem::create_directories(stage.dir);
    // The cast keeps the rule part of the node, the same type that pptpRule returns, so one
    // section can be updated from either kind of exit.
    auto exit = static_cast<config::rule>(l2tpNode("n1", "vpn"));
    exit.PSK = "psk1";
    ASSERT_TRUE(stage.updatePPP("network.vpn", exit));
    // Set past updatePPP, the way another tool would add an option. It has to survive each update
    // below, including the changes of protocol.
    ASSERT_TRUE(stage.run({"set", "network.vpn.mtu=1400"}));
    EXPECT_EQ(*stage.run({"get", "network.vpn.ov_local_port"}), "31701");

    // An empty PSK and a zero LocalPort both mean that the exit has no such option, so the values
    // written by the first update must be deleted, not merely left unwritten.
    exit.PSK.clear();
    exit.LocalPort = 0;
    ASSERT_TRUE(stage.updatePPP("network.vpn", exit));
    EXPECT_FALSE(stage.run({"get", "network.vpn.psk"})) << "psk is pruned when the exit has none";
    EXPECT_FALSE(stage.run({"get", "network.vpn.ov_local_port"}));
    EXPECT_EQ(*stage.run({"get", "network.vpn.mtu"}), "1400") << "options other tools added survive";

    // The same section now changes from L2TP to PPTP and back. pppd_options belongs to PPTP only,
    // so it must appear with the first change and go with the second.
    ASSERT_TRUE(stage.updatePPP("network.vpn", pptpRule("vpn")));
    EXPECT_EQ(*stage.run({"get", "network.vpn.proto"}), "pptp");
    EXPECT_EQ(*stage.run({"get", "network.vpn.pppd_options"}), "nomppe");
    exit = static_cast<config::rule>(l2tpNode("n1", "vpn"));
    ASSERT_TRUE(stage.updatePPP("network.vpn", exit));
    EXPECT_FALSE(stage.run({"get", "network.vpn.pppd_options"})) << "a change from PPTP to L2TP drops pppd_options";
    EXPECT_EQ(*stage.run({"get", "network.vpn.mtu"}), "1400");

    // The hook hits only the deletion of psk. The first update under it sets psk2 and succeeds;
    // the second has to remove the option, and that is the step that fails.
    setenv("UCI_STANDIN_FAIL", "delete:network.vpn.psk", 1);
    exit.PSK = "psk2";
    ASSERT_TRUE(stage.updatePPP("network.vpn", exit));
    exit.PSK.clear();
    auto kept = stage.updatePPP("network.vpn", exit);
    unsetenv("UCI_STANDIN_FAIL");
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().text(), "UCI delete failed") << "a prune that did not take";

    // Ownership needs both the interface type and the marker: lan is an interface without
    // ovelix_managed, dev has the marker but is a device. Each fails one half of the check.
    ASSERT_TRUE(stage.run({"set", "network.dev=device"}));
    ASSERT_TRUE(stage.run({"set", "network.dev.ovelix_managed=1"}));
    for (const std::string name : {"lan", "dev"}) {
        auto refused = stage.updatePPP("network." + name, exit);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().text(), "UCI section network." + name + " belongs to another service");
    }
}

TEST_F(Staging, WithoutPPPExitsNothingIsCreatedOrCommitted) {
    config::config none;
    auto staged = ppp::stagePPP(false, none, none);
    ASSERT_TRUE(staged);
    // Callers must expect an empty commit, while cleanup can be called even when no stage was
    // created.
    EXPECT_FALSE(staged->commit);
    staged->cleanup();
    EXPECT_TRUE(leftInTemp().empty());
    EXPECT_TRUE(calls().empty()) << "not even a uci call";
}

TEST_F(Staging, ExitsBecomeInterfacesAndFirewallSectionsCommittedInOrder) {
    auto c = withExits({pptpRule("vpn1")}, {l2tpNode("n1", "tun2")});
    // Staging has to compare with what UCI holds: previous and next are equal here, yet neither
    // interface exists on the router.
    auto staged = ppp::stagePPP(false, c, c);
    ASSERT_TRUE(staged) << staged.error().text();
    ASSERT_TRUE(staged->commit);
    EXPECT_EQ(committed("network.vpn1"), "") << "staged only";
    // The stage is created below TMPDIR, which the fixture points at stageRoot, so the one entry
    // found there is the stage itself.
    ASSERT_EQ(leftInTemp().size(), 1u);
    EXPECT_TRUE(leftInTemp()[0].starts_with("ov-uci-")) << leftInTemp()[0];
    // Drops the calls made while staging, so the list below holds what the commit does.
    resetCalls();
    auto done = staged->commit();
    ASSERT_TRUE(done) << done.error().text();
    // The network part is committed and loaded before the firewall part, and fw4 checks the
    // firewall before it is reloaded. commitCalls filters out reads and batches, so they do not
    // affect the comparison.
    EXPECT_EQ(commitCalls(), (std::vector<std::string>{"uci commit network", "ubus call network reload",
                                                       "uci commit firewall", "fw4 check", "firewall reload"}));
    staged->cleanup();
    EXPECT_TRUE(leftInTemp().empty()) << "the clean-up removes the stage";

    // The whole section is compared, so an option added to or dropped from PPTP exits fails here.
    // The quotes in the user name are stored bare, unlike those of the L2TP exit below.
    EXPECT_EQ(uci({"show", "network.vpn1"}),
              "network.vpn1=interface\nnetwork.vpn1.auto='0'\nnetwork.vpn1.defaultroute='0'\n"
              "network.vpn1.delegate='0'\nnetwork.vpn1.ipv6='0'\nnetwork.vpn1.ovelix_managed='1'\n"
              "network.vpn1.password='secret'\nnetwork.vpn1.peerdns='0'\nnetwork.vpn1.pppd_options='nomppe'\n"
              "network.vpn1.proto='pptp'\nnetwork.vpn1.server='198.51.100.7'\n"
              "network.vpn1.username='office \"user\"'\n");
    EXPECT_EQ(committed("network.tun2.proto"), "ov_l2tp");
    EXPECT_EQ(committed("network.tun2.server"), "203.0.113.9:1702");
    // L2TP credentials get a backslash before each double quote and backslash: a"b is stored as
    // a\"b, and back\slash as back\\slash. The C++ literals double this once more.
    EXPECT_EQ(committed("network.tun2.username"), "a\\\"b");
    EXPECT_EQ(committed("network.tun2.password"), "back\\\\slash and space");
    EXPECT_EQ(committed("network.tun2.ov_local_port"), "31701");
    // The section name is ov_pptp_ plus the interface name, and src_ip is the resolved peer, so
    // GRE is accepted from this exit's server only.
    EXPECT_EQ(uci({"show", "firewall.ov_pptp_vpn1"}),
              "firewall.ov_pptp_vpn1=rule\nfirewall.ov_pptp_vpn1.family='ipv4'\n"
              "firewall.ov_pptp_vpn1.name='Ovelix PPTP vpn1'\nfirewall.ov_pptp_vpn1.ovelix_managed='1'\n"
              "firewall.ov_pptp_vpn1.proto='gre'\nfirewall.ov_pptp_vpn1.src='*'\n"
              "firewall.ov_pptp_vpn1.src_ip='198.51.100.7'\nfirewall.ov_pptp_vpn1.target='ACCEPT'\n");
    EXPECT_FALSE(exists("firewall.ov_pptp_tun2")) << "no GRE rule for L2TP";
    // One zone holds all exits. The names come out sorted, not in configuration order: tun2 is
    // from a node and vpn1 from a rule.
    EXPECT_EQ(committed("firewall.ov_egress.network"), "tun2 vpn1");
    EXPECT_EQ(committed("firewall.ov_egress.masq"), "1");
    // Asking uci for a section without an option gives its type, so this checks that the section
    // exists as a forwarding.
    EXPECT_EQ(committed("firewall.ov_forward"), "forwarding");
    EXPECT_EQ(committed("firewall.ov_forward.src"), "lan");
    EXPECT_EQ(committed("firewall.ov_forward.dest"), "ov_egress");

    // netifd learnt the new interfaces from the reload, and accepts what was written.
    auto up = system::command("", "ubus", {"call", "network.interface", "up", R"({"interface":"tun2"})"});
    EXPECT_TRUE(up) << (up ? "" : up.error().text());
}

TEST_F(Staging, SecretsTravelOnStandardInputAndNeverAsArguments) {
    auto pptp = pptpRule("vpn1");
    // Holds both kinds of quote, a comment sign, a backslash and a line break, the characters most
    // likely to be cut or split when a value is written as a line of a uci batch.
    pptp.Password = "it's \"quoted\" #no comment\\ \n-second line";
    auto node = l2tpNode("n1", "tun2");
    node.Password = "p'a\"s\\s";
    node.PSK = "psk 'with' #hash";
    auto c = withExits({pptp}, {node});
    stageAndCommit(false, c, c);

    // The L2TP password is searched for in both forms. Its escaped form has extra backslashes, so
    // a search for the configured text alone would not find it in an argument.
    const std::vector<std::string> secrets = {pptp.Password, node.Password, ppp::escapeL2TPOption(node.Password),
                                              node.PSK};
    // The log is read as raw JSON, because the check needs each argument by itself rather than the
    // one-line summary that calls() gives.
    std::ifstream in(ptest::callLog);
    int batches = 0;
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line);
        // Adds 1 for each logged call that carried batch input. The count must end above zero,
        // otherwise the argument check could pass without anything having gone through standard
        // input.
        batches += j.contains("batch");
        for (const std::string arg : j["argv"])
            for (const auto& secret : secrets) EXPECT_EQ(arg.find(secret), std::string::npos) << arg;
    }
    EXPECT_GT(batches, 0);
    // Reads each option back and compares it with the value networkOptions produced, which shows
    // that the quoting in the batch kept the difficult characters intact. committed() strips line
    // breaks at the end of a value, but those inside it stay.
    for (const auto& [name, exit] : config::tunnels(c))
        for (const auto& [option, value] : ppp::networkOptions(exit))
            EXPECT_EQ(committed("network." + name + "." + option), value) << name << "." << option;
}

TEST_F(Staging, UnchangedExitsStageNothingAndCommitNothing) {
    auto c = withExits({pptpRule("vpn1")}, {l2tpNode("n1", "tun2")});
    stageAndCommit(false, c, c);
    resetCalls();
    stageAndCommit(false, c, c);
    EXPECT_TRUE(commitCalls().empty()) << "the same configuration again changes nothing";

    // A saved copy that only turns auto flags changes nothing either, trusted or not.
    auto next = c;
    // Auto is not among the things written to the interface section, so turning it on leaves UCI
    // as it is.
    next.mutableRules()[0].Auto = true;
    next.Nodes[0].Auto = true;
    for (bool trust : {true, false}) {
        resetCalls();
        stageAndCommit(trust, c, next);
        EXPECT_TRUE(commitCalls().empty()) << trust;
    }

    // Exits are compared by content: a copy with the same list selection or
    // only another remark is the same tunnel; another selection is a changed
    // one and is rewritten, but with the values its interface has: uci
    // records nothing for them, so nothing is committed or reloaded.
    auto listed = c;
    listed.mutableRules()[0].Lists = config::listSelection{.Direct = true};
    // Run without trust and outside the checks; it only brings the router in line with the list
    // selection that the next two comparisons start from.
    stageAndCommit(false, c, listed);
    auto copy = listed;
    copy.mutableRules()[0].Remark = "office";
    resetCalls();
    stageAndCommit(true, listed, copy);
    EXPECT_TRUE(commitCalls().empty());
    auto other = copy;
    other.mutableRules()[0].Lists = config::listSelection{.Block = true};
    resetCalls();
    stageAndCommit(true, copy, other);
    // Kept in a variable because calls() returns a new vector each time, and both iterators passed
    // to find must come from the same one.
    auto all = calls();
    // Tells a rewrite with equal values from an exit that was skipped. Both end without a commit,
    // so the empty commitCalls below would not show the difference.
    EXPECT_NE(std::find(all.begin(), all.end(), "uci batch: set network.vpn1.password=secret"), all.end())
        << "the exit was rewritten";
    EXPECT_TRUE(commitCalls().empty());
}

TEST_F(Staging, ChangedCredentialsAreStagedAndOthersLeftAlone) {
    auto c = withExits({pptpRule("vpn1")}, {l2tpNode("n1", "tun2")});
    stageAndCommit(false, c, c);
    // Committed with plain uci, as an option from another tool. It must still be there after the
    // password of the same section has changed.
    ASSERT_TRUE(system::command("", "uci", {"set", "network.tun2.mtu=1380"}));
    ASSERT_TRUE(system::command("", "uci", {"commit", "network"}));
    auto next = c;
    next.Nodes[0].Password = "new \"one\"";
    resetCalls();
    stageAndCommit(true, c, next);
    // Looks for both set and delete lines, since a rewrite could begin with either. The other
    // batches, those for tun2, are expected.
    for (const auto& call : calls())
        EXPECT_FALSE(call.starts_with("uci batch: set network.vpn1") || call.starts_with("uci batch: delete network.vpn1"))
            << "the unchanged exit is not rewritten: " << call;
    // A password is part of the network file only. The firewall sections stay the same, so the
    // firewall is neither committed, checked nor reloaded.
    EXPECT_EQ(commitCalls(), (std::vector<std::string>{"uci commit network", "ubus call network reload"}));
    EXPECT_EQ(committed("network.tun2.password"), "new \\\"one\\\"");
    EXPECT_EQ(committed("network.tun2.mtu"), "1380");
    EXPECT_EQ(committed("network.vpn1.password"), "secret");
}

TEST_F(Staging, RemovedExitsLoseTheirSectionsAndTheLastOneTheZone) {
    auto c = withExits({pptpRule("vpn1")}, {l2tpNode("n1", "tun2")});
    stageAndCommit(false, c, c);
    auto fewer = withExits({}, {l2tpNode("n1", "tun2")});
    // Removing vpn1 takes its interface and its GRE rule, while the zone stays with the remaining
    // exit.
    stageAndCommit(false, c, fewer);
    EXPECT_FALSE(exists("network.vpn1"));
    EXPECT_FALSE(exists("firewall.ov_pptp_vpn1"));
    EXPECT_EQ(committed("firewall.ov_egress.network"), "tun2");

    // The PPTP exit turned L2TP under the same name loses its GRE rule.
    auto switched = withExits({pptpRule("vpn1")}, {});
    stageAndCommit(false, fewer, switched);
    // Must hold before the switch to L2TP, otherwise the absence checked afterwards would prove
    // nothing.
    ASSERT_TRUE(exists("firewall.ov_pptp_vpn1"));
    auto l2tp = switched;
    // Only the mode changes. The interface name stays the same, so the leftovers of PPTP have to
    // be removed from a section that is kept.
    l2tp.mutableRules()[0].Mode = "l2tp";
    stageAndCommit(false, switched, l2tp);
    EXPECT_FALSE(exists("firewall.ov_pptp_vpn1"));
    EXPECT_FALSE(exists("network.vpn1.pppd_options"));

    config::config none;
    resetCalls();
    // Next has no exits but previous has one, so there is still work to commit, unlike the case
    // where both are empty.
    stageAndCommit(false, l2tp, none);
    // tun2 already went in the step from fewer to switched; vpn1, the zone and the forwarding go
    // here with the last exit.
    for (const char* gone : {"network.vpn1", "network.tun2", "firewall.ov_egress", "firewall.ov_forward"})
        EXPECT_FALSE(exists(gone)) << gone;
    EXPECT_EQ(commitCalls(), (std::vector<std::string>{"uci commit network", "ubus call network reload",
                                                       "uci commit firewall", "fw4 check", "firewall reload"}));
    EXPECT_EQ(committed("network.lan.proto"), "static") << "sections of others stay";
}

TEST_F(Staging, ANodeWhoseNetworkNameChangesKeepsItsSection) {
    // Both configurations use node ID n1, and that is what ties the old interface name to the new
    // one.
    auto before = withExits({}, {l2tpNode("n1", "old")});
    stageAndCommit(false, before, before);
    // This mark exists only in UCI, not in the configuration. Finding it under network.renamed
    // shows that the old section's options were carried over rather than a new section written
    // from the node.
    ASSERT_TRUE(system::command("", "uci", {"set", "network.old.mtu=1380"}));
    ASSERT_TRUE(system::command("", "uci", {"commit", "network"}));
    auto after = withExits({}, {l2tpNode("n1", "renamed")});
    stageAndCommit(false, before, after);
    EXPECT_FALSE(exists("network.old"));
    EXPECT_EQ(committed("network.renamed.mtu"), "1380");
    EXPECT_EQ(committed("network.renamed.proto"), "ov_l2tp");
    EXPECT_EQ(committed("firewall.ov_egress.network"), "renamed");
}

TEST_F(Staging, StagingFailuresSayWhyAndLeaveNothingBehind) {
    auto c = withExits({pptpRule("vpn1")}, {});
    // Puts an owned vpn1 on the router. The row with node n9 needs it: the section carries the
    // marker, yet belongs to a different exit, so the name counts as taken.
    stageAndCommit(false, c, c);
    struct row {
        std::string what;
        // Previous decides which refusal appears. An exit on lan that previous already has reaches
        // the ownership check, while the same exit as a new one is turned away because the name is
        // in use.
        config::config previous, next;
        std::string error;
    } rows[] = {
        {"a section of another service under the exit's name", withExits({pptpRule("lan")}, {}),
         withExits({pptpRule("lan")}, {}), "UCI section network.lan belongs to another service"},
        {"a section of another service under a new exit's name", {}, withExits({pptpRule("lan")}, {}),
         "OpenWrt interface name \"lan\" is already in use"},
        {"an owned section of an unrelated exit", {}, withExits({}, {l2tpNode("n9", "vpn1")}),
         "OpenWrt interface name \"vpn1\" is already in use"},
        {"a PPTP exit without its resolved peer", {}, withExits({[] {
                                                                     auto r = pptpRule("vpn3");
                                                                     r.Peer.clear();
                                                                     return r;
                                                                 }()},
                                                                {}),
         "连接 vpn3 缺少已解析的 PPTP 对端，请重新保存"},
        {"a LAN zone that does not exist", c, [&] {
             auto n = c;
             n.LANZone = "guest";
             return n;
         }(),
         "OpenWrt firewall zone \"guest\" was not found"},
    };
    for (const auto& r : rows) {
        auto staged = ppp::stagePPP(false, r.previous, r.next);
        ASSERT_FALSE(staged) << r.what;
        EXPECT_EQ(staged.error().text(), r.error) << r.what;
        // On failure the caller gets no cleanup to call, so stagePPP has to remove its own
        // directory.
        EXPECT_TRUE(leftInTemp().empty()) << r.what;
    }
    EXPECT_EQ(committed("network.vpn1.proto"), "pptp");

    // Replaces the firewall file with one that has only a wan zone. The configuration names no LAN
    // zone of its own, so lan is the one looked up and missed.
    std::ofstream("/etc/config/firewall", std::ios::trunc) << "config zone\n\toption name 'wan'\n";
    auto staged = ppp::stagePPP(false, c, c);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text(), "OpenWrt firewall zone \"lan\" was not found");
}

TEST_F(Staging, AFailingCommitStepEndsTheCommitWithItsError) {
    auto c = withExits({pptpRule("vpn1")}, {});
    struct row {
        const char* hook;
        const char* value;
        std::string error;
        // The steps expected up to and including the one that fails. The list is compared whole,
        // so a step run after the failure would show up: a failed network commit leaves one entry,
        // a failed fw4 check four and no reload.
        std::vector<std::string> calls;
    } rows[] = {
        {"FW4_STANDIN_FAIL", "check", "fw4 check: exit status 1: Error: scripted failure of fw4 check",
         {"uci commit network", "ubus call network reload", "uci commit firewall", "fw4 check (rc 1)"}},
        {"FW4_STANDIN_FAIL", "reload",
         "/etc/init.d/firewall reload: exit status 1: firewall: scripted failure of reload",
         {"uci commit network", "ubus call network reload", "uci commit firewall", "fw4 check",
          "firewall reload (rc 1)"}},
        {"UBUS_STANDIN_FAIL", "network.reload", "ubus call network reload: exit status 4: Command failed: Not found",
         {"uci commit network", "ubus call network reload (rc 4)"}},
        {"UCI_STANDIN_FAIL", "commit:network", "UCI commit failed", {"uci commit network (rc 1)"}},
    };
    for (const auto& r : rows) {
        // Without this the first row's commit of network would still be in place, and later rows
        // would have no network change left to commit.
        resetRouter();
        auto staged = ppp::stagePPP(false, c, c);
        ASSERT_TRUE(staged) << staged.error().text();
        // Set after staging and cleared right after the commit, so the scripted failure can only
        // hit the commit.
        setenv(r.hook, r.value, 1);
        resetCalls();
        auto done = staged->commit();
        unsetenv(r.hook);
        ASSERT_FALSE(done) << r.value;
        EXPECT_EQ(done.error().text(), r.error);
        EXPECT_EQ(commitCalls(), r.calls) << r.value;
        // A failed commit leaves the stage in place; removing it is still up to the caller.
        staged->cleanup();
        EXPECT_TRUE(leftInTemp().empty());
    }
}

TEST_F(Staging, CredentialsEditedInUCIComeBackIntoTheConfiguration) {
    // A rule of L2TP mode next to an L2TP node, so credentials have to be taken back into both
    // lists. The quote in the user name makes the stored form differ from the configured one.
    auto rule = pptpRule("tun1");
    rule.Mode = "l2tp";
    rule.Username = "same\"name";
    auto c = withExits({rule}, {l2tpNode("n1", "tun2")});
    stageAndCommit(false, c, c);
    // Edits made past the configuration and committed with plain uci. The stored text is
    // edited\"elsewhere, with one backslash.
    ASSERT_TRUE(system::command("", "uci", {"set", "network.tun2.username=edited\\\"elsewhere"}));
    ASSERT_TRUE(system::command("", "uci", {"set", "network.tun2.psk=from-uci"}));
    ASSERT_TRUE(system::command("", "uci", {"set", "network.tun1.password=new"}));
    ASSERT_TRUE(system::command("", "uci", {"commit", "network"}));

    auto synced = c;
    // A stored value that equals the escaped form of the configured one counts as unchanged; a
    // different value replaces the configured one. So same\"name in UCI leaves same"name alone,
    // while "new" is taken over.
    ASSERT_TRUE(ppp::syncPPPAuth(synced));
    EXPECT_EQ(synced.Nodes[0].Username, "edited\\\"elsewhere") << "taken over as it stands, not unescaped";
    EXPECT_EQ(synced.Nodes[0].Password, c.Nodes[0].Password) << "UCI holds the escaped form of the configured one";
    EXPECT_EQ(synced.Nodes[0].PSK, "from-uci");
    EXPECT_EQ(synced.rules()[0].Username, "same\"name");
    EXPECT_EQ(synced.rules()[0].Password, "new");

    // No vpn1 section was ever committed in this test, so the call also has to succeed without
    // finding one.
    auto pptp = withExits({pptpRule("vpn1")}, {});
    ASSERT_TRUE(ppp::syncPPPAuth(pptp));
    EXPECT_EQ(pptp.rules()[0].Username, "office \"user\"") << "PPTP exits are not touched";

    // Sync reads UCI through ubus, so the ubus hook is the one that makes it fail. It stays set
    // for the empty configuration further down, which can succeed only if nothing is read.
    setenv("UBUS_STANDIN_FAIL", "uci", 1);
    auto failed = c;
    auto status = ppp::syncPPPAuth(failed);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "could not read saved PPP interface settings");
    config::config none;
    resetCalls();
    EXPECT_TRUE(ppp::syncPPPAuth(none)) << "without PPP exits UCI is not read";
    EXPECT_TRUE(calls().empty());
    unsetenv("UBUS_STANDIN_FAIL");

    // A reply that arrives but holds an array where an object of sections is expected. It gives a
    // different error from a read that failed.
    ktest::ubusReplies(R"({"uci":{"get":{"values":["not","sections"]}}})");
    status = ppp::syncPPPAuth(failed);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "invalid PPP interface settings from UCI");
}

TEST_F(Staging, CredentialsComeBackOnlyFromOwnedL2TPSections) {
    // What UCI answers is scripted: sections another service holds, or that
    // are not L2TP, give nothing back, whatever they hold.
    struct sectionCase {
        const char* network;
        std::string options;  // the section's options besides the credentials
        bool taken;
    };
    // Both protocol names count as L2TP. The marker has to be exactly "1": leaving it out and
    // setting it to "0" are refused alike.
    const sectionCase cases[] = {
        {"own1", R"("proto":"ov_l2tp","ovelix_managed":"1")", true},
        {"own2", R"("proto":"l2tp","ovelix_managed":"1")", true},
        {"foreign", R"("proto":"ov_l2tp")", false},
        {"other", R"("proto":"ov_l2tp","ovelix_managed":"0")", false},
        {"notl2tp", R"("proto":"pptp","ovelix_managed":"1")", false},
    };
    std::vector<config::rule> rules;
    std::string values;
    for (const sectionCase& k : cases) {
        config::rule r = pptpRule(k.network);
        r.Mode = "l2tp";
        rules.push_back(r);
        if (!values.empty()) values += ",";
        // Doubled braces are literal ones for fmt, single pairs are filled in. Each row gives an
        // entry of the form "name":{options,"username":"u-uci",...}, with the same credentials
        // throughout, so only the options decide whether they are taken.
        values += fmt::format(R"("{}":{{{},"username":"u-uci","password":"p-uci","psk":"k-uci"}})",
                              config::networkName(r), k.options);
    }
    config::config c = withExits(rules, {});
    ktest::ubusReplies(R"({"uci":{"get":{"values":{)" + values + "}}}}");
    // Sections that give nothing back are passed over without an error, so the call succeeds for
    // the mixed set.
    ASSERT_TRUE(ppp::syncPPPAuth(c));
    // cases, rules and c.rules() share one order, so one index links a row, its original values
    // and the result.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].network);
        const config::rule& r = c.rules()[i];
        EXPECT_EQ(r.Username, cases[i].taken ? "u-uci" : rules[i].Username);
        EXPECT_EQ(r.Password, cases[i].taken ? "p-uci" : rules[i].Password);
        EXPECT_EQ(r.PSK, cases[i].taken ? "k-uci" : rules[i].PSK);
    }
}

TEST_F(Staging, AFailedProtocolTableReadIsAskedAgainAndASuccessfulOneKept) {
    // This test needs a process in which no protocol read has succeeded yet, since a kept table
    // would answer here despite the failure.
    setenv("UBUS_STANDIN_FAIL", "network.get_proto_handlers", 1);
    EXPECT_TRUE(ppp::netifdProtocols().empty());
    unsetenv("UBUS_STANDIN_FAIL");
    auto table = ppp::netifdProtocols();
    EXPECT_TRUE(table.contains("ov_l2tp"));
    EXPECT_TRUE(table.contains("pptp"));
    std::filesystem::create_directories("/run/netifd-standin");
    // From here a new read could not give the same table: the file lists only static, and the hook
    // makes network calls fail. Equality therefore shows that the first successful answer is
    // reused.
    std::ofstream("/run/netifd-standin/protocols") << "static\n";
    setenv("UBUS_STANDIN_FAIL", "network", 1);
    EXPECT_EQ(ppp::netifdProtocols(), table) << "kept for the life of the process";
    unsetenv("UBUS_STANDIN_FAIL");
}
