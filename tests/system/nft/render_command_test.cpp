// `ovelix render CONFIG` prints the runtime table exactly as rendered.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "system/command.h"

namespace ovelix {
namespace {

// Reads in binary mode so the comparison is byte for byte. A file that cannot be opened yields an
// empty string, not an error, so the caller has to check for that.
std::string golden(const std::string& name) {
    std::ifstream in(std::string(OVELIX_SOURCE_DIR) + "/tests/unit/render/golden/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct renderCase {
    std::string name;
    std::string configuration;
    std::string golden;
};
// gtest finds this by argument-dependent lookup and prints the case name instead of the raw bytes
// of the struct.
void PrintTo(const renderCase& c, std::ostream* os) { *os << c.name; }

class RenderCommand : public testing::TestWithParam<renderCase> {};

TEST_P(RenderCommand, PrintsTheGoldenScriptAndNothingElse) {
    // mkdtemp writes over the six X characters in place, so the template has to be a mutable
    // string.
    std::string dir = (std::filesystem::temp_directory_path() / "ov-render-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/ovelix.json";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // command reads it.
    std::ofstream(path) << GetParam().configuration;
    Result<std::string> printed = system::command("", OVELIX_EXECUTABLE, {"render", path});
    // Cleanup comes before the assertions, because a failed ASSERT returns from the test at once.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(printed.has_value()) << printed.error().text();
    const std::string want = golden(GetParam().golden);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(*printed, want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderCommand,
    testing::Values(renderCase{"EmptyConfiguration", R"({"lan":"br-lan","rules":[]})", "empty.nft"},
                    renderCase{"SocksWithSystemDns",
                               R"({"lan":"br-lan","rules":[{"source":"192.0.2.10","mode":"socks","dns":"system",)"
                               R"("server":"192.0.2.100","port":1080}]})",
                               "socks_dns_system.nft"}),
    [](const auto& info) { return info.param.name; });

TEST(RenderCommandOutput, FailedWriteOfTheScriptExitsWithStatusOne) {
    std::string dir = (std::filesystem::temp_directory_path() / "ov-render-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/ovelix.json";
    std::ofstream(path) << R"({"lan":"br-lan","rules":[]})";
    // The shell supplies the redirection, and exec makes the program's own exit status the one
    // reported. Writes to /dev/full fail with ENOSPC.
    Result<std::string> printed =
        system::command("", "sh", {"-c", "exec \"$0\" render \"$1\" >/dev/full", OVELIX_EXECUTABLE, path});
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(printed.has_value());
    EXPECT_EQ(printed.error().exitStatus(), 1);
    EXPECT_TRUE(printed.error().text().find("write /dev/stdout: no space left on device") != std::string::npos)
        << printed.error().text();
}

}  // namespace
}  // namespace ovelix
