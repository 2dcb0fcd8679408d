// The proxy core's command lines, in one place: every caller that runs the
// core (configuration checks, listener workers, probes, rule-set conversion,
// the private-core check) goes through these, so the arguments the core is
// given are written once.
//
// Module core (floor 4). Includes base, system, config, render, corebundle
// and runtime only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process.h"
#include "config/records.h"

namespace ovelix::core {

// The core link: the one path by which the system starts the proxy core.
inline constexpr std::string_view coreLink = "/usr/lib/ovelix/sing-box";

// `core version` through the command runner (5 s): the merged output.
Result<std::string> versionOutput(std::string_view core);

// `core check -c FILE` through the command runner (5 s): success when the
// core accepts the configuration file.
Status checkConfigFile(std::string_view core, std::string_view file);

// `core run -c FILE`, the long-lived form: the spawn options of the child,
// standard input /dev/null and standard output and error inherited; callers
// set descriptors or a process group before spawning.
proc::spawnOptions runOptions(std::string_view core, std::string_view file);

// `core rule-set decompile --output OUTPUT INPUT` through the command runner
// (5 s): OUTPUT then holds the binary rule set INPUT as source JSON. With
// `outputLimit` the core may write no file longer than that many bytes: a
// small binary set cannot inflate without bound on the router's RAM-backed
// temporary directory.
Status decompileRuleSet(std::string_view core, std::string_view output, std::string_view input,
                        std::optional<std::uint64_t> outputLimit = std::nullopt);

// A binary rule set as source JSON: `binary` written as input.srs (0600) into
// a new "ovelix-rules-" directory in TMPDIR, decompiled there into
// source.json by the core, which may write no file longer than maxSource + 1
// bytes, and source.json read back (a longer one fails with EFBIG). The
// directory goes whatever happened; errors are the failed step's own.
Result<std::string> convertBinaryRuleSet(std::string_view core, std::string_view binary, std::size_t maxSource);

// The core's check of the configuration's proxy-core document: nothing is
// run when no rule or forward needs the core; otherwise the document is
// written as sing-box.json (0600) into a new "ovelix-" directory in TMPDIR,
// checked with `check -c`, and the directory is removed.
Status checkSingBoxWithCore(std::string_view core, const config::config& c);

}  // namespace ovelix::core
