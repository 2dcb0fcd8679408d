// Nested bindings over tables of configurations: which tunnel holds a server
// account, what staging starts, carries over and refuses, and what a binding
// installs and removes in the kernel (policy rules, tables, the L2TP nested
// dial table). netifd is the stand-in model.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "config/mark_plan.h"
#include "ppp/nested_access.h"
#include "ppp/ppp_status.h"
#include "runtime/process_registry.h"
#include "system/ppp_dial/fixture.h"

using namespace ovelix;

namespace {

config::node pppNode(const std::string& id, const std::string& mode, const std::string& network,
                     const std::string& peer) {
    config::node n;
    n.ID = id;
    n.Mode = mode;
    n.Network = network;
    n.Server = peer;
    n.Peer = peer;
    n.Username = "u-" + id;
    n.Password = "p";
    if (mode == "l2tp") n.LocalPort = 31705;
    return n;
}

config::rule viaNode(const std::string& source, const std::string& node, const std::string& pre) {
    config::rule r;
    r.Source = source;
    r.Mode = "node";
    r.Node = node;
    r.PreNode = pre;
    return r;
}

// Two outers, an L2TP inner ("inl") and a PPTP inner ("inp"), both through "out".
config::config nestedConfig() {
    config::config c;
    c.LAN = "br-lan";
    c.Nodes = {pppNode("out", "pptp", "outer", "198.51.100.7"), pppNode("out2", "pptp", "outer2", "198.51.100.8"),
               pppNode("l2", "l2tp", "inl", "203.0.113.9"), pppNode("p", "pptp", "inp", "203.0.113.10")};
    c.Rules = {viaNode("192.0.2.10", "l2", "out"), viaNode("192.0.2.11", "p", "out")};
    return c;
}

config::node& nodeOf(config::config& c, const std::string& id) {
    for (auto& n : c.Nodes)
        if (n.ID == id) return n;
    throw std::logic_error(id);
}

void standInWorker();

class NestedAccess : public dtest::dialRouter {
protected:
    void TearDown() override {
        ppp::setNestedTimings({});
        dtest::dialRouter::TearDown();
    }
    static std::string ipRules() { return ktest::sh("ip -4 rule show"); }
    static std::string tables() { return ktest::sh("nft list tables"); }
    static bool nothingInstalled() {
        auto rules = ipRules();
        return rules.find("lookup 49") == std::string::npos && rules.find("lookup 50") == std::string::npos &&
               tables().find("ov_nested") == std::string::npos;
    }
    static void closeAll(ppp::nestedTable& t) {
        for (auto& [name, b] : t) EXPECT_TRUE(b->close()) << name;
        t.clear();
    }
    // The configuration's PPTP inner alone, committed and staged, its worker
    // the stand-in.
    static void stagePPTPInnerAlone(config::config& c, ppp::nestedTable& staged) {
        standInWorker();
        c.Rules->erase(c.Rules->begin());
        commitExits(c);
        auto started = ppp::stageNestedAccess({}, c);
        ASSERT_TRUE(started) << started.error().text();
        staged = std::move(*started);
    }
};

}  // namespace

TEST_F(NestedAccess, AccountInUseNamesAnotherL2TPTunnelUpOrPendingOnTheSameServerAccount) {
    struct row {
        const char* what;
        std::string mode, peer, user;
        nlohmann::json state;
        std::string want;
    } rows[] = {
        {"same account up", "l2tp", "203.0.113.9", "u-l2", {{"up", true}}, "other"},
        {"same account pending", "l2tp", "203.0.113.9", "u-l2", {{"up", false}, {"pending", true}}, "other"},
        {"same account down", "l2tp", "203.0.113.9", "u-l2", {{"up", false}, {"pending", false}}, ""},
        {"other user", "l2tp", "203.0.113.9", "someone", {{"up", true}}, ""},
        {"other server", "l2tp", "203.0.113.99", "u-l2", {{"up", true}}, ""},
        {"PPTP on the same account", "pptp", "203.0.113.9", "u-l2", {{"up", true}}, ""},
    };
    for (const auto& r : rows) {
        auto c = nestedConfig();
        auto other = pppNode("o", r.mode, "other", r.peer);
        other.Username = r.user;
        if (r.mode == "l2tp") other.LocalPort = 31706;
        c.Nodes.push_back(other);
        commitExits(c);
        setInterfaceState("other", r.state);
        // The inner itself up is never its own holder.
        setInterfaceState("inl", {{"up", true}});
        EXPECT_EQ(ppp::accountInUse(c, config::nodeRule(nodeOf(c, "l2"))), r.want) << r.what;
    }
}

TEST_F(NestedAccess, StagingStartsEachInnerWithItsMarkTableAndPreferenceAndCloseRemovesThem) {
    auto c = nestedConfig();
    commitExits(c);
    auto staged = ppp::stageNestedAccess({}, c);
    ASSERT_TRUE(staged) << staged.error().text();
    ASSERT_EQ(staged->size(), 2u);

    auto& l2 = *staged->at("inl");
    EXPECT_EQ(l2.pptpMark, 0u);
    EXPECT_EQ(l2.route.mark, "0x538004ff");  // slot 4 of local port 31705
    EXPECT_EQ(l2.route.table, "49004");
    EXPECT_EQ(l2.route.pref, "14004");
    EXPECT_EQ(l2.route.network, "outer");
    auto& p = *staged->at("inp");
    const int slot = config::nestedPPTPSlot("inp", 0);
    EXPECT_EQ(p.pptpMark, config::nestedPPTPMark(slot));
    EXPECT_EQ(p.route.table, std::to_string(50000 + slot));
    EXPECT_EQ(p.route.pref, std::to_string(14600 + slot));
    EXPECT_FALSE(p.stopPPTP);  // no worker before the first refresh

    auto rules = ipRules();
    EXPECT_NE(rules.find("14004:\tfrom all fwmark 0x538004ff lookup 49004"), std::string::npos) << rules;
    EXPECT_NE(rules.find(fmt::format("{}:\tfrom all fwmark 0x{:x} lookup {}", 14600 + slot, p.pptpMark, 50000 + slot)),
              std::string::npos)
        << rules;
    auto dial = ktest::sh("nft list table inet ov_nested_31705");
    EXPECT_NE(dial.find("chain dial {\n\t\ttype route hook output priority -169; policy accept;"), std::string::npos)
        << dial;
    EXPECT_NE(dial.find("ip daddr 203.0.113.9 udp sport 31705 counter packets 0 bytes 0 meta mark set 0x538004ff"),
              std::string::npos)
        << dial;

    closeAll(*staged);
    EXPECT_TRUE(nothingInstalled()) << ipRules() << tables();
}

TEST_F(NestedAccess, StagingCarriesBindingsWithAnUnchangedDialPathAndRefusesAChangedOne) {
    auto c = nestedConfig();
    commitExits(c);
    auto first = ppp::stageNestedAccess({}, c);
    ASSERT_TRUE(first) << first.error().text();

    struct row {
        const char* what;
        std::function<void(config::config&)> change;
        std::string error;  // empty: both carried, taking over the new records
    } rows[] = {
        {"nothing changed", [](config::config&) {}, ""},
        {"PPTP inner's outer changed", [](config::config& n) { (*n.Rules)[1].PreNode = "out2"; }, ""},
        {"PPTP inner's password changed", [](config::config& n) { nodeOf(n, "p").Password = "new"; }, ""},
        {"L2TP inner's user changed", [](config::config& n) { nodeOf(n, "l2").Username = "someone"; }, ""},
        {"outer's password changed", [](config::config& n) { nodeOf(n, "out").Password = "other"; }, ""},
        {"L2TP inner's outer changed", [](config::config& n) { (*n.Rules)[0].PreNode = "out2"; },
         "请先移除 inl 的隧道嵌套规则，再更换其拨号路径"},
        {"L2TP inner's port changed", [](config::config& n) { nodeOf(n, "l2").LocalPort = 31707; },
         "请先移除 inl 的隧道嵌套规则，再更换其拨号路径"},
        {"PPTP inner's peer changed", [](config::config& n) { nodeOf(n, "p").Peer = "203.0.113.11"; },
         "请先移除 inp 的隧道嵌套规则，再更换其拨号路径"},
    };
    for (const auto& r : rows) {
        auto next = c;
        r.change(next);
        auto staged = ppp::stageNestedAccess(*first, next);
        if (r.error.empty()) {
            ASSERT_TRUE(staged) << r.what << ": " << staged.error().text();
            EXPECT_EQ(*staged, *first) << r.what;  // the very same bindings
            // Once the configuration is in force they hold its records.
            const auto wanted = config::nestedBindings(next);
            for (auto& [name, b] : *staged) {
                b->takeOver(wanted.at(name));
                EXPECT_EQ(b->config.inner, wanted.at(name).inner) << r.what << " " << name;
                EXPECT_EQ(b->config.outer, wanted.at(name).outer) << r.what << " " << name;
                EXPECT_EQ(b->route.network, config::networkName(wanted.at(name).outer)) << r.what << " " << name;
            }
            for (auto& [name, b] : *staged) b->takeOver(config::nestedBindings(c).at(name));
        } else {
            ASSERT_FALSE(staged) << r.what;
            EXPECT_EQ(staged.error().text(), r.error) << r.what;
        }
    }
    // A binding new to the table is started next to the carried one, and
    // closed again when a later one is refused.
    auto next = c;
    nodeOf(next, "l2").LocalPort = 31707;
    next.Nodes.push_back(pppNode("a", "pptp", "ina", "203.0.113.20"));
    next.Rules->push_back(viaNode("192.0.2.12", "a", "out"));
    auto before = ipRules();
    auto refused = ppp::stageNestedAccess(*first, next);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "请先移除 inl 的隧道嵌套规则，再更换其拨号路径");
    EXPECT_EQ(ipRules(), before);

    // A disabled configuration stages no binding.
    auto disabled = c;
    disabled.Disabled = true;
    auto none = ppp::stageNestedAccess(*first, disabled);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    closeAll(*first);
    EXPECT_TRUE(nothingInstalled());
}

TEST_F(NestedAccess, StartRefusesAnInnerThatIsUpOrLacksItsPeerOrPortAndLeavesNothing) {
    struct row {
        const char* what;
        std::function<void(config::config&)> change;
        std::string upInterface;
        std::string error;
    } rows[] = {
        {"L2TP inner up", [](config::config&) {}, "inl", "内层连接 inl 仍在线或正在拨号，请先断开"},
        {"PPTP inner up (after the L2TP one started)", [](config::config&) {}, "inp",
         "内层连接 inp 仍在线或正在拨号，请先断开"},
        {"peer is a name", [](config::config& n) { nodeOf(n, "p").Peer = "vpn.example"; }, "",
         "内层连接 inp 缺少 IPv4 对端地址，请重新保存该连接"},
        {"peer is IPv6", [](config::config& n) { nodeOf(n, "p").Peer = "2001:db8::9"; }, "",
         "内层连接 inp 缺少 IPv4 对端地址，请重新保存该连接"},
        {"no local port", [](config::config& n) { nodeOf(n, "l2").LocalPort = 0; }, "",
         "内层连接 inl 缺少拨号端口，请重新保存该连接"},
        {"IPsec port range", [](config::config& n) { nodeOf(n, "l2").LocalPort = 32213; }, "",
         "内层连接 inl 缺少拨号端口，请重新保存该连接"},
    };
    for (const auto& r : rows) {
        auto c = nestedConfig();
        r.change(c);
        commitExits(c);
        if (!r.upInterface.empty()) setInterfaceState(r.upInterface, {{"up", true}});
        auto staged = ppp::stageNestedAccess({}, c);
        ASSERT_FALSE(staged) << r.what;
        EXPECT_EQ(staged.error().text(), r.error) << r.what;
        EXPECT_TRUE(nothingInstalled()) << r.what << "\n" << ipRules() << tables();
    }
}

TEST_F(NestedAccess, PPTPInnersWhoseNamesShareASlotTakeNeighbouringSlotsAndAllTakenIsAnError) {
    // Two names with the same low nine bits of their hash.
    std::string a = "ina", b;
    for (int i = 0; b.empty(); ++i) {
        std::string n = fmt::format("n{}", i);
        if ((fnv1a32(n) & 511u) == (fnv1a32(a) & 511u) && n != a) b = n;
    }
    auto c = nestedConfig();
    c.Rules = std::vector<config::rule>{};
    c.Nodes.push_back(pppNode("a", "pptp", a, "203.0.113.20"));
    c.Nodes.push_back(pppNode("b", "pptp", b, "203.0.113.21"));
    c.Rules = {viaNode("192.0.2.12", "a", "out"), viaNode("192.0.2.13", "b", "out")};
    commitExits(c);
    auto staged = ppp::stageNestedAccess({}, c);
    ASSERT_TRUE(staged) << staged.error().text();
    const int first = config::nestedPPTPSlot(a, 0);
    // The map stages by name: the smaller name gets the hashed slot.
    const std::string& early = a < b ? a : b;
    const std::string& late = a < b ? b : a;
    EXPECT_EQ(staged->at(early)->pptpMark, config::nestedPPTPMark(first));
    EXPECT_EQ(staged->at(late)->pptpMark, config::nestedPPTPMark((first + 1) % 512));
    closeAll(*staged);

    // Every preference of the PPTP slots held by another rule.
    std::string batch;
    for (int s = 0; s < 512; ++s) batch += fmt::format("rule add pref {} lookup main\n", 14600 + s);
    ASSERT_TRUE(system::command(batch, "ip", {"-batch", "-"}));
    auto full = ppp::stageNestedAccess({}, c);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().text(), "没有可用的内层 PPTP 路由表");
    EXPECT_EQ(tables().find("ov_nested"), std::string::npos);
}

namespace {

const std::string workerRecord = "/run/nested-worker";

// A stand-in worker: keeps its request and arguments, runs until SIGTERM.
void standInWorker() {
    std::filesystem::remove_all(workerRecord);
    std::filesystem::create_directories(workerRecord);
    std::ofstream(workerRecord + "/worker", std::ios::trunc)
        << "#!/bin/sh\ncd " << workerRecord << "\necho \"$@\" > args.$$\ncat > part.$$ && mv part.$$ request.$$\n"
        << "trap 'exit 0' TERM\nwhile :; do sleep 0.05; done\n";
    std::filesystem::permissions(workerRecord + "/worker", std::filesystem::perms(0755));
    auto t = ppp::currentNestedTimings();
    t.worker = workerRecord + "/worker";
    ppp::setNestedTimings(t);
}

std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(workerRecord))
        if (e.path().filename().string().starts_with("request.")) out.push_back(ktest::readText(e.path()));
    return out;
}

bool eventually(const std::function<bool()>& ok) {
    for (int i = 0; i < 250; ++i) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ok();
}

}  // namespace

TEST_F(NestedAccess, PPTPInnerGetsAWorkerOnceTheOuterHasADeviceAndANewOuterAddressRestartsIt) {
    auto c = nestedConfig();
    ppp::nestedTable staged;
    stagePPTPInnerAlone(c, staged);
    if (HasFatalFailure()) return;
    auto& b = *staged.at("inp");

    // No outer device: no worker.
    b.refresh(c);
    EXPECT_FALSE(b.stopPPTP);
    EXPECT_EQ(b.outer, "");

    ktest::sh("ip link add pptp-outer type veth peer name outer-peer && ip link set pptp-outer up && "
              "ip link set outer-peer up");
    setInterfaceState("outer", {{"up", true}, {"l3_device", "pptp-outer"}});
    b.refresh(c);
    ASSERT_TRUE(b.stopPPTP);
    ASSERT_TRUE(b.pptpDone);
    EXPECT_TRUE(b.outer.starts_with("pptp-outer")) << b.outer;
    EXPECT_EQ(b.route.device, "pptp-outer");
    EXPECT_TRUE(runtime::registeredProcess("pptp:inp"));
    ASSERT_TRUE(eventually([] { return requests().size() == 1; }));
    auto request = nlohmann::json::parse(requests()[0]);
    EXPECT_EQ(request["Device"], "pptp-outer");
    EXPECT_EQ(request["Mark"], b.pptpMark);
    EXPECT_EQ(request["Inner"]["peer"], "203.0.113.10");
    EXPECT_EQ(request["Inner"]["username"], "u-p");
    EXPECT_EQ(ktest::sh("cat " + workerRecord + "/args.*"), "nested-pptp\n");
    auto routes = ktest::sh("ip route show table " + b.route.table);
    EXPECT_NE(routes.find("default dev pptp-outer"), std::string::npos) << routes;

    // A running worker is left alone.
    auto first = b.pptpDone;
    b.refresh(c);
    EXPECT_EQ(b.pptpDone, first);

    // The outer's address changes: the worker is stopped and, the retry time
    // cleared, started again in the same pass.
    ktest::sh("ip addr add 203.0.113.50/32 dev pptp-outer");
    b.refresh(c);
    EXPECT_TRUE(first->fired());
    ASSERT_TRUE(b.pptpDone);
    EXPECT_NE(b.pptpDone, first);
    EXPECT_NE(b.outer.find("203.0.113.50"), std::string::npos) << b.outer;
    ASSERT_TRUE(eventually([] { return requests().size() == 2; }));

    // A worker that ended is forgotten, and redialled no sooner than the retry time.
    auto second = b.pptpDone;
    auto entry = runtime::registeredProcess("pptp:inp");
    ASSERT_TRUE(entry);
    ASSERT_EQ(::kill(entry->PID, SIGTERM), 0);
    ASSERT_TRUE(second->waitFor(std::chrono::seconds(5)));
    b.refresh(c);
    EXPECT_FALSE(b.stopPPTP);
    EXPECT_EQ(requests().size(), 2u);
    b.retryAt = {};
    b.refresh(c);
    ASSERT_TRUE(b.pptpDone);
    ASSERT_TRUE(eventually([] { return requests().size() == 3; }));

    // Switching the outer stops the worker and forgets the outer.
    auto third = b.pptpDone;
    auto next = c;
    (*next.Rules)[0].PreNode = "out2";
    b.switchPPTPOuter(config::nestedBindings(next).at("inp"));
    EXPECT_TRUE(third->fired());
    EXPECT_FALSE(b.stopPPTP);
    EXPECT_EQ(b.outer, "");
    EXPECT_EQ(b.route.network, "outer2");
    EXPECT_EQ(ktest::sh("ip route show table " + b.route.table).find("default dev"), std::string::npos);

    closeAll(staged);
    EXPECT_TRUE(nothingInstalled());
    EXPECT_FALSE(runtime::registeredProcess("pptp:inp"));
}

TEST_F(NestedAccess, PPTPInnerWhoseCredentialsChangeIsRedialledWithTheNewOnes) {
    auto c = nestedConfig();
    ppp::nestedTable staged;
    stagePPTPInnerAlone(c, staged);
    if (HasFatalFailure()) return;
    auto& b = *staged.at("inp");
    ktest::sh("ip link add pptp-outer type veth peer name outer-peer && ip link set pptp-outer up && "
              "ip link set outer-peer up");
    setInterfaceState("outer", {{"up", true}, {"l3_device", "pptp-outer"}});
    b.refresh(c);
    ASSERT_TRUE(eventually([] { return requests().size() == 1; }));

    struct row {
        const char* what;
        std::function<void(config::node&)> change;
        bool redial;
    } rows[] = {
        {"password", [](config::node& n) { n.Password = "new secret"; }, true},
        {"user name", [](config::node& n) { n.Username = "u-new"; }, true},
        {"encryption", [](config::node& n) { n.Encryption = "require-mppe-128"; }, true},
        {"IPv6 flag", [](config::node& n) { n.IPv6 = true; }, true},
        {"auto flag", [](config::node& n) { n.Auto = !n.Auto; }, false},
    };
    std::size_t started = 1;
    for (const auto& r : rows) {
        auto next = c;
        r.change(nodeOf(next, "p"));
        auto carried = ppp::stageNestedAccess(staged, next);
        ASSERT_TRUE(carried) << r.what << ": " << carried.error().text();
        ASSERT_EQ(carried->at("inp"), staged.at("inp")) << r.what;
        auto worker = b.pptpDone;
        b.takeOver(config::nestedBindings(next).at("inp"));
        EXPECT_EQ(b.config.inner, config::nestedBindings(next).at("inp").inner) << r.what;
        EXPECT_EQ(worker->fired(), r.redial) << r.what;
        // The next pass dials at once with the records taken over.
        b.refresh(next);
        if (r.redial) ++started;
        ASSERT_TRUE(eventually([&] { return requests().size() == started; })) << r.what;
        EXPECT_EQ(requests().size(), started) << r.what;
        c = next;
    }
    bool newest = false;
    for (const auto& text : requests()) {
        auto inner = nlohmann::json::parse(text)["Inner"];
        if (inner["password"] == "new secret" && inner["username"] == "u-new" &&
            inner["encryption"] == "require-mppe-128" && inner["ipv6"] == true)
            newest = true;
    }
    EXPECT_TRUE(newest) << "the last worker dialled with every new record";
    closeAll(staged);
    EXPECT_TRUE(nothingInstalled());
}

TEST_F(NestedAccess, L2TPInnerIsDialledWhenTheOuterIsUpAndTakenDownWhenTheOuterAddressChanges) {
    auto c = nestedConfig();
    c.Rules->pop_back();  // only the L2TP inner
    commitExits(c);
    auto staged = ppp::stageNestedAccess({}, c);
    ASSERT_TRUE(staged) << staged.error().text();
    auto& b = *staged->at("inl");
    ktest::sh("ip link add pptp-outer type veth peer name outer-peer && ip link set pptp-outer up");
    setInterfaceState("outer", {{"up", true}, {"l3_device", "pptp-outer"}});
    auto dialled = [] {
        std::vector<std::string> out;
        for (auto& a : actions())
            if (a.find("inl") != std::string::npos &&
                (a.find(" up") != std::string::npos || a.find(" down") != std::string::npos || a.starts_with("ifup")))
                out.push_back(a);
        return out;
    };

    resetCalls();
    b.refresh(c);
    EXPECT_EQ(b.route.device, "pptp-outer");
    auto calls = dialled();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "ubus call network.interface up {\"interface\":\"inl\"}");

    // Up, and the outer gets a new address: the inner goes down in that pass.
    setInterfaceState("inl", {{"up", true}});
    resetCalls();
    ktest::sh("ip addr add 203.0.113.50/32 dev pptp-outer");
    b.refresh(c);
    calls = dialled();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "ubus call network.interface.inl down");

    // Down again: dialled on the next pass, then not before the retry time.
    setInterfaceState("inl", {{"up", false}, {"pending", false}});
    resetCalls();
    b.refresh(c);
    b.refresh(c);
    EXPECT_EQ(dialled().size(), 1u);
    closeAll(*staged);
    EXPECT_TRUE(nothingInstalled());
}

TEST_F(NestedAccess, SecondL2TPSessionOnTheSameAccountWaitsForTheFirst) {
    auto c = nestedConfig();
    c.Rules->pop_back();
    auto other = pppNode("o", "l2tp", "other", "203.0.113.9");
    other.Username = "u-l2";
    other.LocalPort = 31706;
    c.Nodes.push_back(other);
    commitExits(c);
    setInterfaceState("other", {{"up", true}});
    auto staged = ppp::stageNestedAccess({}, c);
    ASSERT_TRUE(staged) << staged.error().text();
    auto& b = *staged->at("inl");
    ktest::sh("ip link add pptp-outer type veth peer name outer-peer && ip link set pptp-outer up");
    setInterfaceState("outer", {{"up", true}, {"l3_device", "pptp-outer"}});
    resetCalls();
    testing::internal::CaptureStderr();
    b.refresh(c);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("隧道嵌套 inl 等待同一服务器账号的连接 other 释放"), std::string::npos) << log;
    for (auto& a : actions()) EXPECT_EQ(a.find("network.interface up"), std::string::npos) << a;
    closeAll(*staged);
}

TEST_F(NestedAccess, L2TPInnerThatDoesNotStopKeepsItsBlockRouteAndIsClosedLater) {
    auto t = ppp::currentNestedTimings();
    t.closePoll = std::chrono::milliseconds(5);
    ppp::setNestedTimings(t);
    auto c = nestedConfig();
    c.Rules->pop_back();
    commitExits(c);
    auto staged = ppp::stageNestedAccess({}, c);
    ASSERT_TRUE(staged) << staged.error().text();
    auto b = staged->at("inl");
    // netifd refuses the down and keeps reporting it up.
    setInterfaceState("inl", {{"up", true}});
    setenv("UBUS_STANDIN_FAIL", "network.interface.inl.down", 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(b->close());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("隧道嵌套 inl 仍在停止，保留阻断路由"), std::string::npos) << log;
    EXPECT_NE(ipRules().find("lookup 49004"), std::string::npos);
    unsetenv("UBUS_STANDIN_FAIL");
    setInterfaceState("inl", {{"up", false}, {"pending", false}});
    EXPECT_TRUE(b->close());
    EXPECT_TRUE(nothingInstalled());
}
