// The guard on a real kernel: its scripts load, the wireless entries come
// from UCI and the running devices, and writing a configuration installs its
// guard before either file changes and puts everything back on failure.
// /etc is a private overlay per test, so the fixed paths are the test's own.
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <fmt/format.h>

#include "base/process.h"
#include "system/command.h"
#include "config/config.h"
#include "config/derived.h"
#include "guard/guard.h"
#include "guard/passwall.h"
#include "guard/write_config.h"
#include "support/private_kernel.h"
#include "unit/guard/guard_cases.h"

using namespace ovelix;
using ktest::readText;
using ktest::sh;
using ktest::ubusReplies;

namespace {

// The wrapper hands this file to grep as its pattern list. While it is missing or empty, batches
// go straight through to the logging nft.
const std::string refuseFile = "/run/nft-refuse";

class GuardKernel : public ktest::privateKernel {
protected:
    // The wrapper's directory goes in front of the PATH that the base class leaves behind, so a
    // lookup of nft finds the wrapper first. The wrapper calls the logging nft by its full path,
    // otherwise it would find itself again.
    static void SetUpTestSuite() {
        ktest::privateKernel::SetUpTestSuite();
        // An nft in front of the logging one that refuses a batch holding
        // the text in /run/nft-refuse, so a test can fail one install.
        std::filesystem::create_directories("/run/guard-bin");
        {
            // The inner block closes the stream, so the script is complete and no longer open for
            // writing before anything runs it.
            std::ofstream w("/run/guard-bin/nft");
            // Looking at the batch uses up standard input, so it is kept in a variable and piped
            // on afterwards. Command substitution strips trailing newlines; the added dot protects
            // them and is cut off again by ${input%.}. With -F the dots of an address match
            // literally.
            w << "#!/bin/sh\n"
                 "if [ -s " << refuseFile << " ] && [ \"$1\" = -f ] && [ \"$2\" = - ]; then\n"
                 "  input=$(cat; echo .)\n"
                 "  if printf '%s' \"$input\" | grep -qF -f " << refuseFile << "; then\n"
                 "    echo 'Error: refused by the test' >&2; exit 1\n"
                 "  fi\n"
                 "  printf '%s' \"${input%.}\" | exec /run/test-bin/nft \"$@\"\n"
                 "fi\n"
                 "exec /run/test-bin/nft \"$@\"\n";
        }
        std::filesystem::permissions("/run/guard-bin/nft", std::filesystem::perms(0755));
        setenv("PATH", ("/run/guard-bin:" + std::string(std::getenv("PATH"))).c_str(), 1);
        // SetUp deletes this directory, so UCI changes saved there by one test do not reach the
        // next.
        setenv("UCI_STANDIN_SAVEDIR", "/run/uci-save", 1);
    }

    void SetUp() override {
        ktest::privateKernel::SetUp();
        std::filesystem::remove(refuseFile);
        std::filesystem::remove_all("/run/uci-save");
        std::filesystem::create_directories("/run/etc-overlay");
        // An overlay needs its upper and work directories on the same filesystem. A fresh tmpfs
        // provides both and starts each test without the writes of the one before.
        ASSERT_EQ(mount("tmpfs", "/run/etc-overlay", "tmpfs", 0, "mode=0755"), 0);
        std::filesystem::create_directories("/run/etc-overlay/upper");
        std::filesystem::create_directories("/run/etc-overlay/work");
        // The lower /etc is looked up before the new mount covers it, so its files show through
        // while changes land in the tmpfs.
        ASSERT_EQ(mount("overlay", "/etc", "overlay", 0,
                        "lowerdir=/etc,upperdir=/run/etc-overlay/upper,workdir=/run/etc-overlay/work"),
                  0);
        // Googletest runs TearDown even when an assertion has ended SetUp early. The flag keeps it
        // from detaching an /etc that this test did not mount.
        etcMounted_ = true;
        // Removing a file here just hides it in the overlay; the /etc below keeps its copy. Each
        // test thus starts without a configuration, snapshot or wireless file.
        for (const char* f : {"/etc/ovelix.json", "/etc/ovelix.json.valid", "/etc/ovelix-guard.json",
                              "/etc/ovelix-guard.json.previous", "/etc/config/wireless"})
            std::filesystem::remove(f);
    }

    void TearDown() override {
        // A lazy unmount succeeds even if some process still has a file open below the mount
        // point.
        if (etcMounted_) {
            umount2("/etc", MNT_DETACH);
            umount2("/run/etc-overlay", MNT_DETACH);
        }
        ktest::privateKernel::TearDown();
    }

private:
    bool etcMounted_ = false;
};

// The listing fails when the table does not exist. The inet table stands for the whole guard here;
// the bridge table is not looked at.
bool guardLoaded() { return system::command("", "nft", {"list", "table", "inet", "ovelix_guard"}).has_value(); }

// A missing table gives "", so comparing two listings also notices a guard that has appeared or
// vanished.
std::string guardListing() {
    auto out = system::command("", "nft", {"list", "table", "inet", "ovelix_guard"});
    return out ? *out : "";
}

// A valid configuration: socks rules get a server.
config::config sourcesConfig(const std::vector<std::pair<std::string, std::string>>& rules) {
    std::vector<config::rule> list;
    for (const auto& [source, mode] : rules) {
        config::rule r = testcases::accessRule(source, mode);
        if (mode == "socks") {
            r.Server = "198.51.100.1";
            r.Port = 1080;
        }
        list.push_back(r);
    }
    return testcases::lanConfig(list);
}

// The temporary stream is closed at the end of its statement, so the text is in the file when this
// returns.
void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

TEST_F(GuardKernel, EveryRenderedScriptLoadsAndReplacesTheLastOne) {
    sh("ip link add br-lan type bridge");
    for (const auto& k : testcases::guardCases()) {
        SCOPED_TRACE(k.name);
        // The second round loads the script on top of its own result, which shows that it replaces
        // the tables it finds instead of failing on them or adding to them.
        for (int round = 0; round < 2; ++round) {
            auto loaded = system::command(k.want, "nft", {"-f", "-"});
            ASSERT_TRUE(loaded) << loaded.error().text();
        }
        // One chain per source, never one left from an earlier script.
        std::string listing = guardListing();
        const auto sources = k.configuration.Disabled ? 0 : k.configuration.rules().size();
        // With two rules, source_0 and source_1 must exist and source_2 to source_4 must not. The
        // " {" after the number keeps source_1 from matching a longer number such as source_10.
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ(listing.find("chain source_" + std::to_string(i) + " {") != std::string::npos, i < sources)
                << i;
    }
}

TEST_F(GuardKernel, ApplyingLoadsTheGuardAndSavesItsSnapshot) {
    sh("ip link add br-lan type bridge && ip addr add 192.0.2.1/24 dev br-lan && ip link set br-lan up");
    config::config c = sourcesConfig({{"192.0.2.10", "socks"}});
    auto script = guard::guardConfig(true, c);
    ASSERT_TRUE(script) << script.error().text();
    EXPECT_NE(script->find("add element inet ovelix_guard lan4 { 192.0.2.0/24 }\n"), std::string::npos) << *script;
    EXPECT_TRUE(guardLoaded());
    auto saved = guard::readGuardSnapshot("/etc/ovelix-guard.json");
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->Rules, *script);

    // Rendering alone changes nothing.
    sh("nft delete table inet ovelix_guard");
    // With the table and the snapshot both gone, finding them still absent after the second call
    // proves that guardConfig(false, ...) neither loads nor saves.
    std::filesystem::remove("/etc/ovelix-guard.json");
    auto rendered = guard::guardConfig(false, c);
    ASSERT_TRUE(rendered);
    EXPECT_EQ(*rendered, *script);
    EXPECT_FALSE(guardLoaded());
    EXPECT_FALSE(std::filesystem::exists("/etc/ovelix-guard.json"));
}

TEST_F(GuardKernel, WirelessEntriesComeFromUciAndTheRunningDevices) {
    // A veth device plays the running access point, so the interface name in the ubus reply also
    // exists in the kernel.
    sh("ip link add br-lan type bridge && ip link add phy1-ap0 type veth peer name phy1-ap0-x");
    ubusReplies(R"({"network.wireless":{"status":{"radio1":{"interfaces":[{"section":"office","ifname":"phy1-ap0"}]}}}})");
    writeText("/etc/config/wireless",
              "config wifi-iface 'guest'\n\toption device 'radio0'\n\toption mode 'ap'\n\toption ifname 'wl-guest'\n\n"
              "config wifi-iface 'office'\n\toption device 'radio1'\n\toption mode 'ap'\n\n"
              "config wifi-iface 'lab'\n\toption device 'radio2'\n\toption mode 'ap'\n\n"
              "config wifi-iface 'uplink'\n\toption device 'radio0'\n\toption mode 'sta'\n");
    const std::string guest = testcases::apSource("guest"), office = testcases::apSource("office"),
                      lab = testcases::apSource("lab");
    // The three sources get their interface names in three ways: guest from the ifname option in
    // UCI, office from the running device that ubus reports, and lab, which has neither, from a
    // name derived from its section and radio. The uplink section is a station, so it gives no
    // entry.
    config::config c = sourcesConfig({{guest, "direct"}, {office, "socks"}, {lab, "direct"}});
    const std::string generated = config::wirelessNetwork("lab:radio2");
    auto markLine = [](const std::string& source, const std::string& ifname) {
        // substr(5) drops the "wifi:" prefix, since the mark is computed from the identifier
        // alone. The doubled braces are fmt's escape for the single ones in the nft rule.
        return fmt::format("add rule bridge ovelix_guard ingress iifname \"{}\" ether type {{ ip, ip6 }} meta mark set 0x{:x}\n",
                           ifname, config::wirelessMark(source.substr(5)));
    };

    // Rendering reads but never pins.
    auto rendered = guard::guardConfig(false, c);
    ASSERT_TRUE(rendered) << rendered.error().text();
    for (const auto& [source, ifname] :
         std::map<std::string, std::string>{{guest, "wl-guest"}, {office, "phy1-ap0"}, {lab, generated}})
        EXPECT_NE(rendered->find(markLine(source, ifname)), std::string::npos) << ifname;
    // For an option that is not set, uci -q prints nothing and exits with 1, so the status is the
    // whole output.
    EXPECT_EQ(sh("uci -q get wireless.lab.ifname; echo $?"), "1\n");

    // Applying pins the names UCI did not hold.
    auto applied = guard::guardConfig(true, c);
    ASSERT_TRUE(applied) << applied.error().text();
    // Pinning stores the names that rendering had already worked out, so the script must not
    // differ between the two calls.
    EXPECT_EQ(*applied, *rendered);
    EXPECT_EQ(sh("uci -q get wireless.lab.ifname"), generated + "\n");
    EXPECT_EQ(sh("uci -q get wireless.office.ifname"), "phy1-ap0\n");
    // uci get also sees changes that are merely staged, so the file itself is read to show that
    // the pinned name was committed.
    EXPECT_NE(readText("/etc/config/wireless").find(generated), std::string::npos);
}

TEST_F(GuardKernel, WirelessFailuresKeepTheGuardAsItWas) {
    sh("ip link add br-lan type bridge");
    // A good guard is loaded first, so that the failures below have something they could damage.
    ASSERT_TRUE(guard::guardConfig(true, sourcesConfig({{"192.0.2.10", "socks"}})));
    const std::string before = guardListing();
    const std::string guest = testcases::apSource("guest");
    struct failureCase {
        const char* name;
        std::string wireless;  // /etc/config/wireless, "" for none
        std::string want;
    };
    // The second name has 18 characters, while a Linux interface name holds at most 15. In the
    // third case the section exists but is a station, so no access point belongs to the source.
    const failureCase cases[] = {
        {"no wireless configuration", "", "无法读取无线入口，未解除防泄露保护"},
        {"an access point name the kernel cannot have",
         "config wifi-iface 'guest'\n\toption mode 'ap'\n\toption ifname 'name-far-too-long0'\n",
         "无线入口名无效，未解除防泄露保护"},
        {"a source without its access point", "config wifi-iface 'guest'\n\toption mode 'sta'\n",
         "无线访问规则 " + guest + " 的入口不存在，未解除防泄露保护"},
    };
    for (const failureCase& k : cases) {
        SCOPED_TRACE(k.name);
        std::filesystem::remove("/etc/config/wireless");
        if (!k.wireless.empty()) writeText("/etc/config/wireless", k.wireless);
        // This asks for an install, not just a render, so an unchanged listing shows that the
        // error came before anything was loaded.
        auto r = guard::guardConfig(true, sourcesConfig({{guest, "socks"}}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), k.want);
        EXPECT_EQ(guardListing(), before);
    }
}

// ---------------------------------------------------------------- writeConfig

struct installedState {
    // The flags record whether a file exists separately from its text, so a rollback that leaves
    // an empty file where there was none is noticed.
    std::string main, valid, guard, snapshot, previousSnapshot;
    bool mainExists, validExists;
};

installedState installed() {
    // The values have to follow the order of the members: five of them are strings, and a swap
    // would still compile.
    return {readText("/etc/ovelix.json"), readText("/etc/ovelix.json.valid"), guardListing(),
            readText("/etc/ovelix-guard.json"), readText("/etc/ovelix-guard.json.previous"),
            std::filesystem::exists("/etc/ovelix.json"), std::filesystem::exists("/etc/ovelix.json.valid")};
}

TEST_F(GuardKernel, WritingInstallsTheGuardAndBothFiles) {
    sh("ip link add br-lan type bridge");
    config::config c = sourcesConfig({{"192.0.2.10", "socks"}});
    ASSERT_TRUE(guard::writeConfig(c));
    EXPECT_EQ(readText("/etc/ovelix.json"), config::encodeConfigIndent(c) + "\n");
    auto snapshot = config::configurationSnapshot(c);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(readText("/etc/ovelix.json.valid"), snapshot->valid);
    EXPECT_NE(guardListing().find("ip saddr 192.0.2.10 goto source_0"), std::string::npos);
    auto saved = guard::readGuardSnapshot("/etc/ovelix-guard.json");
    ASSERT_TRUE(saved);
    auto back = config::readConfig("/etc/ovelix.json");
    ASSERT_TRUE(back) << back.error().text();
    // Equal revisions show that the file, once parsed again, means the same configuration as the
    // one handed in.
    EXPECT_EQ(config::configRevision(*back), config::configRevision(c));
    // No temporary file stays behind.
    for (const auto& e : std::filesystem::directory_iterator("/etc"))
        EXPECT_FALSE(e.path().filename().string().starts_with(".ovelix-")) << e.path();
}

TEST_F(GuardKernel, TheNextWriteRemovesStagingFilesOfKilledWritersAndKeepsThoseOfLiveOnes) {
    sh("ip link add br-lan type bridge");
    // Two writers by their identity: one killed, one still running.
    auto writer = [](const char* suffix) {
        // A sleeping child lends its identity to each staging file. The start time belongs in the
        // name beside the pid because the kernel reuses pids, and a later process could otherwise
        // pass for the writer.
        auto pid = proc::spawn({.program = "sleep", .args = {"60"}});
        EXPECT_TRUE(pid);
        const std::string name =
            fmt::format("/etc/.ovelix-{}-{}-{}", *pid, proc::processStartTime(*pid).value_or(0), suffix);
        // The JSON breaks off in the middle of a string, like the file of a writer that was
        // stopped halfway.
        writeText(name, "{\n  \"lan\": \"br-");
        return std::pair{*pid, name};
    };
    auto [killedPid, killed] = writer("1");
    auto [livePid, live] = writer("2");
    ::kill(killedPid, SIGKILL);
    (void)proc::waitChild(killedPid);
    // An earlier version's name says nothing of its writer: not this write's to judge.
    writeText("/etc/.ovelix-3", "{");

    // The killed child has been waited for by now, so its pid no longer belongs even to a zombie
    // when the write looks for dead writers.
    ASSERT_TRUE(guard::writeConfig(sourcesConfig({{"192.0.2.10", "socks"}})));
    EXPECT_FALSE(std::filesystem::exists(killed));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::exists("/etc/.ovelix-3"));
    ::kill(livePid, SIGKILL);
    (void)proc::waitChild(livePid);
}

TEST_F(GuardKernel, AConfigurationTooLargeToReadBackIsNotWritten) {
    sh("ip link add br-lan type bridge");
    const config::config old = sourcesConfig({{"192.0.2.10", "socks"}});
    ASSERT_TRUE(guard::writeConfig(old));
    const installedState before = installed();
    config::config big = old;
    // Every '<' is written as \u003c: six bytes in the file for each one.
    big.mutableRules()[0].Remark = std::string(config::maxConfigFileBytes / 6 + 1, '<');
    // With the limit of 33554432 bytes the remark has 5592406 characters, which become 33554436
    // bytes when escaped, four too many before anything else is counted. Unescaped it would fit
    // easily, so the check has to use the encoded size.
    auto written = guard::writeConfig(big);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "configuration file /etc/ovelix.json would be larger than 33554432 bytes");
    const installedState after = installed();
    EXPECT_EQ(after.main, before.main);
    EXPECT_EQ(after.valid, before.valid);
    EXPECT_EQ(after.guard, before.guard);
}

TEST_F(GuardKernel, FilesOfExactlyTheReadLimitAreWrittenAndOneByteMoreIsNot) {
    sh("ip link add br-lan type bridge");
    config::config c = sourcesConfig({{"192.0.2.10", "socks"}});
    // The two files grow by one byte with each byte of the remark; the
    // larger one (the main file or its valid copy) is to hit the limit.
    struct sizes {
        std::size_t main, valid;
    };
    auto measure = [](const config::config& k) {
        // The added byte is the newline that writeConfig puts after the indented main file. The
        // valid copy is written as it is.
        return sizes{config::encodeConfigIndent(k).size() + 1, config::configurationSnapshot(k)->valid.size()};
    };
    c.mutableRules()[0].Remark = "a";
    const sizes one = measure(c);
    // The larger file with a one-letter remark, less that letter, is the fixed part, and the
    // remark fills what remains. With a limit of 100 and a measured size of 41, the fixed part is
    // 40 and the remark gets 60 letters. An 'a' needs no escape, so each one adds a single byte.
    c.mutableRules()[0].Remark = std::string(config::maxConfigFileBytes - (std::max(one.main, one.valid) - 1), 'a');
    const sizes full = measure(c);
    // Checks the arithmetic before the write depends on it: a size slightly off would test a
    // different boundary.
    ASSERT_EQ(std::max(full.main, full.valid), config::maxConfigFileBytes);
    auto written = guard::writeConfig(c);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(std::filesystem::file_size("/etc/ovelix.json"), full.main);
    EXPECT_EQ(std::filesystem::file_size("/etc/ovelix.json.valid"), full.valid);
    // Both within what their readers take.
    for (const char* path : {"/etc/ovelix.json", "/etc/ovelix.json.valid"}) {
        auto back = config::readWholeFile(path, config::maxConfigFileBytes);
        EXPECT_TRUE(back) << back.error().text();
    }

    const installedState before = installed();
    // One more letter lengthens both files by a byte, which takes the larger one to the limit plus
    // one.
    c.mutableRules()[0].Remark += "a";
    auto refused = guard::writeConfig(c);
    ASSERT_FALSE(refused);
    // The error names the file that is too large. If both have the same size, both are over the
    // limit and the main file is the one reported.
    EXPECT_EQ(refused.error().text(),
              fmt::format("configuration file {} would be larger than 33554432 bytes",
                          full.main >= full.valid ? "/etc/ovelix.json" : "/etc/ovelix.json.valid"));
    EXPECT_EQ(installed().main, before.main);
    EXPECT_EQ(installed().valid, before.valid);
}

TEST_F(GuardKernel, AFailedWriteRemovesNoPreviousFileItCouldNotRead) {
    sh("ip link add br-lan type bridge");
    const config::config old = sourcesConfig({{"192.0.2.10", "socks"}});
    ASSERT_TRUE(guard::writeConfig(old));
    // A main file beyond the read limit, and a valid copy that cannot be
    // committed: the rollback cannot put the main file's bytes back, and
    // must not take the file away either.
    writeText("/etc/ovelix.json", std::string(config::maxConfigFileBytes + 1, ' '));
    // The regular file must go first, because a directory cannot be created at a path that a file
    // occupies.
    std::filesystem::remove("/etc/ovelix.json.valid");
    std::filesystem::create_directories("/etc/ovelix.json.valid/keep");
    auto written = guard::writeConfig(sourcesConfig({{"192.0.2.99", "socks"}}));
    ASSERT_FALSE(written);
    // The rename error shows that staging had succeeded and that the write failed while
    // committing, which is where a rollback is needed.
    EXPECT_TRUE(written.error().text().starts_with("rename /etc/.ovelix-")) << written.error().text();
    EXPECT_TRUE(std::filesystem::exists("/etc/ovelix.json"));
    EXPECT_TRUE(std::filesystem::exists("/etc/ovelix.json.valid/keep"));
}

TEST_F(GuardKernel, AFailedWriteLeavesFilesAndGuardAsTheyWere) {
    sh("ip link add br-lan type bridge");
    const config::config old = sourcesConfig({{"192.0.2.10", "socks"}});
    const config::config next = sourcesConfig({{"192.0.2.99", "socks"}});

    struct failureCase {
        const char* name;
        bool previousFiles;  // a configuration was written before
        bool refuseGuard;    // the new guard does not load
        bool blockValid;     // the valid copy cannot be committed
        bool readOnly;       // nothing can be staged in /etc
        std::string want;    // start of the error
    };
    // The cases fail at successive steps: staging a file, loading the guard, and renaming the
    // valid copy into place. The last one repeats the rename failure without earlier configuration
    // files, so the old guard can come back from its snapshot alone.
    const failureCase cases[] = {
        {"main file cannot be staged", true, false, false, true, "open /etc/.ovelix-"},
        {"guard install fails", true, true, false, false, "防泄露规则安装失败: nft -f -: exit status 1"},
        {"valid-copy commit fails", true, false, true, false, "rename /etc/.ovelix-"},
        {"valid-copy commit fails with no file before", false, false, true, false, "rename /etc/.ovelix-"},
    };
    for (const failureCase& k : cases) {
        SCOPED_TRACE(k.name);
        // The cases share one /etc, so what the previous one left is cleared first. The valid copy
        // needs remove_all because a blocked case leaves a directory with content there.
        for (const char* f : {"/etc/ovelix.json", "/etc/ovelix-guard.json", "/etc/ovelix-guard.json.previous"})
            std::filesystem::remove(f);
        std::filesystem::remove_all("/etc/ovelix.json.valid");
        std::filesystem::remove(refuseFile);
        // writeConfig leaves both files and the guard. guardConfig leaves just the guard and its
        // snapshot, which is the state of a router without a configuration file.
        if (k.previousFiles) ASSERT_TRUE(guard::writeConfig(old));
        else ASSERT_TRUE(guard::guardConfig(true, old));
        if (k.blockValid) {
            // A directory that is not empty cannot be renamed over.
            std::filesystem::remove("/etc/ovelix.json.valid");
            std::filesystem::create_directories("/etc/ovelix.json.valid/keep");
        }
        // The text is written after the old guard has loaded, and it is an address found in the
        // new configuration alone. The new batch is refused, while a rollback can still load the
        // old one.
        if (k.refuseGuard) writeText(refuseFile, "192.0.2.99");
        // Taken after the obstacles are in place, so the directory blocking the valid copy counts
        // as part of the state to be kept.
        const installedState before = installed();

        if (k.readOnly) {
            // Remounting changes the overlay on /etc alone, so opening a staging file there fails
            // while /run stays writable.
            ASSERT_EQ(mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        }
        auto written = guard::writeConfig(next);
        // Write access returns before the result is checked, so a failed assertion does not leave
        // /etc read-only.
        if (k.readOnly) {
            ASSERT_EQ(mount(nullptr, "/etc", nullptr, MS_REMOUNT, nullptr), 0);
        }
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().text().starts_with(k.want)) << written.error().text();
        const installedState after = installed();
        EXPECT_EQ(after.mainExists, before.mainExists);
        EXPECT_EQ(after.main, before.main);
        EXPECT_EQ(after.validExists, before.validExists);
        EXPECT_EQ(after.valid, before.valid);
        // The old guard is back: rendered from the old configuration, or
        // loaded from its snapshot when there was no configuration file.
        EXPECT_EQ(after.guard, before.guard);
        EXPECT_EQ(after.guard.find("192.0.2.99"), std::string::npos);
        EXPECT_EQ(after.snapshot, before.snapshot);
        // Without a configuration to render it from, the old guard came from
        // its snapshots, and both snapshot files are back as they were.
        if (!k.previousFiles) {
            EXPECT_EQ(after.previousSnapshot, before.previousSnapshot);
        }
        for (const auto& e : std::filesystem::directory_iterator("/etc"))
            EXPECT_FALSE(e.path().filename().string().starts_with(".ovelix-")) << e.path();
    }
}

TEST_F(GuardKernel, WithoutPassWallNeitherInstallNorRemovalRunsAnything) {
    // The test is about a system without this script, so it stops here if one is present.
    ASSERT_FALSE(std::filesystem::exists(guard::passwallScriptPath));
    // Clears the log so that it holds calls made by protectPasswall alone. The wrapper forwards to
    // the logging nft, so a call through it would be recorded.
    ktest::resetNftCalls();
    EXPECT_TRUE(guard::protectPasswall(true));
    EXPECT_TRUE(guard::protectPasswall(false));
    EXPECT_EQ(ktest::nftCalls(), "");
    EXPECT_FALSE(std::filesystem::exists("/etc/xtables"));
}
