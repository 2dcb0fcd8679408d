// The proxy core's command lines, run against the stand-in core.
#include <gtest/gtest.h>

#include "base/json.h"
#include "config/config.h"
#include "core/core_commands.h"
#include "fixture.h"

using namespace ovelix;
using namespace ovelix::coretest;

namespace {

class CoreCommands : public coreTest {};

// One socks rule is enough to make a core necessary, unlike the empty configuration. A decoding
// error is reported, but the value is returned all the same.
config::config proxiedConfig() {
    auto decoded = config::decodeConfig(
        R"({"lan":"br-lan","rules":[{"source":"192.0.2.10","mode":"socks","server":"198.51.100.1","port":1080}]})");
    EXPECT_FALSE(decoded.error) << decoded.error->text();
    return decoded.value;
}

TEST_F(CoreCommands, VersionCheckAndRunUseTheCoresOwnArguments) {
    auto version = core::versionOutput(standin);
    ASSERT_TRUE(version) << version.error().text();
    EXPECT_EQ(*version, "sing-box version 1.14.4\n");

    writeText(work + "/good.json", R"({"outbounds":[{"type":"direct","tag":"direct"}]})");
    EXPECT_TRUE(core::checkConfigFile(standin, work + "/good.json"));
    // Differs from the accepted document in the unknown key alone, so the refusal must come from
    // the core's own check.
    writeText(work + "/bad.json", R"({"outbounds":[{"type":"direct","tag":"direct","bogus":1}]})");
    auto refused = core::checkConfigFile(standin, work + "/bad.json");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with(standin + " check -c " + work + "/bad.json: exit status 1: "))
        << refused.error().text();

    // Nothing is started here: the options are built from the two paths as they stand, and the
    // configuration path is never created.
    auto run = core::runOptions("/usr/lib/ovelix/sing-box", "/tmp/x/sing-box.json");
    EXPECT_EQ(run.program, "/usr/lib/ovelix/sing-box");
    EXPECT_EQ(run.args, (std::vector<std::string>{"run", "-c", "/tmp/x/sing-box.json"}));
}

TEST_F(CoreCommands, DecompileWritesTheBinaryRuleSetAsSourceJSON) {
    const std::string source = R"({"version":3,"rules":[{"ip_cidr":["198.51.100.0/24"]},{"domain_suffix":["example.org"]}]})";
    writeText(work + "/set.json", source);
    // The binary input is made by the same core, so the test needs no stored rule set.
    ASSERT_TRUE(system::command("", standin, {"rule-set", "compile", "--output", work + "/set.srs", work + "/set.json"}));
    auto done = core::decompileRuleSet(standin, work + "/out.json", work + "/set.srs");
    ASSERT_TRUE(done) << done.error().text();
    auto back = json::parse(readText(work + "/out.json"));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, *json::parse(source));

    // The JSON source is handed over where a binary set belongs, and the core's exit status 1
    // comes back with the whole command line.
    auto notBinary = core::decompileRuleSet(standin, work + "/x.json", work + "/set.json");
    ASSERT_FALSE(notBinary);
    EXPECT_TRUE(notBinary.error().text().starts_with(standin + " rule-set decompile --output " + work + "/x.json " +
                                                     work + "/set.json: exit status 1: "))
        << notBinary.error().text();
}

TEST_F(CoreCommands, TheConfigurationCheckRunsOnlyWhenACoreIsNeeded) {
    // Nothing needs a core: the core is not even looked at.
    EXPECT_TRUE(core::checkSingBoxWithCore(work + "/absent", config::config{}));

    auto proxied = proxiedConfig();
    auto checked = core::checkSingBoxWithCore(standin, proxied);
    EXPECT_TRUE(checked) << checked.error().text();
    auto missing = core::checkSingBoxWithCore(work + "/absent", proxied);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("no such file or directory"), std::string::npos);

    // The document is written as sing-box.json (0600) and checked by path;
    // its directory is gone afterwards.
    writeText(work + "/spy", "#!/bin/sh\nstat -c %a \"$3\" > " + work + "/mode\necho \"$3\" > " + work +
                                 "/path\necho refused >&2\nexit 3\n");
    // The script is called as "check -c <path>", so its $3 is the configuration file. It has to
    // record mode and path while it runs, because the file is removed before the call returns.
    fs::permissions(work + "/spy", fs::perms(0755));
    auto refused = core::checkSingBoxWithCore(work + "/spy", proxied);
    ASSERT_FALSE(refused);
    // The core's own exit status stays available as a number besides being part of the text.
    EXPECT_EQ(refused.error().exitStatus(), 3);
    EXPECT_TRUE(refused.error().text().ends_with(": exit status 3: refused")) << refused.error().text();
    EXPECT_EQ(readText(work + "/mode"), "600\n");
    std::string path = readText(work + "/path");
    // The fixture points TMPDIR at this directory, which is why the temporary directory is looked
    // for here.
    EXPECT_TRUE(path.starts_with(tmp + "/ovelix-")) << path;
    EXPECT_TRUE(path.ends_with("/sing-box.json\n")) << path;
    EXPECT_TRUE(entriesWithPrefix(tmp, "ovelix-").empty());
}

}  // namespace
