// Staged UCI editing: every edit goes through a private uci delta directory,
// so nothing reaches /etc/config before an explicit commit. Used by the PPP
// staging, by reset and by the wireless save; also the interface options of
// a PPP exit.
//
// Module floor: ppp (floor 6). Includes base, system, config, render,
// runtime and guard only; the controller and everything above call it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/records.h"

namespace ovelix::ppp {

// Option name -> value of one UCI section; every value is a single option.
using uciOptions = std::map<std::string, std::string>;

// UCI editing in one private directory that serves uci as both its extra
// delta search directory and its save directory. The caller creates the
// directory and removes it.
struct uciStage {
    std::string dir;

    // `uci -q -p dir -t dir args...` through the command runner. Reads see
    // the stage's own edits; writes land in the stage only. Success: the
    // output without surrounding white space. Failure: "UCI %s failed" with
    // the first argument (the sub-command word), nothing else carried.
    Result<std::string> run(const std::vector<std::string>& args) const;

    // Replaces the whole section `name` ("config.section"): an existing one
    // must carry ovelix_managed "1" ("UCI section %s belongs to another
    // service") and is deleted; then, unless type is empty, it is created
    // with exactly these options ("could not set %s.%s: %w").
    Status section(const std::string& name, const std::string& type, const uciOptions& options) const;

    // Brings the interface section `path` ("network." + name) to the exit's
    // options, keeping options other tools added and pruning the ones the
    // exit's protocol no longer uses.
    Status updatePPP(const std::string& path, const config::rule& exit) const;
};

// A stage's directory is a fresh one from system::makeTemporaryDirectory;
// removeStage removes it with everything in it and ignores failures.
void removeStage(const std::string& dir);

// The options of an exit's interface section (a PPTP or L2TP exit).
uciOptions networkOptions(const config::rule& exit);

// Backslash -> two backslashes, double quote -> backslash and double quote:
// for values that pppd reads inside double quotes.
std::string escapeL2TPOption(std::string_view text);

}  // namespace ovelix::ppp
