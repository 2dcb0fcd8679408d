// The reload probe against the stand-in core and its reload variants: the
// good core passes; every broken one is refused with the message of the step
// that saw it; nothing of the probe is left behind.
#include <gtest/gtest.h>

#include "core/reload_probe.h"
#include "core/probe_http.h"
#include "fixture.h"
#include "runtime/process_registry.h"

using namespace ovelix;
using namespace ovelix::coretest;

namespace {

class ReloadProbe : public coreTest {
protected:
    void expectNothingLeft() {
        EXPECT_TRUE(entriesWithPrefix(tmp, "ov-core-check-").empty());
        EXPECT_TRUE(processesMentioning(tmp + "/ov-core-check-").empty());
        // The test's own network namespace: no listening TCP socket is left
        // (neither the origin nor the core's inbound).
        std::string table = readText("/proc/self/net/tcp");
        std::size_t listening = 0;
        for (std::size_t at = 0; (at = table.find(" 0A ", at)) != std::string::npos; ++at) ++listening;
        EXPECT_EQ(listening, 0u) << table;
    }
};

TEST_F(ReloadProbe, PassesOnACoreThatReloadsRuleSetsAndKeepsOpenConnections) {
    auto core = writeVariant({}, work + "/good");
    auto probed = core::probeCoreReload(core);
    EXPECT_TRUE(probed) << probed.error().text();
    expectNothingLeft();
}

struct brokenCase {
    const char* name;
    const char* faults;
    const char* message;
};
void PrintTo(const brokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenCore : public ReloadProbe, public ::testing::WithParamInterface<brokenCase> {};

TEST_P(BrokenCore, IsRefusedWithTheMessageOfTheStepThatSawIt) {
    const auto& c = GetParam();
    auto core = writeVariant({.name = c.name, .faults = c.faults}, work + "/" + c.name);
    core::reloadProbeLimits limits;
    limits.listen = std::chrono::milliseconds(1500);  // never-listen need not take 4 s
    auto probed = core::probeCoreReload(core, limits);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().text().substr(0, std::string(c.message).size()), c.message) << probed.error().text();
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Variants, BrokenCore,
    ::testing::Values(
        brokenCase{"no_reload", "*:no-reload", "核心不支持所需文件热更新行为，期望允许新连接=false"},
        brokenCase{"slow_reload", "*:reload-delay=5000", "核心不支持所需文件热更新行为，期望允许新连接=false"},
        brokenCase{"reload_once", "*:reload-once", "核心不支持所需文件热更新行为，期望允许新连接=true"},
        brokenCase{"cut_on_reload", "*:cut-on-reload", "规则热更新中断了已有连接: "},
        brokenCase{"never_listen", "*:never-listen", "热更新验证监听未就绪"},
        brokenCase{"exits_at_once", "*:fail-bind", "热更新验证进程启动失败: exit status 1"},
        brokenCase{"crashes_while_waited_on", "*:reload-once,*:crash-after=1.5", "热更新验证进程退出: signal: aborted"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReloadProbe, ACoreKilledAtTheEndOfItsLifeFailsTheStateWait) {
    // A core that never unblocks is still waited on when its life ends.
    auto core = writeVariant({.name = "sticky", .faults = "*:reload-once"}, work + "/sticky");
    core::reloadProbeLimits limits;
    limits.coreLife = std::chrono::milliseconds(2500);
    limits.state = std::chrono::milliseconds(6000);
    auto probed = core::probeCoreReload(core, limits);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().text(), "热更新验证进程退出: signal: killed");
    expectNothingLeft();
}

TEST_F(ReloadProbe, AMissingCoreFailsToStartAndLeavesNoWorkDirectory) {
    auto probed = core::probeCoreReload(work + "/absent");
    ASSERT_FALSE(probed);
    EXPECT_NE(probed.error().text().find("no such file or directory"), std::string::npos) << probed.error().text();
    expectNothingLeft();
}

}  // namespace
