// Subscriptions in a sandboxed router against the scripted content server:
// refreshes on demand through the router RPC (rpcd-exec, the package's
// plugin entry) and on schedule by the `subscriptions` process, run by hand
// or as the procd service of the package's init script, with the stand-in
// uci giving the router's time zone and logread reading the system log back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "support/content_hosts.h"
#include "support/sandbox.h"

namespace ovelix::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Names the build tree on the host, and commands run inside the router start programs by this
// path, so the tree has to be visible there under the same name.
const std::string tools = std::string(OVELIX_BINARY_DIR) + "/testbed/";
// Every URL carries it; no reply or log line may.
const std::string secret = "token=s3cr3t-feed";

// Two links of different kinds, each with its node name after the #. The "nodes":2 in the replies,
// the count in the log lines and the node totals in the tests all rest on there being two.
const std::string twoLinks = "socks5://u:p@192.0.2.1:1080#first\ntrojan://pw@proxy.example.com:8443#second\n";

std::int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// HHMM of a moment in a zone that many hours east of UTC (without summer time).
std::string clockMinute(std::int64_t unix, int hoursEast = 0) {
    // The remainder of a negative number is negative, so a day is added and the remainder taken
    // again. Eight hours east, 20:05 UTC gives 72300 + 28800 = 101100, less 86400 is 14700; that
    // is 4 hours and 300 seconds, hence 0405 from the next line.
    const std::int64_t day = ((unix + hoursEast * 3600) % 86400 + 86400) % 86400;
    return fmt::format("{:02}{:02}", day / 3600, day % 3600 / 60);
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The path must not bring a query of its own: the secret is appended after a ?, and requestsFor()
// finds a request by path plus ?. autoRefresh stays off for tests that refresh by RPC; the
// scheduler tests pass true and an HHMM time.
json subscription(const std::string& id, const std::string& path, bool autoRefresh = false,
                  const std::string& at = "0405") {
    return {{"id", id},
            {"name", "feed " + id},
            {"url", content::url(path) + "?" + secret},
            {"auto", autoRefresh},
            {"update_time", at}};
}

// A stopped, disabled router whose one access rule uses a manual proxy node,
// so that a save runs the proxy core's check (counted) and a plain write does
// not.
json configuration(const json& subscriptions) {
    // manual1 stands first among the nodes, so in a stored file index 0 is this node and the first
    // fetched one is index 1; after one refresh of two links the size is 3.
    return {{"lan", "br-lan"},
            {"lan_zone", "lan"},
            {"disabled", true},
            {"rules", json::array({{{"source", "192.0.2.50"}, {"mode", "node"}, {"node", "manual1"}}})},
            {"nodes", json::array({{{"id", "manual1"},
                                    {"name", "by hand"},
                                    {"mode", "socks"},
                                    {"server", "192.0.2.200"},
                                    {"port", 1080}}})},
            {"subscriptions", subscriptions}};
}

// A test first scripts the content server with routes() and writes the configuration with
// configure(), then either calls refresh() or runs the scheduler between startScheduler() and
// stopScheduler(). What happened is read back from the router: the stored configuration, the
// server's request log, the count of core checks and the system log. A new fixture, and with it a
// new router, is made for each test, so these start afresh.
class Subscriptions : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(router.ok()) << router.openError();
        auto hosts = router.run(content::startScript(), 60s);
        ASSERT_EQ(hosts.status, 0) << hosts.err;
    }
    void TearDown() override { router.run(content::stopScript()); }

    // A failed assertion ends this helper, not the calling test, which goes on with the former
    // script. A second call replaces all routes.
    void routes(const json& r) { ASSERT_TRUE(router.writeFile(content::script, json{{"routes", r}}.dump())); }
    void configure(const json& c) { ASSERT_TRUE(router.writeFile("/etc/ovelix.json", c.dump(2), 0600)); }
    std::string stored() { return router.readFile("/etc/ovelix.json").value_or(""); }
    json storedJSON() { return json::parse(stored()); }

    // refresh_subscription as rpcd runs it; the reply line.
    std::string refresh(const std::string& id, const std::string& environment = "") {
        // The environment text is put before the command unquoted, so it has to be valid shell
        // assignments such as http_proxy=URL; they hold for this one call. An empty id asks for
        // all subscriptions. A refresh that fails still exits 0 and tells its error in the reply,
        // hence the status expectation in a helper that the failure tests use too.
        auto r = router.run(environment + " SINGBOX_STANDIN_CHECK_COUNT=/run/checks rpcd-exec call ovelix refresh_subscription " +
                                shellQuote(json{{"id", id}}.dump()),
                            90s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find(secret), std::string::npos) << "the URL leaked: " << r.out;
        return r.out;
    }
    int checks() {
        auto text = router.readFile("/run/checks").value_or("");
        return int(std::count(text.begin(), text.end(), '\n'));
    }
    std::vector<json> requests() {
        std::vector<json> out;
        std::istringstream in(router.readFile(content::requestLog).value_or(""));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(json::parse(line));
        return out;
    }
    int requestsFor(const std::string& path) {
        int n = 0;
        for (const auto& r : requests())
            if (r["path"].get<std::string>().starts_with(path + "?")) ++n;
        return n;
    }
    // The scheduler's lines of the system log, as logread shows them, each
    // from its tag on.
    std::vector<std::string> logLines() {
        // On-demand refreshes write under the same tag, so their lines come back here too. 22 is
        // the length of the tag with its colon and blank; cutting there drops what logread puts
        // before it and lets tests compare whole messages.
        std::vector<std::string> out;
        std::istringstream in(router.run("logread -e ovelix-subscriptions:").out);
        for (std::string line; std::getline(in, line);) {
            auto at = line.find("ovelix-subscriptions: ");
            if (at != std::string::npos) out.push_back(line.substr(at + 22));
        }
        return out;
    }

    // `ovelix subscriptions` in the background with cycles of 200 ms; uci's
    // calls are logged, one zone lookup per cycle.
    void startScheduler(const std::string& cycle = "200") {
        // The outer command returns at once because it is in the background with its streams on
        // /dev/null. The inner shell stays: it notes the scheduler's PID, waits, and writes the
        // exit status for stopScheduler(). The single quotes leave $! and $? to that inner shell.
        // Since the start returns early, the poll for the PID file has to come before anything
        // that uses it.
        auto r = router.run("setsid sh -c 'OVELIX_PERIODS=subscriptions=" + cycle +
                            " UCI_STANDIN_LOG=/run/uci.log ovelix subscriptions >/run/sched.out 2>&1 & "
                            "echo $! >/run/sched.pid; wait $!; echo $? >/run/sched.status' "
                            "</dev/null >/dev/null 2>&1 &");
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(pollRouter(router, "[ -s /run/sched.pid ]"));
    }
    // grep prints nothing while the log file does not exist, and stoi would throw on an empty
    // text; the leading 0 turns that into 0 and leaves 3 as 03, still 3.
    int cycles() { return std::stoi("0" + trimmed(router.run("grep -c zonename /run/uci.log 2>/dev/null").out)); }
    // Waits until `n` more cycles have begun after this call.
    void waitCycles(int n) {
        // A lookup marks a cycle's beginning, so after n new ones at least n - 1 whole cycles have
        // passed. Expectations that something was not fetched, or not fetched twice, need those
        // chances to fail.
        const int until = cycles() + n;
        ASSERT_TRUE(pollRouter(router, "[ \"$(grep -c zonename /run/uci.log 2>/dev/null)\" -ge " +
                                           std::to_string(until) + " ]",
                               30s))
            << router.readFile("/run/sched.out").value_or("");
    }
    // SIGTERM; the exit status.
    std::string stopScheduler() {
        EXPECT_EQ(router.run("kill -TERM $(cat /run/sched.pid)").status, 0);
        EXPECT_TRUE(pollRouter(router, "[ -s /run/sched.status ]", 30s));
        return trimmed(router.readFile("/run/sched.status").value_or(""));
    }
    // The timezone option says eight hours east whatever zone is passed. With "UTC" the two
    // options disagree, so the tests that set it find their update_time due only if zonename is
    // the one used.
    void setZone(const std::string& zone) {
        ASSERT_TRUE(router.writeFile("/etc/config/system",
                                     "config system\n\toption hostname 'OpenWrt'\n\toption zonename '" + zone +
                                         "'\n\toption timezone 'CST-8'\n"));
    }

    sandbox router;
};

TEST_F(Subscriptions, ARefreshStoresTheNodesSendsTheUserAgentAndLogsOneLine) {
    routes({{"/feed", {{"body", twoLinks}}}});
    configure(configuration(json::array({subscription("sub1", "/feed")})));

    const auto before = std::chrono::system_clock::now();
    EXPECT_EQ(refresh("sub1"), R"({"items":[{"id":"sub1","nodes":2,"ok":true}]})" "\n");
    auto c = storedJSON();
    ASSERT_EQ(c["nodes"].size(), 3u);
    EXPECT_EQ(c["nodes"][0]["id"], "manual1");
    EXPECT_EQ(c["nodes"][1]["name"], "first");
    EXPECT_EQ(c["nodes"][1]["subscription"], "sub1");
    EXPECT_EQ(c["nodes"][1]["mode"], "sbp");
    EXPECT_EQ(c["nodes"][2]["name"], "second");
    const std::int64_t updated = c["subscriptions"][0]["updated"];
    EXPECT_GE(updated, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count() - 1);
    EXPECT_EQ(router.run("ovelix validate /etc/ovelix.json").out, "configuration valid\n");
    EXPECT_EQ(checks(), 1) << "new nodes are saved through the pipeline";

    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "GET");
    EXPECT_EQ(seen[0]["headers"]["user-agent"], "Ovelix/0.10.1");
    EXPECT_EQ(logLines(), std::vector<std::string>{"订阅 sub1 更新成功，2 个节点"});

    // The same nodes again: only the refresh time is written, no check, no save.
    ASSERT_TRUE(pollRouter(router, "[ $(date +%s) -gt " + std::to_string(updated) + " ]", 3s));
    // The wait above lets the clock pass the stored second; without it the new time could equal
    // the old one and the greater-than below would fail.
    EXPECT_EQ(refresh("sub1"), R"({"items":[{"id":"sub1","nodes":2,"ok":true}]})" "\n");
    auto again = storedJSON();
    EXPECT_GT(again["subscriptions"][0]["updated"].get<std::int64_t>(), updated);
    // Putting the old time back makes the rest comparable as a whole: node ids, names and order
    // must have stayed the same.
    again["subscriptions"][0]["updated"] = updated;
    EXPECT_EQ(again, c);
    EXPECT_EQ(checks(), 1);
    EXPECT_EQ(router.run("ovelix validate /etc/ovelix.json").out, "configuration valid\n");

    // Through the proxy the environment names.
    EXPECT_EQ(refresh("sub1", "http_proxy=" + content::proxyURL),
              R"({"items":[{"id":"sub1","nodes":2,"ok":true}]})" "\n");
    auto proxied = router.readFile(content::proxyLog).value_or("");
    EXPECT_NE(proxied.find("/feed?"), std::string::npos) << proxied;
}

TEST_F(Subscriptions, AFailedRefreshStoresNothingAndSaysWhy) {
    const std::size_t cap = 2097152;
    routes({{"/missing", {{"status", 404}}},
            {"/huge", {{"size", cap + 1}}},
            {"/cut", {{"body", twoLinks}, {"cut_after", 10}}},
            {"/none", {{"body", "nothing here\n"}}},
            {"/many", {{"body", [] {
                            std::string out;
                            // 257 links, one above the limit of 256, on ports 2000 to 2256 so that
                            // no two are the same and merging equal links could not bring the
                            // count down.
                            for (int i = 0; i < 257; ++i) out += "socks5://192.0.2.9:" + std::to_string(2000 + i) + "\n";
                            return out;
                        }()}}}});
    json subs = json::array();
    struct tc {
        std::string path;
        std::string error;
    } cases[] = {
        {"/missing", "subscription HTTP status 404"},
        {"/huge", "subscription response unreadable or too large"},
        {"/cut", "subscription response unreadable or too large"},
        {"/none", "subscription has no supported nodes or exceeds 256 nodes"},
        {"/many", "subscription contains more than 256 supported nodes"},
        {"closed", "subscription fetch failed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Ids follow the order of cases, s0 to s5; the loop below counts again from 0 and must
        // walk the same order to pair each id with its error.
        json s = subscription("s" + std::to_string(n++), c.path);
        if (c.path == "closed") s["url"] = "http://203.0.113.80:9/feed?" + secret;  // nothing listens there
        subs.push_back(s);
    }
    configure(configuration(subs));
    const std::string before = stored();

    n = 0;
    std::vector<std::string> lines;
    for (const auto& c : cases) {
        const std::string id = "s" + std::to_string(n++);
        const json item = {{"id", id}, {"ok", false}, {"nodes", 0}, {"error", c.error}};
        // dump() writes object keys in alphabetical order, error, id, nodes, ok, so the order of
        // the pairs in item does not matter to the text comparison.
        const json reply = {{"items", json::array({item})}};
        EXPECT_EQ(refresh(id), reply.dump() + "\n") << c.path;
        lines.push_back("订阅 " + id + " 更新失败: " + c.error);
    }
    EXPECT_EQ(stored(), before) << "the file is byte for byte as it was";
    EXPECT_EQ(logLines(), lines);
    // An unknown id gets a top-level error instead of an items list.
    EXPECT_EQ(refresh("nope"), R"({"error":"subscription not found"})" "\n");
}

TEST_F(Subscriptions, ARefreshOfAllGoesOnPastAFailureAndReadsTheFileAgainAfterEachSuccess) {
    // A body of exactly 2 MiB: base64 of a link list, padded with blanks.
    std::string exact = base64::encode(twoLinks);
    // The size sits on the limit: 2097152 bytes are still accepted, while /huge in the test above
    // fails with one byte more. The blanks after the encoded text must not spoil the decoding.
    exact.resize(2097152, ' ');
    routes({{"/one", {{"body", twoLinks}}},
            {"/broken", {{"status", 500}}},
            {"/two", {{"body", exact}}}});
    configure(configuration(
        json::array({subscription("one", "/one"), subscription("broken", "/broken"), subscription("two", "/two")})));

    auto reply = json::parse(refresh(""));
    EXPECT_EQ(reply, json::parse(R"({"items":[{"id":"one","nodes":2,"ok":true},)"
                                 R"({"error":"subscription HTTP status 500","id":"broken","nodes":0,"ok":false},)"
                                 R"({"id":"two","nodes":2,"ok":true}]})"));
    auto c = storedJSON();
    // One manual node plus two from each success. Had the pass kept working on the configuration
    // it read at the start, the save for two would have dropped the nodes of one and left 3.
    ASSERT_EQ(c["nodes"].size(), 5u) << "the second success kept the first one's nodes";
    EXPECT_EQ(c["nodes"][1]["subscription"], "one");
    EXPECT_EQ(c["nodes"][3]["subscription"], "two");
    EXPECT_NE(c["nodes"][1]["id"], c["nodes"][3]["id"]) << "the same link in two subscriptions is two nodes";
    EXPECT_GT(c["subscriptions"][0]["updated"].get<std::int64_t>(), 0);
    EXPECT_EQ(c["subscriptions"][1].value("updated", 0), 0);
    EXPECT_EQ(logLines(), (std::vector<std::string>{"订阅 one 更新成功，2 个节点",
                                                    "订阅 broken 更新失败: subscription HTTP status 500",
                                                    "订阅 two 更新成功，2 个节点"}));
}

TEST_F(Subscriptions, TheSchedulerRefreshesInTheRoutersZoneOnceAndEndsWithStatusZero) {
    setZone("Asia/Shanghai");
    routes({{"/utc", {{"body", twoLinks}}}, {"/shanghai", {{"body", twoLinks}}}});
    // Far enough from the end of a minute that the first cycle falls in it.
    ASSERT_TRUE(pollRouter(router, "s=$(date +%S); [ ${s#0} -lt 45 ]", 20s));
    // Read after the wait, so that both times name the minute in which the first cycle runs.
    // Seconds below 45 leave at least 15 for the start.
    const std::int64_t now = unixNow();
    // The UTC minute comes first: were it due, it would be refreshed first.
    configure(configuration(json::array({subscription("utc", "/utc", true, clockMinute(now)),
                                         subscription("shanghai", "/shanghai", true, clockMinute(now, 8))})));

    startScheduler();
    // Several cycles begin while the time is still due, so a scheduler that ignored its own
    // refresh would ask for /shanghai again.
    waitCycles(3);
    EXPECT_EQ(requestsFor("/shanghai"), 1);
    EXPECT_EQ(requestsFor("/utc"), 0);
    auto c = storedJSON();
    EXPECT_GT(c["subscriptions"][1]["updated"].get<std::int64_t>(), 0);
    EXPECT_EQ(c["subscriptions"][0].value("updated", 0), 0);
    EXPECT_EQ(logLines(), std::vector<std::string>{"订阅 shanghai 更新成功，2 个节点"});
    EXPECT_EQ(stopScheduler(), "0");
    EXPECT_EQ(router.readFile("/run/sched.out").value_or("?"), "");
}

TEST_F(Subscriptions, TheSchedulerSkipsCyclesWhileTheLockIsHeldThenRefreshesSubscriptionsBeforeRuleSets) {
    setZone("UTC");
    routes({{"/feed", {{"body", twoLinks}}}, {"/list", {{"body", "example.com\nfull:ads.example.net\n"}}}});
    ASSERT_TRUE(pollRouter(router, "s=$(date +%S); [ ${s#0} -lt 40 ]", 25s));
    const std::string at = clockMinute(unixNow());
    json c = configuration(json::array({subscription("sub1", "/feed", true, at)}));
    // The rule set comes first in the file; the subscription still goes first.
    c["rule_sets"] = json::array({{{"id", "ads"},
                                   {"name", "Ads"},
                                   {"format", "text"},
                                   {"content", "old.example\n"},
                                   {"url", content::url("/list") + "?" + secret},
                                   {"auto", true},
                                   {"update_time", at}}});
    configure(c);

    // Takes the configuration lock in a process of its own. The scheduler must not start before
    // the holder has printed locked, or its first cycle could get the lock and refresh.
    ASSERT_EQ(router.run("setsid " + tools + "lock-holder config </dev/null >/run/holder.out 2>&1 & "
                                              "echo $! >/run/holder.pid")
                  .status,
              0);
    ASSERT_TRUE(pollRouter(router, "grep -q locked /run/holder.out"));
    startScheduler();
    // Cycles are still counted while the lock is held, because the zone lookup happens without it;
    // otherwise this wait would time out.
    waitCycles(3);
    EXPECT_EQ(requestsFor("/feed"), 0) << "no pass ran while the lock was held";
    ASSERT_EQ(router.run("kill -TERM $(cat /run/holder.pid)").status, 0);
    EXPECT_TRUE(pollRouter(router, "grep -q '\"/feed?' " + content::requestLog, 15s));
    EXPECT_TRUE(pollRouter(router, "grep -q '\"/list?' " + content::requestLog, 15s));
    waitCycles(2);
    EXPECT_EQ(requestsFor("/feed"), 1);
    EXPECT_EQ(requestsFor("/list"), 1);
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0]["path"].get<std::string>().starts_with("/feed?")) << "subscriptions first";
    EXPECT_EQ(logLines(), (std::vector<std::string>{"订阅 sub1 更新成功，2 个节点", "规则集 ads 更新成功，1 份规则集"}));
    EXPECT_EQ(storedJSON()["rule_sets"][0]["content"], "example.com\nfull:ads.example.net\n");
    EXPECT_EQ(stopScheduler(), "0");
}

TEST_F(Subscriptions, AStopDuringARefreshLetsThePassFinish) {
    setZone("UTC");
    // The delayed answer holds the refresh open, so that the signal, sent once the request is in
    // the log, arrives while the fetch is under way.
    routes({{"/slow", {{"body", twoLinks}, {"delay", 2}}}});
    ASSERT_TRUE(pollRouter(router, "s=$(date +%S); [ ${s#0} -lt 40 ]", 25s));
    const std::string at = clockMinute(unixNow());
    configure(configuration(json::array({subscription("sub1", "/slow", true, at)})));

    startScheduler();
    ASSERT_TRUE(pollRouter(router, "grep -q '\"/slow?' " + content::requestLog, 15s));
    EXPECT_EQ(stopScheduler(), "0");
    EXPECT_EQ(storedJSON()["nodes"].size(), 3u) << "the refresh under way was saved";
    EXPECT_EQ(logLines(), std::vector<std::string>{"订阅 sub1 更新成功，2 个节点"});
}

// The two long-lived roles as the router runs them: procd services of their
// own, so that what looks the controller up through procd finds only it; an
// upgrade of the executable ends the scheduler after its cycle and procd
// starts the new one.
TEST(SubscriptionsService, RunsBesideTheControllerAsAServiceOfItsOwnAndMakesWayForAnUpgrade) {
    sandbox router;
    ASSERT_TRUE(router.ok()) << router.openError();
    const std::string control = tools + "service-control";
    auto eventually = [&](const std::string& condition, std::chrono::milliseconds limit = 30s) {
        return pollRouter(router, condition, limit);
    };
    ASSERT_EQ(router.run("ip link add br-lan type bridge && ip addr add 198.51.100.1/24 dev br-lan && "
                         "ip link set br-lan up").status,
              0);
    ASSERT_TRUE(router.writeFile(
        "/etc/ovelix.json", R"({"lan":"br-lan","rules":[{"source":"198.51.100.10","mode":"direct"}]})", 0600));
    // Shortens procd's pause before it starts an ended service again, which the upgrade below
    // waits for.
    ASSERT_TRUE(router.writeFile("/var/run/procd-standin/settings.json", R"({"respawn_timeout_ms": 50})"));

    auto started = router.run(control + " start", 60s);
    ASSERT_EQ(started.status, 0) << started.err << router.run("logread").out;
    const std::string controller = trimmed(router.run(control + " pid").out);
    ASSERT_NE(controller, "0");
    auto scheduler = router.run("/etc/init.d/ovelix-subscriptions start");
    ASSERT_EQ(scheduler.status, 0) << scheduler.err;

    // The reply is keyed by service name, then instances. Empty output is read as {}, which gives
    // null with size 0 and so a failed count rather than a parse error.
    auto instances = [&](const std::string& service) {
        auto r = router.run("ubus call service list " + shellQuote(json{{"name", service}}.dump()));
        return json::parse(r.out.empty() ? "{}" : r.out)[service]["instances"];
    };
    ASSERT_TRUE(eventually("ubus call service list '{\"name\":\"ovelix-subscriptions\"}' | grep -q '\"pid\"'"));
    auto schedulers = instances("ovelix-subscriptions");
    ASSERT_EQ(schedulers.size(), 1u);
    const auto first = schedulers.begin().value();
    EXPECT_EQ(first["command"], json::array({"/usr/bin/ovelix", "subscriptions"}));
    // procd sends SIGKILL to a service that has not ended this many seconds after SIGTERM, so the
    // time has to cover a pass under way.
    EXPECT_EQ(first["term_timeout"], 180);
    const std::string schedulerPID = std::to_string(first["pid"].get<int>());
    EXPECT_EQ(instances("ovelix").size(), 1u) << "the controller's service has the controller alone";
    EXPECT_EQ(trimmed(router.run(control + " pid").out), controller);
    EXPECT_EQ(trimmed(router.run(control + " matches").out), "true");

    // An upgrade installs a new file: the scheduler ends after its cycle
    // (status 0) and procd starts the new program; the controller stays.
    ASSERT_EQ(router.run("cp /usr/bin/ovelix /usr/bin/.ovelix-new && mv /usr/bin/.ovelix-new /usr/bin/ovelix").status,
              0);
    // The greps narrow down to one line of the event log. The comma after the PID keeps 12 from
    // matching 123.
    const std::string exited = "grep '\"service\": \"ovelix-subscriptions\"' /var/run/procd-standin/events.jsonl | "
                               "grep '\"event\": \"exit\"' | grep -q '\"pid\": " + schedulerPID + ",'";
    ASSERT_TRUE(eventually(exited, 30s)) << router.run("cat /var/run/procd-standin/events.jsonl").out;
    EXPECT_EQ(router.run("grep '\"pid\": " + schedulerPID + ",' /var/run/procd-standin/events.jsonl | "
                         "grep '\"event\": \"exit\"' | grep -c '\"code\": 0'").out,
              "1\n");
    // Between the exit and the respawn the service has no pid, so the reply is polled again before
    // it is read.
    ASSERT_TRUE(eventually("ubus call service list '{\"name\":\"ovelix-subscriptions\"}' | grep -q '\"pid\"'"));
    const int respawned = instances("ovelix-subscriptions").begin().value()["pid"];
    EXPECT_NE(std::to_string(respawned), schedulerPID);
    // Linux adds (deleted) to this link when the running file has been replaced, so the plain path
    // shows that the process runs the new file.
    EXPECT_EQ(router.run("readlink /proc/" + std::to_string(respawned) + "/exe").out, "/usr/bin/ovelix\n")
        << "the new one runs the installed file";
    EXPECT_EQ(trimmed(router.run(control + " pid").out), controller);

    // Its stop is a SIGTERM it answers with status 0.
    ASSERT_EQ(router.run("/etc/init.d/ovelix-subscriptions stop").status, 0);
    // The exit may be recorded after the stop command returns, hence the poll. It looks for the
    // second scheduler's PID, since the first one's exit is in the log already.
    EXPECT_TRUE(eventually("grep '\"pid\": " + std::to_string(respawned) +
                           ",' /var/run/procd-standin/events.jsonl | grep '\"event\": \"exit\"' | grep -q '\"code\": 0'"));
    auto stopped = router.run(control + " stop 40000", 60s);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
}

}  // namespace
}  // namespace ovelix::test
