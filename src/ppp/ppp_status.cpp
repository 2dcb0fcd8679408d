#include "ppp/ppp_status.h"

#include <array>
#include <utility>

#include <re2/re2.h>

#include "base/unicode.h"
#include "config/config.h"
#include "config/derived.h"
#include "config/init.h"
#include "ppp/dial.h"
#include "ppp/ipsec.h"
#include "runtime/nested_pptp.h"
#include "system/command.h"

namespace ovelix::ppp {

namespace {

bool isTrue(const pppStatusTable& s, const char* key) {
    auto found = s.find(key);
    return found != s.end() && found->second.isBool() && found->second.asBool();
}

json::Value member(const json::Object& o, const char* key) {
    auto found = o.find(key);
    return found == o.end() ? json::Value() : found->second;
}

// The "address" of the first element of a list of addresses, when there is one.
const json::Value* firstAddress(const json::Object& o, const char* key) {
    auto found = o.find(key);
    if (found == o.end() || !found->second.isArray() || found->second.asArray().empty()) return nullptr;
    const json::Value& first = found->second.asArray().front();
    if (!first.isObject()) return nullptr;
    return first.find("address");
}

// A refusal by the PPTP server stays the reason of its attempt: the pppd
// messages that follow it (a failed authentication, say) do not replace it.
const char* const serverRefused = "服务器拒绝";

}  // namespace

bool statusUp(const pppStatusTable& s) { return isTrue(s, "up"); }
bool statusPending(const pppStatusTable& s) { return isTrue(s, "pending"); }

pppStatusTable pppStatus(const std::string& network) {
    auto nested = runtime::nestedPPTPState(network);
    if (!nested.device.empty() || nested.pending) {
        pppStatusTable t{{"interface", network},
                         {"up", !nested.device.empty()},
                         {"pending", nested.pending},
                         {"device", nested.device}};
        if (!nested.address.empty()) t["ipaddr"] = nested.address;
        return t;
    }
    json::Object reply;
    if (auto out = system::command("", "ubus", {"call", "network.interface." + network, "status"})) {
        if (auto v = json::parse(*out); v && v->isObject()) reply = std::move(v->asObject());
    }
    pppStatusTable t{{"interface", network},
                     {"up", member(reply, "up")},
                     {"pending", member(reply, "pending")},
                     {"errors", member(reply, "errors")},
                     {"device", member(reply, "l3_device")}};
    const json::Value* address = firstAddress(reply, "ipv4-address");
    if (!address) address = firstAddress(reply, "ipv6-address");
    if (address) t["ipaddr"] = *address;
    return t;
}

std::string pppLogReason(std::string_view message) {
    static const std::array<std::pair<const char*, const char*>, 4> reasons{{
        {"unrecognized option 'mppe'", "系统 PPTP 选项不兼容：/etc/ppp/options.pptp 含有旧式 mppe 参数"},
        {"authentication failed", "PPP 认证失败，请核对账号、密码及服务端认证方式"},
        {"Connection refused", "PPTP 服务器拒绝控制连接（TCP 1723）"},
        {"Could not open control connection", "PPTP 控制连接失败（TCP 1723）"},
    }};
    for (const auto& [text, reason] : reasons)
        if (message.find(text) != std::string_view::npos) return reason;
    return "";
}

logReasons pppLogErrors(const config::config& c) {
    const auto exits = config::tunnels(c);
    logReasons reasons;
    if (exits.empty()) return reasons;
    auto log = system::command("", "logread", {});
    if (!log) return reasons;

    std::map<std::string, std::string> devices;  // device pppd reports -> network
    for (const auto& [name, exit] : exits) devices[exit.Mode + "-" + name] = name;
    std::map<std::string, std::string> processes;  // pppd process ID -> network ("" for none of ours)

    const std::string_view settingUp = "netifd: Interface '";
    std::string_view rest = *log;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

        // A new attempt clears what the last one left.
        if (auto at = line.find(settingUp); at != std::string_view::npos && line.ends_with("is setting up now")) {
            std::string_view name = line.substr(at + settingUp.size());
            reasons.erase(std::string(name.substr(0, name.find('\''))));
        }
        std::string first, message;
        if (re2::RE2::PartialMatch(line, config::netifdLogPattern(), &first, &message) && exits.contains(first)) {
            if (auto reason = pppLogReason(message); !reason.empty()) reasons[first] = reason;
        }
        if (re2::RE2::PartialMatch(line, config::pppdLogPattern(), &first, &message)) {
            if (message.starts_with("Using interface ")) {
                std::string device(unicode::trimSpace(std::string_view(message).substr(16)));
                auto found = devices.find(device);
                processes[first] = found == devices.end() ? std::string() : found->second;
                continue;
            }
            auto bound = processes.find(first);
            if (bound == processes.end() || bound->second.empty()) continue;
            auto reason = pppLogReason(message);
            if (reason.empty()) continue;
            auto& current = reasons[bound->second];
            if (current.find(serverRefused) == std::string::npos) current = reason;
        }
    }
    return reasons;
}

pppStatusTable pppDisplayStatus(const logReasons& reasons, const config::rule& exit) {
    const std::string name = config::networkName(exit);
    pppStatusTable t = pppStatus(name);
    const bool ipsec = usesIPsec(exit);
    t["auto"] = exit.Auto;
    t["ipsec"] = ipsec;
    if (exit.Mode == "l2tp") {
        if (int port = currentL2TPPort(name); port != 0) t["local_port"] = double(port);
    }
    if (statusUp(t)) {
        if (ipsec && !activeIPsec(name)) {
            t["up"] = false;
            t["error"] = "L2TP/IPsec 安全关联未建立";
        }
        return t;
    }
    if (auto text = config::readWholeFile(dialStatusPath(name), 1 << 20); text && !text->empty()) {
        t["error"] = *text;
    } else if (auto found = reasons.find(name); found != reasons.end() && !found->second.empty()) {
        t["error"] = found->second;
    }
    return t;
}

}  // namespace ovelix::ppp
