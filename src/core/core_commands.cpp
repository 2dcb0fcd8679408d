#include "core/core_commands.h"

#include <optional>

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

Status decompileRuleSet(std::string_view core, std::string_view output, std::string_view input,
                        std::optional<std::uint64_t> outputLimit) {
    auto out = system::command("", core, {"rule-set", "decompile", "--output", std::string(output), std::string(input)},
                               system::commandLimits{.fileSize = outputLimit});
    if (!out) return fail(out.error());
    return {};
}

Result<std::string> convertBinaryRuleSet(std::string_view core, std::string_view binary, std::size_t maxSource) {
    auto dir = system::makeTemporaryDirectory("ovelix-rules-");
    if (!dir) return fail(dir.error());
    const treeRemovedOnExit cleanup{*dir};
    const std::string input = *dir + "/input.srs";
    const std::string output = *dir + "/source.json";
    if (auto written = system::writeNewFile(input, binary, 0600); !written) return fail(written.error());
    if (auto converted = decompileRuleSet(core, output, input, std::uint64_t(maxSource) + 1); !converted)
        return fail(converted.error());
    return system::readWholeFile(output, maxSource);
}

Status checkSingBoxWithCore(std::string_view core, const config::config& c) {
    auto document = render::singBox(c);
    if (!document) return fail(document.error());
    if (!document->needed) return {};
    auto dir = system::makeTemporaryDirectory("ovelix-");
    if (!dir) return fail(dir.error());
    const treeRemovedOnExit cleanup{*dir};
    std::string file = *dir + "/sing-box.json";
    if (auto written = system::writeNewFile(file, document->json, 0600); !written) return written;
    return checkConfigFile(core, file);
}

}  // namespace ovelix::core
