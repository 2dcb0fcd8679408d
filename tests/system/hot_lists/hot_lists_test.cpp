// Hot list files at the router's own path, checked by the stand-in proxy core
// behind /usr/lib/ovelix/sing-box, all inside a private mount namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "system/command.h"
#include "config/destination_sets.h"
#include "render/rule_sets.h"
#include "runtime/hot_lists.h"
#include "support/private_kernel.h"

using namespace ovelix;
namespace fs = std::filesystem;

namespace {

const std::string dir = "/var/run/ovelix-rule-sets";
// The wrapper script appends one line per invocation here, so the number of lines is the number of
// core calls.
const std::string callLog = "/run/core-calls";
const std::string tmp = "/run/tmp";
// The wrapper copies the document passed as the third argument of "check -c <path>" here before it
// decides to refuse, so the text can still be inspected after the client's own temporary file is
// gone.
const std::string checkCopy = "/run/core-last-check.json";

// A file that cannot be opened yields an empty string, so a missing file and an empty one look the
// same to the caller. The concurrent reader test relies on this to notice a moment without a file.
std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A missing log counts as 0 calls, which is the state SetUp leaves behind.
int coreCalls() {
    std::ifstream in(callLog);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// The suite setup installs the wrapper core once, and SetUp then clears what one test could leave
// for the next: the list directory, the call log and the refusal switch.
class HotLists : public ktest::privateKernel {
protected:
    static void SetUpTestSuite() {
        privateKernel::SetUpTestSuite();
        // A thin wrapper records each call and can refuse, then runs the stand-in core.
        std::ofstream("/run/test-bin/core")
            << "#!/bin/sh\necho \"$*\" >> " << callLog << "\n"
            << "[ \"$1\" = check ] && cp \"$3\" " << checkCopy << "\n"
            << "if [ -n \"$CORE_REFUSE\" ]; then echo \"$CORE_REFUSE\" >&2; exit 1; fi\n"
            << "exec " << OVELIX_TESTBED_DIR << "/sing-box/sing-box \"$@\"\n";
        // The stream above is a temporary, so the script is flushed and closed before its mode
        // changes and before anything tries to run it.
        chmod("/run/test-bin/core", 0755);
        ASSERT_TRUE(ktest::linkStandinCore("/run/test-bin/core"));
        fs::create_directories(tmp);
        // Temporary check documents land in this directory, where tempFiles() looks for leftovers
        // and where the refusal test expects their path.
        setenv("TMPDIR", tmp.c_str(), 1);
    }
    void SetUp() override {
        privateKernel::SetUp();
        // Each test starts without the directory, so creating it is part of what the tests
        // exercise.
        fs::remove_all(dir);
        fs::remove(callLog);
        // Child processes inherit the variable, so a value left set would make the wrapper refuse
        // in later tests of the same process.
        unsetenv("CORE_REFUSE");
    }
};

config::config withLists(std::vector<std::string> direct, std::vector<std::string> block) {
    config::config c;
    c.DirectList = std::move(direct);
    c.BlockList = std::move(block);
    return c;
}

// Collects the base names of leftover staging and check files from both directories. A missing
// directory is skipped, because iterating over it would throw.
std::vector<std::string> tempFiles() {
    std::vector<std::string> out;
    for (const auto& d : {fs::path(dir), fs::path(tmp)}) {
        if (!fs::exists(d)) continue;
        for (const auto& e : fs::directory_iterator(d)) {
            auto name = e.path().filename().string();
            if (name.starts_with(".ovelix-") || name.starts_with("ovelix-list-check-")) out.push_back(name);
        }
    }
    return out;
}

}  // namespace

TEST_F(HotLists, EmptyListsGiveTheFourFixedFiles) {
    auto files = runtime::hotDestinationFiles(config::config{});
    ASSERT_TRUE(files) << files.error().text();
    std::map<std::string, std::string> want;
    for (auto name : {"fixed-direct.json", "dns-fixed-direct.json", "fixed-block.json", "dns-fixed-block.json"}) {
        want[dir + "/" + name] = R"({"rules":[],"version":3})";
    }
    // Comparing the whole map also fails on an unexpected extra path, not just on wrong bytes.
    EXPECT_EQ(*files, want);
}

TEST_F(HotLists, RuleSetFilesAndInvalidIdentifiers) {
    config::config c = withLists({"example.com"}, {});
    config::destinationSet set;
    set.ID = "work";
    set.Name = "work";
    set.Content = "example.org\n192.0.2.0/24";
    c.RuleSets.push_back(set);
    auto files = runtime::hotDestinationFiles(c);
    ASSERT_TRUE(files) << files.error().text();
    // Four fixed files plus dest-work.json and destdns-work.json for the one set make six.
    EXPECT_EQ(files->size(), 6u);
    auto rules = config::destinationSetRules(set);
    ASSERT_TRUE(rules);
    EXPECT_EQ(files->at(dir + "/dest-work.json"), json::encode(json::Object{{"rules", *rules}, {"version", 3}}));
    EXPECT_EQ(files->at(dir + "/destdns-work.json"),
              json::encode(json::Object{{"rules", render::domainOnlyRules(*rules)}, {"version", 3}}));

    // One identifier contains a hyphen and the other is 16 characters long; both must be rejected,
    // while "work" above passes.
    for (std::string id : {"a-b", "sixteen_chars_id"}) {
        c.RuleSets[0].ID = id;
        auto bad = runtime::hotDestinationFiles(c);
        ASSERT_FALSE(bad) << id;
        EXPECT_EQ(bad.error().text(), "invalid rule-set ID \"" + id + "\"");
        // The directory does not exist at this point, so the next check proves that identifiers
        // are validated before anything is created on disk.
        EXPECT_FALSE(runtime::ensureHotListFiles(c));
        EXPECT_FALSE(fs::exists(dir)) << "nothing is written for an invalid set";
    }
}

TEST_F(HotLists, DirectoryIsCreatedPrivateWhenMissingAndOtherwiseLeftAsItIs) {
    struct directoryCase {
        // The name labels the row in failure output, and the function puts the path into its
        // starting state after the previous row has been removed.
        const char* name;
        std::function<void()> before;
        fs::perms mode;     // of the directory afterwards
        std::string error;  // of ensureHotListFiles; empty: success
    };
    // The 0755 row shows that an existing directory keeps its mode, where a newly created one gets
    // 0700. The mode in the last row is not compared, since that row expects an error.
    const directoryCase cases[] = {
        {"missing", [] {}, fs::perms::owner_all, ""},
        {"existing", [] { fs::create_directory(dir); fs::permissions(dir, fs::perms(0755)); }, fs::perms(0755), ""},
        {"a file in its place", [] { std::ofstream(dir) << "x"; }, fs::perms::none,
         "mkdir " + dir + ": not a directory"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // This removes a directory or a plain file alike, so the rows do not depend on each other.
        fs::remove_all(dir);
        k.before();
        auto made = runtime::ensureHotListFiles(config::config{});
        if (k.error.empty()) {
            ASSERT_TRUE(made) << made.error().text();
            EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, k.mode);
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().text(), k.error);
        }
    }
    fs::remove_all(dir);
}

TEST_F(HotLists, PlaceholdersThenCheckedCommitThenNothingToDo) {
    config::config c = withLists({"example.com", "192.0.2.0/24"}, {"blocked.example"});
    ASSERT_TRUE(runtime::ensureHotListFiles(c));
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(readFile(dir + "/fixed-direct.json"), runtime::hotListPlaceholder);
    // The marker text differs from both the placeholder and the rendered list, so overwriting it
    // by either would show.
    std::ofstream(dir + "/fixed-block.json") << "kept";
    ASSERT_TRUE(runtime::ensureHotListFiles(c));
    EXPECT_EQ(readFile(dir + "/fixed-block.json"), "kept") << "existing files are never overwritten";

    auto update = runtime::prepareHotLists(c);
    ASSERT_TRUE(update) << update.error().text();
    // Both lists hold a domain, so each of the four rendered files has rules and differs from what
    // is on disk, and all four are staged.
    EXPECT_EQ(update->staged.size(), 4u);
    // One run of the core checks the four staged files together.
    EXPECT_EQ(coreCalls(), 1);
    EXPECT_EQ(readFile(dir + "/fixed-direct.json"), runtime::hotListPlaceholder) << "prepare replaces nothing";
    // The previous bytes are kept in the update, which is what lets restore() undo a commit later.
    EXPECT_EQ(update->before.at(dir + "/fixed-block.json"), "kept");
    ASSERT_TRUE(update->commit());
    update->cleanup();
    auto files = *runtime::hotDestinationFiles(c);
    for (const auto& [path, bytes] : files) EXPECT_EQ(readFile(path), bytes) << path;

    // The files on disk now equal the rendered ones, so nothing is staged and the call count stays
    // at 1.
    auto again = runtime::prepareHotLists(c);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->staged.empty());
    EXPECT_EQ(coreCalls(), 1) << "no check runs when nothing changed";

    // Restoring still works after commit() and cleanup(), so cleanup() must not discard the saved
    // bytes.
    ASSERT_TRUE(update->restore());
    EXPECT_EQ(readFile(dir + "/fixed-block.json"), "kept");
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(HotLists, RefusedListsLeaveEveryFileAsItWas) {
    config::config c = withLists({"example.com"}, {});
    // The first lists are installed while the core still accepts, so the refusal below has real
    // content to preserve.
    ASSERT_TRUE(runtime::initializeHotLists(c));
    auto old = *runtime::hotDestinationFiles(c);
    setenv("CORE_REFUSE", "rule-set[0]: bad rule", 1);
    auto refused = runtime::prepareHotLists(withLists({"example.net"}, {"203.0.113.0/24"}));
    ASSERT_FALSE(refused);
    // Only the start of the message is compared, because the rest of the temporary file name
    // varies. The message carries the command line and, as the search below shows, the core's
    // stderr text.
    EXPECT_TRUE(refused.error().text().starts_with("规则文件校验失败，保留原列表: /usr/lib/ovelix/sing-box check -c /run/tmp/ovelix-list-check-"))
        << refused.error().text();
    EXPECT_NE(refused.error().text().find("rule-set[0]: bad rule"), std::string::npos);
    for (const auto& [path, bytes] : old) EXPECT_EQ(readFile(path), bytes) << path;
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(HotLists, CheckSeesEveryNonEmptyFileTogether) {
    config::config c = withLists({"example.com"}, {"blocked.example"});
    ASSERT_TRUE(runtime::initializeHotLists(c));
    // A change of the direct list alone: the check document holds every file
    // whose rules are not empty, in path order, tagged by base name.
    config::config changed = withLists({"example.org"}, {"blocked.example"});
    auto update = runtime::prepareHotLists(changed);
    ASSERT_TRUE(update) << update.error().text();
    // Dropping the update without a commit leaves the old lists on disk, so the direct list still
    // counts as changed for the later preparation.
    update->cleanup();
    auto files = *runtime::hotDestinationFiles(changed);
    json::Array sets;
    // The map iterates in path order, which gives dns-fixed-block, dns-fixed-direct, fixed-block,
    // fixed-direct; the check document must use the same order.
    for (const auto& [path, bytes] : files) {
        auto rules = *json::parse(bytes)->find("rules");
        if (rules.asArray().empty()) continue;
        json::Value set;
        set["type"] = "inline";
        set["tag"] = fs::path(path).filename().string();
        set["rules"] = rules;
        sets.push_back(set);
    }
    // The two block files are unchanged yet still included, so the core judges the complete set
    // and not just the difference.
    EXPECT_EQ(sets.size(), 4u);
    auto checked = json::parse(readFile(checkCopy));
    ASSERT_TRUE(checked);
    EXPECT_EQ(json::encode(*checked), json::encode(json::Object{{"route", json::Object{{"rule_set", sets}}}}));
    // The real stand-in core accepts what the renderer writes; a file removed
    // behind the controller's back fails the next preparation.
    fs::remove(dir + "/fixed-block.json");
    // Preparing reads the current bytes of each file, and a missing one is an error rather than an
    // empty list.
    auto missing = runtime::prepareHotLists(withLists({"example.org"}, {"blocked.example"}));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("no such file or directory"), std::string::npos);
    EXPECT_TRUE(tempFiles().empty());
    // Creating the placeholder again closes the gap, after which a full initialization succeeds.
    ASSERT_TRUE(runtime::ensureHotListFiles(c));
    EXPECT_TRUE(runtime::initializeHotLists(c));
}

TEST_F(HotLists, ReadersSeeOldOrNewBytesNeverAMix) {
    config::config small = withLists({"example.com"}, {});
    std::vector<std::string> many;
    // Two thousand hosts make the file large enough that writing it in place could expose a
    // partial state to the reader.
    for (int i = 0; i < 2000; ++i) many.push_back("host" + std::to_string(i) + ".example");
    config::config large = withLists(many, {});
    ASSERT_TRUE(runtime::initializeHotLists(small));
    // Both permitted contents are rendered before the thread starts, so the reader compares
    // against strings that no longer change.
    std::string a = runtime::hotDestinationFiles(small)->at(dir + "/fixed-direct.json");
    std::string b = runtime::hotDestinationFiles(large)->at(dir + "/fixed-direct.json");
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0}, reads{0};
    std::thread reader([&] {
        while (!stop) {
            std::string seen = readFile(dir + "/fixed-direct.json");
            // An empty result counts as mixed too, so a moment in which the file is absent fails
            // the test as well.
            if (seen != a && seen != b) ++mixed;
            ++reads;
        }
    });
    // Even rounds install the large list and odd rounds the small one, so each of the six rounds
    // really replaces the file.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(runtime::initializeHotLists(i % 2 ? small : large));
    stop = true;
    reader.join();
    // Without at least one read, a mixed count of 0 would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
}

namespace {

// A one-connection-at-a-time echo server on a loopback address.
struct echoServer {
    int fd = -1;
    std::thread thread;
    // Binding and listening finish before the thread starts, so a client may connect as soon as
    // the constructor returns.
    explicit echoServer(const char* address, int port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(std::uint16_t(port))};
        inet_pton(AF_INET, address, &a.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd, 8), 0);
        thread = std::thread([this] {
            std::vector<std::thread> peers;
            while (true) {
                int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                // The destructor's shutdown makes accept4 fail, and that is how the loop ends.
                if (c < 0) break;
                // Each accepted connection gets its own thread, so one that stays open does not
                // hold up the next. The descriptor is captured by value because the loop variable
                // is gone by the next round.
                peers.emplace_back([c] {
                    char buf[256];
                    ssize_t n;
                    while ((n = read(c, buf, sizeof buf)) > 0) (void)!write(c, buf, std::size_t(n));
                    close(c);
                });
            }
            // A peer thread ends when its client closes or fails, so the join waits until the
            // connections are gone.
            for (auto& p : peers) p.join();
        });
    }
    ~echoServer() {
        // Closing the descriptor alone would not wake a thread blocked in accept on Linux; the
        // shutdown does.
        shutdown(fd, SHUT_RDWR);
        close(fd);
        thread.join();
    }
};

// SOCKS5 CONNECT through the core; the open socket, or -1 when the core refused.
int socksConnect(int proxyPort, const char* address, int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The limit stays on the returned socket, so later reads in echoes() also give up after 5
    // seconds.
    timeval limit{.tv_sec = 5};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in proxy{.sin_family = AF_INET, .sin_port = htons(std::uint16_t(proxyPort))};
    inet_pton(AF_INET, "127.0.0.1", &proxy.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) return close(s), -1;
    // The greeting is version 5 with one offered method, 0 for no authentication; a second reply
    // byte of 0 means the proxy accepted it.
    unsigned char hello[] = {5, 1, 0}, reply[10];
    if (write(s, hello, 3) != 3 || read(s, reply, 2) != 2 || reply[1] != 0) return close(s), -1;
    // Version 5, command 1 for CONNECT, a reserved zero and address type 1 for IPv4, followed by
    // four address bytes and two port bytes.
    unsigned char request[10] = {5, 1, 0, 1};
    inet_pton(AF_INET, address, request + 4);
    // The port goes out high byte first: 7007 becomes 27 and 95, since 27 * 256 + 95 = 7007.
    request[8] = std::uint8_t(port >> 8);
    request[9] = std::uint8_t(port);
    if (write(s, request, 10) != 10 || read(s, reply, 10) != 10 || reply[1] != 0) return close(s), -1;
    return s;
}

// A negative socket gives false, so callers can pass the result of socksConnect() without checking
// it first.
bool echoes(int s, const std::string& text) {
    if (s < 0 || write(s, text.data(), text.size()) != ssize_t(text.size())) return false;
    std::string got(text.size(), '\0');
    std::size_t have = 0;
    // TCP may deliver the text in pieces, so reading goes on until the full length has arrived; a
    // close, an error or the receive timeout ends it with false.
    while (have < got.size()) {
        ssize_t n = read(s, got.data() + have, got.size() - have);
        if (n <= 0) return false;
        have += std::size_t(n);
    }
    return got == text;
}

}  // namespace

TEST_F(HotLists, RunningCoreUsesTheCommittedListForNewConnectionsOnly) {
    config::config c = withLists({}, {});
    // The rule-set file must exist before the core starts, because its configuration refers to it
    // by path.
    ASSERT_TRUE(runtime::initializeHotLists(c));
    const int proxyPort = 43500;
    // The reject rule stands before the rule that sends traffic out, so an address in
    // fixed-block.json is refused before the general rule can match.
    std::ofstream("/run/core.json") << R"({"log":{"timestamp":true},)"
        << R"("inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":)" << proxyPort << "}],"
        << R"("outbounds":[{"type":"direct","tag":"out"}],)"
        << R"("route":{"rule_set":[{"type":"local","tag":"fixed-block","format":"source","path":")" << dir
        << R"(/fixed-block.json"}],"rules":[{"inbound":["in"],"rule_set":["fixed-block"],"action":"reject"},)"
        << R"({"inbound":["in"],"outbound":"out"}],"final":"out"}})";
    // Declared before the core's guard and therefore destroyed after it: the core's connections
    // are gone by the time the server joins its peer threads.
    echoServer echo("127.0.0.2", 7007);
    // The core is started directly and not through the wrapper, so this run is neither logged nor
    // subject to CORE_REFUSE.
    proc::spawnOptions core{.program = std::string(OVELIX_TESTBED_DIR) + "/sing-box/sing-box",
                            .args = {"run", "-c", "/run/core.json"}};
    auto pid = proc::spawn(core);
    ASSERT_TRUE(pid) << pid.error().text();
    // The core never outlives the test, whichever way it ends.
    struct stopCore {
        pid_t pid;
        ~stopCore() {
            if (kill(pid, SIGTERM) == 0) (void)proc::waitChild(pid);
        }
    } stop{*pid};
    int open = -1;
    // The core needs time before it listens, so the connection is retried up to 200 times with 20
    // ms between tries, about 4 seconds of waiting.
    for (int i = 0; i < 200 && open < 0; ++i) {
        open = socksConnect(proxyPort, "127.0.0.2", 7007);
        if (open < 0) usleep(20000);
    }
    ASSERT_TRUE(echoes(open, "before")) << "the core carries the first connection";

    // The test itself sends the core no signal or reload request after this commit.
    ASSERT_TRUE(runtime::initializeHotLists(withLists({}, {"127.0.0.2/32"})));
    int refusedOrLater = socksConnect(proxyPort, "127.0.0.2", 7007);
    // A refusal may show as -1 from the handshake or as a socket that carries no data; echoes()
    // returns false for both.
    EXPECT_FALSE(echoes(refusedOrLater, "after")) << "a new connection to a blocked address is refused";
    EXPECT_TRUE(echoes(open, "still")) << "the open connection goes on";
    if (refusedOrLater >= 0) close(refusedOrLater);
    close(open);
}
