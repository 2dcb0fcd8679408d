#include "ppp/uci_stage.h"

#include <algorithm>
#include <filesystem>

#include "base/unicode.h"
#include "system/command.h"

namespace ovelix::ppp {

namespace {

const char* const ownershipOption = "ovelix_managed";

Error foreignSection(const std::string& name) {
    return errorf("UCI section {} belongs to another service", name);
}

// A failed or empty get reads as an absent value.
std::string get(const uciStage& stage, const std::string& path) {
    auto out = stage.run({"get", path});
    return out ? *out : std::string();
}

std::string wantedProtocol(const config::rule& exit) { return exit.Mode == "l2tp" ? "ov_l2tp" : exit.Mode; }

Error stepFailed(const char* word) { return errorf("UCI {} failed", word); }

// Whether a section read back holds an option that is not among these.
bool holdsOthers(const uciSection& s, const uciOptions& options) {
    return std::any_of(s.options.begin(), s.options.end(),
                       [&](const auto& option) { return !options.contains(option.first); });
}

}  // namespace

Status checkOptions(const std::string& path, const uciOptions& options, const uciSection* after) {
    for (const auto& [option, value] : options) {
        if (!after || after->value(option) != value)
            return fail(wrapf(stepFailed("set"), "could not set {}.{}", path, option));
    }
    return {};
}

void removeStage(const std::string& dir) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

Result<std::string> uciStage::run(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-q", "-p", dir, "-t", dir};
    all.insert(all.end(), args.begin(), args.end());
    auto out = system::command("", "uci", all);
    if (!out) return fail(errorf("UCI {} failed", args.empty() ? std::string() : args.front()));
    return std::string(unicode::trimSpace(*out));
}

Result<uciSections> uciStage::batch(const std::vector<uciCommand>& commands,
                                    const std::vector<std::string>& readBack) const {
    std::vector<uciCommand> all = commands;
    for (const auto& name : readBack) all.push_back({"show", name});
    std::string input = uciBatchText(all);
    if (input.find('\0') != std::string::npos) return fail(stepFailed("batch"));
    auto out = system::command(input, "uci", {"-q", "-p", dir, "-t", dir, "batch"});
    if (!out) return fail(stepFailed("batch"));
    auto shown = parseUciShow(*out);
    if (!shown) return fail(stepFailed("batch"));
    uciSections sections;
    for (const auto& name : readBack) {
        auto found = shown->find(name);
        sections[name] = found == shown->end() ? uciSection{} : std::move(found->second);
    }
    return sections;
}

Status uciStage::section(const std::string& name, const std::string& type, const uciOptions& options) const {
    std::string current = get(*this, name);
    std::string owned = get(*this, name + "." + ownershipOption);
    std::vector<uciCommand> commands;
    if (!current.empty()) {
        if (owned != "1") return fail(foreignSection(name));
        commands.push_back({"delete", name});
    }
    if (!type.empty()) {
        commands.push_back({"set", name + "=" + type});
        for (const auto& [option, value] : options) commands.push_back({"set", name + "." + option + "=" + value});
    }
    if (commands.empty()) return {};
    auto read = batch(commands, {name});
    const uciSection* after = read ? &read->at(name) : nullptr;
    // A failed delete leaves the old section's options behind (or, with no
    // new type, the section itself).
    if (!current.empty() && (!after || (type.empty() ? !after->type.empty() : holdsOthers(*after, options))))
        return fail(stepFailed("delete"));
    if (type.empty()) return {};
    if (!after || after->type != type) return fail(stepFailed("set"));
    return checkOptions(name, options, after);
}

Status uciStage::updatePPP(const std::string& path, const config::rule& exit) const {
    uciOptions options = networkOptions(exit);
    std::string type = get(*this, path);
    if (type.empty()) return section(path, "interface", options);
    if (type != "interface" || get(*this, path + "." + ownershipOption) != "1") return fail(foreignSection(path));

    std::string current = get(*this, path + ".proto");
    std::string wanted = wantedProtocol(exit);
    std::vector<std::string> prune = {"psk", "ov_local_port"};
    bool sameFamily = current == wanted || (exit.Mode == "l2tp" && (current == "l2tp" || current == "ov_l2tp"));
    if (!sameFamily) prune.push_back("pppd_options");
    std::vector<std::string> pruned;
    std::vector<uciCommand> commands;
    for (const auto& option : prune) {
        if (options.contains(option)) continue;
        if (!run({"get", path + "." + option})) continue;
        pruned.push_back(option);
        commands.push_back({"delete", path + "." + option});
    }
    for (const auto& [option, value] : options) commands.push_back({"set", path + "." + option + "=" + value});
    auto read = batch(commands, {path});
    const uciSection* after = read ? &read->at(path) : nullptr;
    for (const auto& option : pruned)
        if (!after || after->options.contains(option)) return fail(stepFailed("delete"));
    return checkOptions(path, options, after);
}

uciOptions networkOptions(const config::rule& exit) {
    bool l2tp = exit.Mode == "l2tp";
    uciOptions o = {
        {"ovelix_managed", "1"}, {"auto", "0"},   {"defaultroute", "0"}, {"peerdns", "0"},
        {"delegate", "0"},       {"proto", wantedProtocol(exit)},      {"ipv6", exit.IPv6 ? "1" : "0"},
    };
    std::int64_t port = exit.Port == 0 ? 1701 : exit.Port;
    // PPTP always speaks to TCP 1723; the server option is the address
    // resolved when the configuration was saved, never the host name.
    o["server"] = l2tp && port != 1701 ? exit.Peer + ":" + std::to_string(port) : exit.Peer;
    if (l2tp) {
        o["username"] = escapeL2TPOption(exit.Username);
        o["password"] = escapeL2TPOption(exit.Password);
        if (!exit.PSK.empty()) o["psk"] = exit.PSK;
        if (exit.LocalPort != 0) o["ov_local_port"] = std::to_string(exit.LocalPort);
    } else {
        o["username"] = exit.Username;
        o["password"] = exit.Password;
        o["pppd_options"] = exit.Encryption.empty() ? "nomppe" : exit.Encryption;
    }
    return o;
}

std::string uciSection::value(const std::string& option) const {
    auto found = options.find(option);
    if (found == options.end() || found->second.size() != 1) return "";
    return found->second.front();
}

std::string uciBatchText(const std::vector<uciCommand>& commands) {
    std::string out;
    for (const auto& command : commands) {
        for (std::size_t i = 0; i < command.size(); ++i) {
            if (i) out += ' ';
            out += '\'';
            for (char c : command[i]) {
                if (c == '\'') out += "'\\''";
                else out += c;
            }
            out += '\'';
        }
        out += '\n';
    }
    return out;
}

Result<uciSections> parseUciShow(std::string_view out) {
    uciSections sections;
    std::size_t i = 0;
    const std::size_t n = out.size();
    while (i < n) {
        if (out[i] == '\n') {
            ++i;
            continue;
        }
        // The key: "pkg.sec" or "pkg.sec.opt", up to the '='.
        std::size_t eq = out.find('=', i);
        std::size_t end = out.find('\n', i);
        if (eq == std::string_view::npos || (end != std::string_view::npos && end < eq)) return fail("bad uci show line");
        std::string_view key = out.substr(i, eq - i);
        std::size_t dot = key.find('.');
        if (dot == std::string_view::npos || dot == 0) return fail("bad uci show key");
        std::size_t second = key.find('.', dot + 1);
        std::string section(key.substr(0, second));
        if (section.size() == dot + 1 || key.find_first_of(" '\\\t") != std::string_view::npos)
            return fail("bad uci show key");
        // The values: words up to the newline outside quotes; '...' is
        // literal and a backslash takes the next character.
        i = eq + 1;
        std::vector<std::string> words;
        std::string word;
        bool inWord = false;
        while (i < n && out[i] != '\n') {
            char c = out[i];
            if (c == ' ') {
                if (inWord) words.push_back(std::move(word));
                word.clear();
                inWord = false;
                ++i;
            } else if (c == '\'') {
                std::size_t close = out.find('\'', i + 1);
                if (close == std::string_view::npos) return fail("unterminated quote in uci show output");
                word.append(out.substr(i + 1, close - i - 1));
                inWord = true;
                i = close + 1;
            } else if (c == '\\' && i + 1 < n) {
                word += out[i + 1];
                inWord = true;
                i += 2;
            } else {
                word += c;
                inWord = true;
                ++i;
            }
        }
        if (inWord) words.push_back(std::move(word));
        if (second == std::string_view::npos) {
            if (words.size() != 1) return fail("bad uci show section type");
            sections[section].type = words.front();
        } else {
            std::string option(key.substr(second + 1));
            if (option.empty() || option.find('.') != std::string::npos) return fail("bad uci show key");
            auto found = sections.find(section);
            if (found == sections.end()) return fail("uci show option before its section");
            found->second.options[option] = std::move(words);
        }
    }
    return sections;
}

std::string escapeL2TPOption(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace ovelix::ppp
