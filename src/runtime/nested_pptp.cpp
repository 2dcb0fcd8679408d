#include "runtime/nested_pptp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/fields.h"
#include "config/config.h"
#include "runtime/process_registry.h"

namespace ovelix::runtime {

std::string nestedPPTPStatusPath(const std::string& network) { return nestedPPTPStatusPrefix + network; }

std::string nestedPPTPPidText(pid_t pid, std::uint64_t started) { return fmt::format("{} {}\n", pid, started); }

std::optional<nestedPPTPProcess> readNestedPPTPPid(const std::string& path) {
    auto text = config::readWholeFile(path, 4096);
    if (!text) return std::nullopt;
    auto words = fields(*text);
    if (words.empty() || words.size() > 2) return std::nullopt;
    std::string_view digits = words[0];
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    long long pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 1 || pid > 0x7fffffff)
        return std::nullopt;
    nestedPPTPProcess p{pid_t(pid), ""};
    if (words.size() == 2) {
        p.started = std::string(words[1]);
        std::uint64_t ticks = 0;
        auto [tail, bad] = std::from_chars(p.started.data(), p.started.data() + p.started.size(), ticks);
        if (bad != std::errc() || tail != p.started.data() + p.started.size()) return std::nullopt;
    }
    return p;
}

bool nestedPPTPAlive(const nestedPPTPProcess& p, const std::string& network) {
    if (p.pid <= 1) return false;
    if (!p.started.empty()) return processStarted(p.pid) == p.started;
    // A PID-only file: the process must show it is this tunnel's pppd.
    if (kill(p.pid, 0) != 0) return false;
    const std::vector<std::string> args = processArguments(p.pid);
    if (args.empty() || std::filesystem::path(args[0]).filename() != "pppd") return false;
    const std::string device = "pptp-" + network;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "ifname" && args[i + 1] == device) return true;
    return false;
}

nestedPPTPStatus nestedPPTPState(const std::string& network) {
    auto recorded = readNestedPPTPPid(nestedPPTPStatusPath(network));
    if (!recorded || !nestedPPTPAlive(*recorded, network)) return {};
    std::string name = "pptp-" + network;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {.pending = true};
    nestedPPTPStatus found{.pending = true};
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (name != a->ifa_name || !(a->ifa_flags & IFF_UP) || !a->ifa_addr) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            auto& in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
            if (!IN6_IS_ADDR_V4MAPPED(&in6)) continue;
            inet_ntop(AF_INET, &in6.s6_addr[12], text, sizeof text);
        } else {
            continue;
        }
        found = {name, text, false};
        break;
    }
    freeifaddrs(list);
    return found;
}

}  // namespace ovelix::runtime
