// The uci and ubus stand-ins behave as the system expects of the real tools:
// staged changes stay private until commit, failures have the tools' texts.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "system/command.h"

using namespace ovelix;
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Standins : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ov-standins-XXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directories(dir / "config");
        fs::create_directories(dir / "stage");
        std::ofstream(dir / "config" / "network") << "config interface 'lan'\n\toption proto 'static'\n"
                                                      "\tlist dns '192.0.2.53'\n\nconfig rule\n\toption name 'x'\n";
        setenv("UCI_STANDIN_CONFDIR", (dir / "config").c_str(), 1);
        setenv("UCI_STANDIN_SAVEDIR", (dir / "default").c_str(), 1);
        setenv("UCI_STANDIN_LOG", (dir / "uci.log").c_str(), 1);
        setenv("UBUS_STANDIN_STATE", (dir / "ubus.json").c_str(), 1);
        for (const char* name : {"UCI_STANDIN_FAIL", "UCI_STANDIN_SKIP_UNCHANGED", "UCI_STANDIN_STAGE_HIDES_DEFAULT"})
            unsetenv(name);
    }
    void TearDown() override { fs::remove_all(dir); }

    Result<std::string> uci(std::vector<std::string> args) {
        return system::command("", std::string(OVELIX_TESTBED_DIR) + "/bin/uci", args);
    }
    Result<std::string> staged(std::vector<std::string> args) {
        std::vector<std::string> all = {"-q", "-p", (dir / "stage").string(), "-t", (dir / "stage").string()};
        all.insert(all.end(), args.begin(), args.end());
        return uci(all);
    }
    Result<std::string> ubus(std::vector<std::string> args) {
        return system::command("", std::string(OVELIX_TESTBED_DIR) + "/bin/ubus", args);
    }
    fs::path dir;
};

}  // namespace

TEST_F(Standins, StagedChangesArePrivateUntilCommit) {
    ASSERT_TRUE(staged({"commit", "network"})) << "nothing staged yet";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "config"), fs::directory_iterator()), 1)
        << "a commit without changes writes nothing, not even a lock file";
    ASSERT_TRUE(staged({"set", "network.vpn=interface"}));
    ASSERT_TRUE(staged({"set", "network.vpn.password=it's a=b \"c\""}));
    ASSERT_TRUE(staged({"add_list", "network.lan.dns=192.0.2.54"}));
    EXPECT_EQ(*staged({"get", "network.vpn.password"}), "it's a=b \"c\"\n");
    EXPECT_EQ(*staged({"get", "network.lan.dns"}), "192.0.2.53 192.0.2.54\n");
    EXPECT_EQ(*uci({"-q", "-p", (dir / "stage/").string(), "-t", (dir / "stage").string(), "get", "network.lan.dns"}),
              "192.0.2.53 192.0.2.54\n")
        << "the stage is read once however it is spelled";
    EXPECT_FALSE(uci({"get", "network.vpn"})) << "another process without the stage sees nothing";
    EXPECT_FALSE(fs::exists(dir / "default" / "network")) << "reads never create delta files";

    ASSERT_TRUE(staged({"commit", "network"}));
    EXPECT_EQ(fs::file_size(dir / "stage" / "network"), 0u);
    EXPECT_EQ(*uci({"get", "network.vpn.password"}), "it's a=b \"c\"\n");
    EXPECT_NE(readFile(dir / "config" / "network").find("option password 'it'\\''s a=b \"c\"'"), std::string::npos);
    EXPECT_EQ(*uci({"show", "network.@rule[0]"}), "network.@rule[0]=rule\nnetwork.@rule[0].name='x'\n");
}

TEST_F(Standins, RenameDeleteAndRefusals) {
    ASSERT_TRUE(staged({"rename", "network.lan=home"}));
    ASSERT_TRUE(staged({"delete", "network.home.proto"}));
    EXPECT_EQ(*staged({"show", "network.home"}), "network.home=interface\nnetwork.home.dns='192.0.2.53'\n");
    struct refusal {
        std::vector<std::string> args;
    } refusals[] = {
        {{"get", "network.nope"}},
        {{"set", "network.nope.proto=x"}},
        {{"set", "missing.sec=interface"}},
        {{"set", "network.bad-name=interface"}},
        {{"delete", "network.home.proto"}},
        {{"rename", "network.nope=other"}},
        {{"rename", "network.home=bad-name"}},
        {{"revert", (dir / "config" / "network").string()}},
    };
    for (const auto& r : refusals) {
        auto out = staged(r.args);
        ASSERT_FALSE(out) << r.args[0] << " " << r.args[1];
        EXPECT_TRUE(out.error().exitStatus() == 1) << out.error().text();
    }
    setenv("UCI_STANDIN_FAIL", "commit:network", 1);
    EXPECT_FALSE(staged({"commit", "network"}));
    EXPECT_NE(readFile(dir / "config" / "network").find("config interface 'lan'"), std::string::npos);
    EXPECT_NE(readFile(dir / "uci.log").find(R"("rc": 1)"), std::string::npos);
}

TEST_F(Standins, FailuresSayWhyUnlessQuietWhereverItStandsAmongTheOptions) {
    std::string stage = (dir / "stage").string();
    struct row {
        std::vector<std::string> args;
        std::string message;  // "" when nothing may be said
    } rows[] = {
        {{"get", "network.nope"}, "uci: Entry not found"},
        {{"get", "network.bad-name"}, "uci: Invalid argument"},
        {{"set", "network.@rule[5]=rule"}, "uci: Entry not found"},
        {{"-p", stage, "-q", "get", "network.nope"}, ""},
        {{"-t", stage, "-Z", "-q", "get", "network.lan"}, ""},
        {{"-q", "-p"}, ""},
    };
    for (const auto& r : rows) {
        auto out = uci(r.args);
        ASSERT_FALSE(out) << r.args[r.args.size() - 1];
        EXPECT_EQ(out.error().exitStatus(), 1);
        std::string text = out.error().text();
        if (r.message.empty())
            EXPECT_EQ(text.find("uci:"), std::string::npos) << text;
        else
            EXPECT_TRUE(text.ends_with(": " + r.message)) << text;
    }
}

TEST_F(Standins, SwitchesEmulateTheUnsettledReadingsOfUci) {
    ASSERT_TRUE(uci({"set", "network.lan.proto=dhcp"}));
    setenv("UCI_STANDIN_STAGE_HIDES_DEFAULT", "1", 1);
    EXPECT_EQ(*staged({"get", "network.lan.proto"}), "static\n") << "the stage does not read the default save directory";
    EXPECT_EQ(*uci({"get", "network.lan.proto"}), "dhcp\n") << "without a stage the default one is still read";
    unsetenv("UCI_STANDIN_STAGE_HIDES_DEFAULT");
    EXPECT_EQ(*staged({"get", "network.lan.proto"}), "dhcp\n");

    setenv("UCI_STANDIN_SKIP_UNCHANGED", "1", 1);
    ASSERT_TRUE(staged({"set", "network.lan.proto=dhcp"}));
    ASSERT_TRUE(staged({"set", "network.lan=interface"}));
    EXPECT_FALSE(fs::exists(dir / "stage" / "network")) << "setting the current value records nothing";
    ASSERT_TRUE(staged({"set", "network.lan.proto=static"}));
    unsetenv("UCI_STANDIN_SKIP_UNCHANGED");
    EXPECT_EQ(readFile(dir / "stage" / "network"), "network.lan.proto='static'\n");
}

TEST_F(Standins, UbusRepliesFromStateAndFailsLikeUbus) {
    std::ofstream(dir / "ubus.json") << R"({"objects":{"network.interface.vpn":{"status":{"up":true}}}})";
    EXPECT_NE(ubus({"call", "network.interface.vpn", "status"})->find("\"up\": true"), std::string::npos);
    auto missing = ubus({"call", "network.interface.other", "status"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().exitStatus(), 4);
    EXPECT_NE(missing.error().text().find("Command failed: Not found"), std::string::npos);

    std::ofstream(dir / "config" / "network", std::ios::app) << "\nconfig interface 'ov1'\n\toption ovelix_managed '1'\n";
    auto managed = ubus({"call", "uci", "get", R"({"config":"network","type":"interface","match":{"ovelix_managed":"1"}})"});
    ASSERT_TRUE(managed);
    EXPECT_NE(managed->find("\"ov1\""), std::string::npos);
    EXPECT_EQ(managed->find("\"lan\""), std::string::npos);

    for (const char* bad : {R"({"config":"network","match":["x"]})", R"({"config":"network","section":{}})",
                            R"({"config":"bad-name"})"}) {
        auto out = ubus({"call", "uci", "get", bad});
        ASSERT_FALSE(out) << bad;
        EXPECT_EQ(out.error().exitStatus(), 2) << bad;
        EXPECT_TRUE(out.error().text().ends_with(": Command failed: Invalid argument")) << out.error().text();
    }
}
