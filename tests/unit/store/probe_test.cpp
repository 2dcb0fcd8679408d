// The pure pieces of probes: the result record's bytes, the order of the
// test sites, curl's exit as reported, the credentials line for curl and the
// bounded file read.
#include "store/probe.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"

namespace ovelix::store {
namespace {

TEST(ProbeResult, KeepsExitCodeZeroAndLeavesOutWhatIsEmpty) {
    probeResult r;
    r.ID = "n1";
    r.Kind = "node";
    EXPECT_EQ(json::marshal(r), R"({"ok":false,"id":"n1","kind":"node","latency_ms":0})");
    r.ExitCode = 0;
    r.OK = true;
    r.Fallback = true;
    r.Tool = "curl";
    EXPECT_EQ(json::marshal(r),
              R"({"ok":true,"id":"n1","kind":"node","exit_code":0,"latency_ms":0,"fallback":true,"tool":"curl"})");
}

TEST(RunProbe, RepliesAGenericObjectWithSortedKeys) {
    config::config c;
    auto v = runProbe("nothing", "x<y", c);
    auto text = json::encode(v);
    EXPECT_EQ(text.rfind(R"({"error":"invalid probe","id":"x\u003cy","kind":"nothing","latency_ms":)", 0), 0u) << text;
    EXPECT_NE(text.find(R"("ok":false})"), std::string::npos) << text;
}

TEST(TestSites, ThePlainSiteComesFirstUnlessIpinfoIsChosen) {
    config::config c;
    const std::vector<std::string> plainFirst = {std::string(plainEchoSite), std::string(jsonEchoSite)};
    EXPECT_EQ(testSites(c), plainFirst);
    c.TestSite = "plainecho";
    EXPECT_EQ(testSites(c), plainFirst);
    c.TestSite = "ipinfo";
    EXPECT_EQ(testSites(c), (std::vector<std::string>{std::string(jsonEchoSite), std::string(plainEchoSite)}));
    EXPECT_TRUE(jsonEchoSite.starts_with("https://") && jsonEchoSite.ends_with("/json"));
    EXPECT_TRUE(plainEchoSite.starts_with("http://"));
}

TEST(ProbeExit, IsZeroTheExitStatusOrMinusOne) {
    EXPECT_EQ(probeExit(std::nullopt), 0);
    EXPECT_EQ(probeExit(Error("exit status 7", ErrorKind::exitStatus, 7)), 7);
    EXPECT_EQ(probeExit(Error("signal: killed", ErrorKind::signal, 9)), -1);
    EXPECT_EQ(probeExit(Error("exec: \"curl\": executable file not found in $PATH", ErrorKind::notFound, 0)), -1);
}

TEST(CurlProxyUserConfig, QuotesAndEscapesAsCurlReadsIt) {
    struct item {
        std::string user, password, line;
    };
    for (const auto& [user, password, line] : {
             item{"alice", "secret", "proxy-user = \"alice:secret\"\n"},
             item{"a b", R"(q"uo\te)", R"(proxy-user = "a b:q\"uo\\te")" "\n"},
             item{"u", "line\nbreak\ttab\r", R"(proxy-user = "u:line\nbreak\ttab\r")" "\n"},
             item{"ü", "p:w#", "proxy-user = \"ü:p:w#\"\n"},
         })
        EXPECT_EQ(curlProxyUserConfig({.ID = "u1", .Username = user, .Password = password}), line);
}

TEST(ReadProbeFile, GivesAtMostTheLimitAndNothingForAMissingFile) {
    const std::string path = ::testing::TempDir() + "probe-file-" + std::to_string(::getpid());
    std::ofstream(path) << std::string(100, 'a');
    EXPECT_EQ(readProbeFile(path, 10), std::string(10, 'a'));
    EXPECT_EQ(readProbeFile(path, 1000).size(), 100u);
    std::filesystem::remove(path);
    EXPECT_EQ(readProbeFile(path, 10), "");
}

}  // namespace
}  // namespace ovelix::store
