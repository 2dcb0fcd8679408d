#include "core/core_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "core/files.h"
#include "render/sing_box.h"
#include "system/command.h"
#include "system/temp_dir.h"
#include "system/whole_file.h"

namespace ovelix::core {

Result<std::string> versionOutput(std::string_view core) {
    return system::command("", core, {"version"});
}

Status checkConfigFile(std::string_view core, std::string_view file) {
    auto out = system::command("", core, {"check", "-c", std::string(file)});
    if (!out) return fail(out.error());
    return {};
}

proc::spawnOptions runOptions(std::string_view core, std::string_view file) {
    proc::spawnOptions options;
    options.program = std::string(core);
    options.args = {"run", "-c", std::string(file)};
    return options;
}

Status decompileRuleSet(std::string_view core, std::string_view output, std::string_view input) {
    auto out = system::command("", core, {"rule-set", "decompile", "--output", std::string(output), std::string(input)});
    if (!out) return fail(out.error());
    return {};
}

Status checkSingBoxWithCore(std::string_view core, const config::config& c) {
    auto document = render::singBox(c);
    if (!document) return fail(document.error());
    if (!document->needed) return {};
    auto dir = system::makeTemporaryDirectory("ovelix-");
    if (!dir) return fail(dir.error());
    struct removeOnExit {
        const std::string& path;
        ~removeOnExit() { (void)removeTree(path); }
    } cleanup{*dir};
    std::string file = *dir + "/sing-box.json";
    if (auto written = system::writeNewFile(file, document->json, 0600); !written) return written;
    return checkConfigFile(core, file);
}

}  // namespace ovelix::core
