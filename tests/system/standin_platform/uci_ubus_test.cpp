// The uci and ubus stand-ins answer as OpenWrt's own tools do (for uci, as
// measured against the real one): stages, read path and commit, values and
// anonymous names, the silent successes, batch, and the tools' failure texts.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "system/command.h"

using namespace ovelix;
namespace fs = std::filesystem;
using test::shellResult;

namespace {

// A file that cannot be opened yields "" rather than an error, so an expectation of "" from
// pending() holds both for an emptied change file and for one that was not written. Tests that
// need the difference ask fs::exists or fs::file_size.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Positions matter: lan is first and the anonymous rule second, which is where the 02 in the
// expected name cfg0292bd comes from. Inserting a section before the rule changes the names in the
// tests below.
const char* const network = "config interface 'lan'\n\toption proto 'static'\n\tlist dns '192.0.2.53'\n\n"
                            "config rule\n\toption name 'x'\n";

// Each test has its own directory tree: config holds the committed package, default is the save
// directory uci uses when none is named, and stage is a private one given by -p and -t. The
// programs learn the paths from environment variables. staged() and plain() choose which save
// directory a change goes to; pending() and committedFile() read the files without going through
// uci.
class Standins : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ov-standins-XXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directories(dir / "config");
        fs::create_directories(dir / "stage");
        std::ofstream(dir / "config" / "network") << network;
        // The final 1 overwrites the value of the previous test, whose tree is gone; TearDown
        // leaves these four variables set. The default directory is not created here, so a test
        // can tell whether anything was written to it.
        setenv("UCI_STANDIN_CONFDIR", (dir / "config").c_str(), 1);
        setenv("UCI_STANDIN_SAVEDIR", (dir / "default").c_str(), 1);
        setenv("UCI_STANDIN_LOG", (dir / "uci.log").c_str(), 1);
        setenv("UBUS_STANDIN_STATE", (dir / "ubus.json").c_str(), 1);
        unsetenv("UCI_STANDIN_FAIL");
    }
    void TearDown() override {
        unsetenv("UCI_STANDIN_FAIL");
        fs::remove_all(dir);
    }

    shellResult run(std::vector<std::string> args, std::string_view input = "") {
        return test::runProgram(std::string(OVELIX_TESTBED_DIR) + "/bin/uci", std::move(args), std::chrono::seconds(10),
                                input);
    }
    // {"get", "x"} becomes -q -p D/stage -t D/stage get x, with D the test's directory. -p adds a
    // place to read changes from and -t names the one to write to; both get the same spelling
    // because a directory named in two spellings is read twice.
    std::vector<std::string> stageArgs(std::vector<std::string> args, const std::string& stage = "stage") {
        std::vector<std::string> all = {"-q", "-p", (dir / stage).string(), "-t", (dir / stage).string()};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    // Through the stage; standard output when it succeeds, else a test failure.
    std::string staged(std::vector<std::string> args, const std::string& stage = "stage") {
        auto r = run(stageArgs(std::move(args), stage));
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    // Through the default save directory alone.
    std::string plain(std::vector<std::string> args) {
        auto r = run(std::move(args));
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    bool found(const std::vector<std::string>& args) { return run(args).status == 0; }
    std::string pending(const std::string& where) { return readFile(dir / where / "network"); }
    std::string committedFile() { return readFile(dir / "config" / "network"); }

    // Goes through the program's own system::command instead of runProgram, so the tests see exit
    // status and message as its callers do, in the Result's error.
    Result<std::string> ubus(std::vector<std::string> args) {
        return system::command("", std::string(OVELIX_TESTBED_DIR) + "/bin/ubus", args);
    }
    fs::path dir;
};

}  // namespace

TEST_F(Standins, StagedChangesArePrivateUntilCommit) {
    staged({"commit", "network"});
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "config"), fs::directory_iterator()), 1)
        << "a commit without changes writes nothing, not even a lock file";
    staged({"set", "network.vpn=interface"});
    staged({"set", "network.vpn.password=it's a=b \"c\""});
    staged({"add_list", "network.lan.dns=192.0.2.54"});
    EXPECT_EQ(staged({"get", "network.vpn.password"}), "it's a=b \"c\"\n");
    EXPECT_EQ(staged({"get", "network.lan.dns"}), "192.0.2.53 192.0.2.54\n");
    EXPECT_FALSE(found({"get", "network.vpn"})) << "another process without the stage sees nothing";
    EXPECT_FALSE(fs::exists(dir / "default" / "network")) << "reads never create change files";

    staged({"commit", "network"});
    // file_size throws when the file is missing, so this also shows that commit empties the change
    // file and leaves it in place.
    EXPECT_EQ(fs::file_size(dir / "stage" / "network"), 0u);
    EXPECT_EQ(plain({"get", "network.vpn.password"}), "it's a=b \"c\"\n");
    EXPECT_NE(committedFile().find("option password 'it'\\''s a=b \"c\"'"), std::string::npos);
}

TEST_F(Standins, AStageReadsAndCommitsWhatIsPendingInTheDefaultSaveDirectory) {
    plain({"set", "network.lan.proto=dhcp"});
    plain({"add_list", "network.lan.dns=192.0.2.60"});
    EXPECT_EQ(staged({"get", "network.lan.proto"}), "dhcp\n") << "the default directory is read before the stage";

    staged({"set", "network.lan.ipaddr=192.0.2.1"});
    // The commit writes the view it reads, default plus stage, so proto and the .60 item reach the
    // package file although they were set elsewhere.
    staged({"commit", "network"});
    EXPECT_EQ(pending("stage"), "") << "only the written directory is emptied";
    EXPECT_NE(pending("default"), "") << "what was pending in the default directory stays pending there";
    auto file = committedFile();
    EXPECT_NE(file.find("option proto 'dhcp'"), std::string::npos) << file;
    EXPECT_NE(file.find("option ipaddr '192.0.2.1'"), std::string::npos) << file;

    // The file already holds .53 and .60 from the stage's commit, and the pending add_list still
    // says to add .60, which gives .53 .60 .60. Setting proto to dhcp a second time changes
    // nothing.
    plain({"commit", "network"});
    EXPECT_EQ(plain({"get", "network.lan.dns"}), "192.0.2.53 192.0.2.60 192.0.2.60\n")
        << "its owner's commit applies the list addition again";
    EXPECT_EQ(pending("default"), "");

    // A stage named in two spellings is read twice.
    staged({"add_list", "network.lan.dns=192.0.2.61"});
    // The trailing slash makes the -p text differ from the -t text though the directory is the
    // same, so the one pending .61 is applied for both.
    auto twice = run({"-q", "-p", (dir / "stage/").string(), "-t", (dir / "stage").string(), "get", "network.lan.dns"});
    EXPECT_EQ(twice.out, "192.0.2.53 192.0.2.60 192.0.2.60 192.0.2.61 192.0.2.61\n");

    // -P: a save directory whose commit does nothing.
    const std::string before = committedFile();
    const std::string sandboxDir = (dir / "preview").string();
    EXPECT_EQ(run({"-P", sandboxDir, "set", "network.lan.mtu=1400"}).status, 0);
    EXPECT_EQ(run({"-P", sandboxDir, "commit", "network"}).status, 0);
    EXPECT_EQ(committedFile(), before);
    EXPECT_EQ(run({"-P", sandboxDir, "get", "network.lan.mtu"}).out, "1400\n");
}

TEST_F(Standins, APendingLineThatNoLongerAppliesStaysPendingUntilARevert) {
    // Both stages record a rename of lan. Once b has committed, the section is called home, so a's
    // line names a section that is gone: its commit exits 0, writes nothing and keeps the line.
    staged({"rename", "network.lan=home"}, "a");
    staged({"rename", "network.lan=home"}, "b");
    staged({"commit", "network"}, "b");
    const std::string before = committedFile();
    staged({"commit", "network"}, "a");
    EXPECT_EQ(committedFile(), before) << "nothing applied, nothing written";
    EXPECT_EQ(pending("a"), "@network.lan=home\n");
    staged({"revert", "network"}, "a");
    EXPECT_EQ(pending("a"), "");
}

TEST_F(Standins, ValuesAreStoredAsUciStoresThem) {
    // proto is static already, lan is an interface already, and there is no option called nothing
    // to clear.
    staged({"set", "network.lan.proto=static"});
    staged({"set", "network.lan=interface"});
    staged({"set", "network.lan.nothing="});
    EXPECT_FALSE(fs::exists(dir / "stage" / "network")) << "setting the current value or clearing nothing records nothing";

    staged({"set", "network.lan.proto="});
    EXPECT_EQ(run(stageArgs({"get", "network.lan.proto"})).status, 1) << "an empty value deletes the option";
    staged({"set", "network.@rule[0]="});
    EXPECT_EQ(run(stageArgs({"get", "network.@rule[0]"})).status, 1) << "an empty type deletes the section";

    std::ofstream(dir / "config" / "network", std::ios::app) << "\nconfig interface 'wan'\n\toption gateway ''\n";
    auto empty = run({"get", "network.wan.gateway"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "uci: Entry not found\n") << "an empty option line does not exist";
    EXPECT_EQ(run({"get", "network"}).status, 0) << "a package alone is found, and prints nothing";
    EXPECT_EQ(run({"get", "network"}).out, "");

    staged({"add_list", "network.wan.dns=a b"});
    staged({"add_list", "network.wan.dns=it's"});
    staged({"add_list", "network.wan.dns=c"});
    EXPECT_EQ(staged({"get", "network.wan.dns"}), "'a b' it's c\n") << "an item with white space is quoted";
    EXPECT_EQ(staged({"show", "network.wan.dns"}), "network.wan.dns='a b' 'it'\\''s' 'c'\n");
    // Indexes count from 0: of 'a b', it's and c, index 1 is it's. Removing c by value then leaves
    // one item, which get still quotes for its blank.
    staged({"delete", "network.wan.dns=1"});
    staged({"del_list", "network.wan.dns=c"});
    EXPECT_EQ(staged({"get", "network.wan.dns"}), "'a b'\n") << "one item deleted by index, one by value";

    // Holds a bare newline, a CR LF pair and a final CR, which a reader that splits or trims lines
    // would damage. It is checked before and after the commit because change file and package file
    // have different formats.
    const std::string multiline = "first\nsecond\r\nthird\r";
    staged({"set", "network.wan.note=" + multiline});
    EXPECT_EQ(staged({"get", "network.wan.note"}), multiline + "\n") << "through the change file";
    staged({"commit", "network"});
    EXPECT_EQ(plain({"get", "network.wan.note"}), multiline + "\n") << "through the package file";
}

// In a name such as cfg0292bd the two digits after cfg are the section's position counted from 1,
// and the last four characters stay 92bd for the rule sections here. A generated name therefore
// points at a place: after a commit that removes or moves a section, the same name can mean
// another one.
TEST_F(Standins, AnonymousSectionsAreNamedFromTheirPositionAndTypeOnly) {
    EXPECT_EQ(plain({"-X", "show", "network"}),
              "network.lan=interface\nnetwork.lan.proto='static'\nnetwork.lan.dns='192.0.2.53'\n"
              "network.cfg0292bd=rule\nnetwork.cfg0292bd.name='x'\n");
    EXPECT_EQ(plain({"show", "network.@rule[0]"}), "network.cfg0292bd=rule\nnetwork.cfg0292bd.name='x'\n")
        << "a section shown alone by its @ form shows its name";
    EXPECT_NE(plain({"show", "network"}).find("network.@rule[0].name='x'\n"), std::string::npos);

    staged({"set", "network.cfg0292bd.name=y"});
    staged({"set", "network.cfg0292bd.extra=1"});
    EXPECT_EQ(staged({"add", "network", "rule"}), "cfg0392bd\n");
    staged({"commit", "network"});
    EXPECT_EQ(plain({"get", "network.cfg0292bd.name"}), "y\n") << "the name stays while options change";
    // The generated name must not be written out, or the section would turn into a named one and
    // keep cfg0392bd when its position changes.
    EXPECT_EQ(committedFile().find("config rule 'cfg"), std::string::npos) << "an added section stays anonymous";
    EXPECT_EQ(plain({"get", "network.cfg0392bd"}), "rule\n");

    // With lan gone the rules move up to positions 1 and 2. cfg0292bd now means the added rule,
    // which has no options and so shows as one line, and the rule whose name option is y has
    // become cfg0192bd.
    staged({"delete", "network.lan"});
    staged({"commit", "network"});
    EXPECT_EQ(plain({"show", "network.@rule[-1]"}), "network.cfg0292bd=rule\n")
        << "names shift when an earlier section is removed";
    EXPECT_EQ(plain({"get", "network.cfg0192bd.name"}), "y\n");

    staged({"reorder", "network.@rule[1]=0"});
    staged({"commit", "network"});
    EXPECT_EQ(run({"get", "network.@rule[0].name"}).status, 1) << "the added section moved first";
    EXPECT_EQ(plain({"get", "network.@rule[1].name"}), "y\n");
}

TEST_F(Standins, SilentSuccessesExitZeroAndChangeNothing) {
    struct row {
        std::vector<std::string> args;
        int status;
    } rows[] = {
        {{"rename", "network.lan=bad-name"}, 0},
        {{"set", "network.@rule[5]=rule"}, 0},
        {{"set", "network.@rule[5].name=x"}, 0},
        {{"del_list", "network.lan.dns=192.0.2.99"}, 0},
    };
    for (const auto& r : rows) {
        auto out = run(stageArgs(r.args));
        EXPECT_EQ(out.status, r.status) << r.args[1] << ": " << out.err;
        EXPECT_EQ(out.err, "") << r.args[1];
    }
    // The exit status alone thus does not tell whether a set or rename took effect; a caller has
    // to read the value back.
    EXPECT_FALSE(fs::exists(dir / "stage" / "network")) << "none of them records a change";

    // Two groups by status: an unknown option, or -p without its value, exits 0, while an unknown
    // command or a wrong number of arguments exits 255. The rows go to run() without the stage
    // options, because option parsing itself is under test.
    struct usage {
        std::vector<std::string> args;
        int status;
    } usages[] = {
        {{"-Z", "get", "network.lan"}, 0}, {{"-q", "-p"}, 0},          {{"-q", "frobnicate"}, 255},
        {{"-q", "get"}, 255},              {{"get", "a.b", "c"}, 255}, {{"add", "network"}, 255},
    };
    for (const auto& u : usages) {
        auto out = run(u.args);
        EXPECT_EQ(out.status, u.status) << u.args.back();
        EXPECT_EQ(out.out, "") << "the command does not run: " << u.args.back();
        EXPECT_TRUE(out.err.starts_with("Usage: uci")) << "the usage shows, also with -q: " << out.err;
    }

    // A rename onto a taken name: the commit writes two sections of one name,
    // which are one section at the next read.
    std::ofstream(dir / "config" / "network", std::ios::app) << "\nconfig interface 'wan'\n\toption proto 'dhcp'\n";
    // The next read merges both wan sections in file order. proto is static in the first and dhcp
    // in the second, so dhcp wins; dns stands in the first alone and survives.
    EXPECT_EQ(run(stageArgs({"rename", "network.lan=wan"})).status, 0);
    staged({"commit", "network"});
    EXPECT_EQ(plain({"get", "network.wan.proto"}), "dhcp\n");
    EXPECT_EQ(plain({"get", "network.wan.dns"}), "192.0.2.53\n");
    EXPECT_EQ(plain({"-X", "show", "network"}).find("network.lan="), std::string::npos);
}

TEST_F(Standins, BatchTakesQuotedCommandsOneALineAndAlwaysExitsZero) {
    const std::string input =
        "# a comment\n"
        "set network.vpn=interface\n"
        "set 'network.vpn.password=it'\\''s a \"b\"\n"
        "c'\n"
        "set network.vpn.user=\"q\\\"z\\\\\"\n"
        "set network.vpn.note=a\\ b\n"
        "set network.vpn.hash=x#y\n"
        "set network.vpn.empty=''\n"
        "get network.nope\n"
        "set a b c d e\n"
        "exit\n"
        "set network.vpn.after=1\n";
    // stageArgs would add -q and silence the two messages, so the options are spelled out. The
    // failing lines are the get of network.nope and the set with five arguments; the lines after
    // them still run, until exit.
    auto loud = run({"-p", (dir / "stage").string(), "-t", (dir / "stage").string(), "batch"}, input);
    EXPECT_EQ(loud.status, 0);
    EXPECT_EQ(loud.err, "uci: Entry not found\nuci: Too many arguments\n");
    EXPECT_EQ(staged({"get", "network.vpn.password"}), "it's a \"b\"\nc\n");
    EXPECT_EQ(staged({"get", "network.vpn.user"}), "q\"z\\\n");
    EXPECT_EQ(staged({"get", "network.vpn.note"}), "a b\n");
    EXPECT_EQ(staged({"get", "network.vpn.hash"}), "x\n") << "an unquoted # starts a comment";
    // Absent for two reasons: an empty value creates no option, and the line after exit is not
    // run.
    for (const char* absent : {"network.vpn.empty", "network.vpn.after"})
        EXPECT_EQ(run(stageArgs({"get", absent})).status, 1) << absent;

    // Makes the set of this one option fail in commands started from here on. vpn exists in the
    // stage from the first batch, so the ipv6 line succeeds and shows that the batch went on.
    setenv("UCI_STANDIN_FAIL", "set:network.vpn.mtu", 1);
    auto quiet = run(stageArgs({"batch"}), "set network.vpn.mtu=1400\nset network.vpn.ipv6=0\nshow network.vpn.ipv6\n");
    EXPECT_EQ(quiet.status, 0) << "a failed command inside a batch does not fail it";
    EXPECT_EQ(quiet.out, "network.vpn.ipv6='0'\n") << "and with -q says nothing";
    EXPECT_EQ(run(stageArgs({"get", "network.vpn.mtu"})).status, 1);
}

TEST_F(Standins, FailuresSayWhyUnlessQuiet) {
    const std::string stage = (dir / "stage").string();
    // The last two rows also show that -q works before or after other options. The message for a
    // missing section depends on the command: reading or renaming it says Entry not found, setting
    // an option in it says Invalid argument.
    struct row {
        std::vector<std::string> args;
        std::string message;  // "" when nothing may be said
    } rows[] = {
        {{"get", "network.nope"}, "uci: Entry not found"},
        {{"get", "network.bad-name"}, "uci: Invalid argument"},
        {{"get", "network.lan.nope"}, "uci: Entry not found"},
        {{"delete", "network.lan.nope"}, "uci: Entry not found"},
        {{"set", "network.nope.proto=x"}, "uci: Invalid argument"},
        {{"set", "missing.sec=interface"}, "uci: Entry not found"},
        {{"set", "network.bad-name=interface"}, "uci: Invalid argument"},
        {{"rename", "network.nope=other"}, "uci: Entry not found"},
        {{"revert", (dir / "config" / "network").string()}, "uci: Invalid argument"},
        {{"-p", stage, "-q", "get", "network.nope"}, ""},
        {{"-q", "-t", stage, "delete", "network.nope"}, ""},
    };
    for (const auto& r : rows) {
        auto out = run(r.args);
        EXPECT_EQ(out.status, 1) << r.args.back();
        EXPECT_EQ(out.err, r.message.empty() ? "" : r.message + "\n") << r.args.back();
    }
    // Hits the commit alone, so the set before it still succeeds and gives the commit something to
    // write.
    setenv("UCI_STANDIN_FAIL", "commit:network", 1);
    plain({"set", "network.lan.proto=dhcp"});
    EXPECT_EQ(run({"commit", "network"}).status, 1);
    EXPECT_EQ(committedFile(), network);
    EXPECT_NE(readFile(dir / "uci.log").find(R"("rc": 1)"), std::string::npos);
}

// The variable is missing here though -p and -t both name the stage. The default directory is read
// besides those, so uci refuses instead of reading the machine's own, and says so even with -q.
TEST_F(Standins, UciRefusesTheMachinesOwnSaveDirectoryOutsideASandbox) {
    unsetenv("UCI_STANDIN_SAVEDIR");
    auto out = run({"-q", "-p", (dir / "stage").string(), "-t", (dir / "stage").string(), "get", "network.lan"});
    setenv("UCI_STANDIN_SAVEDIR", (dir / "default").c_str(), 1);
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.err.find("UCI_STANDIN_SAVEDIR"), std::string::npos) << out.err;
    EXPECT_EQ(out.out, "");
}

TEST_F(Standins, UbusRepliesFromStateAndFailsLikeUbus) {
    std::ofstream(dir / "ubus.json") << R"({"objects":{"network.interface.vpn":{"status":{"up":true}}}})";
    EXPECT_NE(ubus({"call", "network.interface.vpn", "status"})->find("\"up\": true"), std::string::npos);
    auto missing = ubus({"call", "network.interface.other", "status"});
    ASSERT_FALSE(missing);
    // The ubus tool exits with the ubus status code: 4 is not found, and 2, expected further down,
    // is invalid argument.
    EXPECT_EQ(missing.error().exitStatus(), 4);
    EXPECT_NE(missing.error().text().find("Command failed: Not found"), std::string::npos);

    // The uci object is not in ubus.json; its get is answered from the package files in config.
    // lan has no ovelix_managed option, so the match leaves it out.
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
