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
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/records.h"

namespace ovelix::ppp {

// Option name -> value of one UCI section; every value is a single option.
using uciOptions = std::map<std::string, std::string>;

// The words of one uci command, the sub-command first:
// {"set", "network.vpn.password=..."}.
using uciCommand = std::vector<std::string>;

// A section as `uci show` gives it: its type (empty when the section does
// not exist) and its options with their values (one for a single option,
// the items of a list).
struct uciSection {
    std::string type;
    std::map<std::string, std::vector<std::string>> options;

    // A single option's value; empty when the option is absent (uci stores
    // no empty option: setting one to "" deletes it).
    std::string value(const std::string& option) const;
};

// "config.section" -> the section.
using uciSections = std::map<std::string, uciSection>;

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

    // Writes the commands through one `uci -q -p dir -t dir batch`, each on
    // a line of its standard input with every word quoted for uci's batch
    // syntax, so no value (a password, a key) is ever an argument of a
    // process. A batch exits 0 even when its commands fail and under -q
    // says nothing, so what it did is read back in the same run: every
    // section of readBack (plain "config.section" names) as it stands after
    // the commands, an absent one with an empty type. The commands must not
    // print (set, delete, add_list, del_list, rename, reorder). Failure
    // ("UCI batch failed"): uci could not be run, a word holds a NUL byte
    // (no uci word can), or its output is not what `show` prints.
    Result<uciSections> batch(const std::vector<uciCommand>& commands,
                              const std::vector<std::string>& readBack) const;

    // Replaces the whole section `name` ("config.section"): an existing one
    // must carry ovelix_managed "1" ("UCI section %s belongs to another
    // service") and is deleted; then, unless type is empty, it is created
    // with exactly these options ("could not set %s.%s: %w"). The writes go
    // through one batch, checked by reading the section back: the first
    // step that did not take effect gives the error its own uci call would
    // have ("UCI delete failed", "UCI set failed").
    Status section(const std::string& name, const std::string& type, const uciOptions& options) const;

    // Brings the interface section `path` ("network." + name) to the exit's
    // options, keeping options other tools added and pruning the ones the
    // exit's protocol no longer uses; the writes go through one batch,
    // checked as section's are.
    Status updatePPP(const std::string& path, const config::rule& exit) const;
};

// The check of sets made through a batch: the first option of `options`
// that `after` (the section read back; none when the read failed) does not
// hold with its value, in the map's order, gives "could not set %s.%s: UCI
// set failed" (path, option). An empty value reads back as no option.
Status checkOptions(const std::string& path, const uciOptions& options, const uciSection* after);

// The lines of a uci batch: one command a line, every word in single quotes
// ('\'' for a quote; newlines stay inside the quotes).
std::string uciBatchText(const std::vector<uciCommand>& commands);

// The sections of `uci show` output ("pkg.sec=type", "pkg.sec.opt='v'",
// a list as 'a' 'b'; values may span lines inside their quotes), keyed by
// "pkg.sec". Fails on anything else.
Result<uciSections> parseUciShow(std::string_view out);

// A stage's directory is a fresh one from system::makeTemporaryDirectory;
// removeStage removes it with everything in it and ignores failures.
void removeStage(const std::string& dir);

// Removes a stage's directory when the scope that made it ends, on every way
// out.
struct stageRemoval {
    std::string dir;
    explicit stageRemoval(std::string d) : dir(std::move(d)) {}
    stageRemoval(const stageRemoval&) = delete;
    stageRemoval& operator=(const stageRemoval&) = delete;
    ~stageRemoval() { removeStage(dir); }
};

// The options of an exit's interface section (a PPTP or L2TP exit).
uciOptions networkOptions(const config::rule& exit);

// Backslash -> two backslashes, double quote -> backslash and double quote:
// for values that pppd reads inside double quotes.
std::string escapeL2TPOption(std::string_view text);

}  // namespace ovelix::ppp
