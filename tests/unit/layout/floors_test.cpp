// The module floors hold: no module includes one above it.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/command.h"

namespace ovelix::test {
namespace {

namespace fs = std::filesystem;

// The script from the source tree itself, so the tests below judge the same rules that are applied
// to the real code.
const std::string checker = std::string(OVELIX_SOURCE_DIR) + "/scripts/check-floors";

TEST(Floors, TheTreeHasNoUpwardInclude) {
    auto r = system::command("", checker, {OVELIX_SOURCE_DIR});
    // gtest evaluates the streamed text only when the check fails, so error() is not read on
    // success.
    EXPECT_TRUE(r) << r.error().text();
}

// A throw-away source tree for the checker.
struct tree {
    std::string root;
    tree() {
        char t[] = "/tmp/ov-floors-test.XXXXXX";
        root = mkdtemp(t);
    }
    ~tree() { fs::remove_all(root); }
    void file(const std::string& path, const std::string& text) const {
        // An ofstream does not create folders, so the module's folder has to exist before the file
        // is opened.
        fs::create_directories(fs::path(root + "/" + path).parent_path());
        std::ofstream(root + "/" + path) << text;
    }
};

TEST(Floors, IncludesAreJudgedByTheFloorsOfBothModules) {
    struct tc {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        const char* refusal;  // part of the report, or nullptr when the tree passes
    } cases[] = {
        {"downward and on the same floor",
         {{"src/render/a.cpp", "#include \"render/a.h\"\n#include \"config/b.h\"\n#include \"base/c.h\"\n"},
          {"src/system/d.cpp", "#include \"base/c.h\"\n#include <string>\n"},
          {"src/config/b.h", ""}, {"src/base/c.h", ""}},
         nullptr},
        {"config reaching up into render",
         {{"src/config/v.cpp", "#include \"config/v.h\"\n\n#include \"render/sing_box.h\"\n"}, {"src/render/x.h", ""}},
         "src/config/v.cpp:3: config (floor 2) includes render (floor 3)"},
        {"runtime reaching up into ppp",
         {{"src/runtime/p.cpp", "  #  include \"ppp/nested_pptp.h\"\n"}, {"src/ppp/n.h", ""}},
         "src/runtime/p.cpp:1: runtime (floor 4) includes ppp (floor 6)"},
        {"a module into the command line",
         {{"src/controller/c.cpp", "#include \"cli/cli.h\"\n"}, {"src/cli/cli.h", ""}},
         "controller (floor 7) includes cli (floor 9)"},
        {"the process entry may include cli", {{"src/main.cpp", "#include \"cli/cli.h\"\n"}, {"src/cli/cli.h", ""}},
         nullptr},
        {"a module without a floor", {{"src/newthing/a.cpp", "#include \"base/c.h\"\n"}, {"src/base/c.h", ""}},
         "src/newthing: module has no floor"},
    };
    for (const auto& c : cases) {
        tree t;
        for (const auto& [path, text] : c.files) t.file(path, text);
        auto r = system::command("", checker, {t.root});
        // Leaves the case here, because the search further down would build a string from the null
        // pointer.
        if (!c.refusal) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().text();
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        // Looks for a part of the report, as it may hold more text than the one finding.
        EXPECT_NE(r.error().text().find(c.refusal), std::string::npos) << c.name << ": " << r.error().text();
    }
}

}  // namespace
}  // namespace ovelix::test
