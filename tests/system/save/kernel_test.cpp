// The two kernel reads and writes of the save, in a private network
// namespace with the real nft: whether the controller runs (table inet
// ovelix present, absent, or nft failing), and the dial chain update.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "render/nft_rules.h"
#include "runtime/runtime_table.h"
#include "store/dial_rules.h"
#include "support/private_kernel.h"

namespace ovelix {
namespace {

using runtime::tableState;

// Puts two helpers of the save to a kernel whose nft tables the tests arrange themselves, and
// checks the answer as well as the nft calls behind it. runtimeTableState() has to tell present,
// absent and an error apart. updatePPPDialRules() gets an old and a new configuration, after the
// old one's rendering has been loaded through nft. Cases share the tables and PATH, so a case
// clears or restores what the next one depends on.
class SaveKernel : public ktest::privateKernel {};

TEST_F(SaveKernel, OnlyTableInetOvelixCountsAsARunningController) {
    struct tableCase {
        const char* what;
        const char* script;
        tableState state;
    };
    // The third case would catch a match on a name prefix or one that ignores the family. The
    // fourth puts the table between fw4 and zz, so looking at just the first or last entry would
    // miss it.
    const tableCase cases[] = {
        {"no table at all", "true", tableState::absent},
        {"table inet ovelix", "nft add table inet ovelix", tableState::present},
        {"only the guard's table and the same name in another family",
         "nft add table inet ovelix_guard && nft add table ip ovelix && nft add table netdev ovelix", tableState::absent},
        {"among other inet tables", "nft add table inet fw4 && nft add table inet ovelix && nft add table inet zz",
         tableState::present},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without the flush, the second case's table inet ovelix would still be there for the
        // third, which expects absent.
        ktest::sh("nft flush ruleset && " + std::string(c.script));
        auto state = runtime::runtimeTableState();
        ASSERT_TRUE(state) << state.error().text();
        EXPECT_EQ(*state, c.state);
    }
}

TEST_F(SaveKernel, AFailingNftIsAnErrorNotAStoppedController) {
    std::filesystem::create_directories("/run/failing-bin");
    // The temporary stream closes at the semicolon, so the script is complete on disk before it is
    // run.
    std::ofstream("/run/failing-bin/nft") << "#!/bin/sh\necho 'netlink: Error: cache initialization failed' >&2\nexit 1\n";
    std::filesystem::permissions("/run/failing-bin/nft", std::filesystem::perms(0755));
    const std::string path = std::getenv("PATH");
    setenv("PATH", ("/run/failing-bin:" + path).c_str(), 1);
    auto state = runtime::runtimeTableState();
    // PATH goes back before the assertions, since a failing ASSERT returns at once and would leave
    // later tests with this nft.
    setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().text(), "nft list tables inet: exit status 1: netlink: Error: cache initialization failed");
    EXPECT_EQ(state.error().exitStatus(), 1);
}

// Numbers the nodes by position, so two lists of equal length give the same t1, t2 and differ just
// in server and peer address.
config::config withPeers(std::initializer_list<const char*> peers) {
    config::config c;
    c.LAN = "br-lan";
    int i = 0;
    for (const char* peer : peers) {
        config::node n;
        n.ID = "t" + std::to_string(++i);
        n.Name = n.ID;
        n.Mode = "pptp";
        n.Network = n.ID;
        n.Server = peer;
        n.Peer = peer;
        n.Username = "u";
        n.Password = "p";
        c.Nodes.push_back(n);
    }
    return c;
}

TEST_F(SaveKernel, DialRulesAreRewrittenInOneBatchOnlyWhenTheirTextsDiffer) {
    const config::config before = withPeers({"192.0.2.21", "192.0.2.22"});
    auto loaded = system::command(render::nftRules(before), "nft", {"-f", "-"});
    ASSERT_TRUE(loaded) << loaded.error().text();
    auto chain = [] { return ktest::sh("nft list chain inet ovelix dial"); };
    const std::string original = chain();
    ASSERT_NE(original.find("192.0.2.22"), std::string::npos) << original;

    // Another node name, the same servers: no command at all.
    config::config renamed = before;
    renamed.Nodes[0].Name = "office";
    ktest::resetNftCalls();
    ASSERT_TRUE(store::updatePPPDialRules(before, renamed));
    EXPECT_EQ(ktest::nftCalls(), "");

    const config::config after = withPeers({"192.0.2.21", "192.0.2.23"});
    ktest::resetNftCalls();
    auto updated = store::updatePPPDialRules(before, after);
    ASSERT_TRUE(updated) << updated.error().text();
    // Read before chain(), which runs nft itself. One line means one nft run.
    EXPECT_EQ(ktest::nftCalls(), "-f -\n");
    const std::string now = chain();
    EXPECT_NE(now.find("192.0.2.23"), std::string::npos) << now;
    EXPECT_EQ(now.find("192.0.2.22"), std::string::npos) << now;

    // Back again gives the chain as it was.
    ASSERT_TRUE(store::updatePPPDialRules(after, before));
    EXPECT_EQ(chain(), original);

    // Without the runtime table the batch fails whole, with nft's error.
    ktest::sh("nft delete table inet ovelix");
    auto missing = store::updatePPPDialRules(before, after);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("nft -f -: exit status 1: ")) << missing.error().text();
}

}  // namespace
}  // namespace ovelix
