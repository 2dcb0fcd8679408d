#include "ppp/uci_stage.h"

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

Status setOptions(const uciStage& stage, const std::string& path, const uciOptions& options) {
    for (const auto& [option, value] : options) {
        if (auto done = stage.run({"set", path + "." + option + "=" + value}); !done)
            return fail(wrapf(done.error(), "could not set {}.{}", path, option));
    }
    return {};
}

}  // namespace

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

Status uciStage::section(const std::string& name, const std::string& type, const uciOptions& options) const {
    std::string current = get(*this, name);
    std::string owned = get(*this, name + "." + ownershipOption);
    if (!current.empty()) {
        if (owned != "1") return fail(foreignSection(name));
        if (auto done = run({"delete", name}); !done) return fail(done.error());
    }
    if (type.empty()) return {};
    if (auto done = run({"set", name + "=" + type}); !done) return fail(done.error());
    return setOptions(*this, name, options);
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
    for (const auto& option : prune) {
        if (options.contains(option)) continue;
        if (!run({"get", path + "." + option})) continue;
        if (auto done = run({"delete", path + "." + option}); !done) return fail(done.error());
    }
    return setOptions(*this, path, options);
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
