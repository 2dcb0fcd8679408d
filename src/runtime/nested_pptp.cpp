#include "runtime/nested_pptp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>

#include <cerrno>
#include <charconv>

#include "base/unicode.h"
#include "config/config.h"

namespace ovelix::runtime {

std::string nestedPPTPStatusPath(const std::string& network) { return nestedPPTPStatusPrefix + network; }

namespace {

// The PID recorded in the file, when it names a process that exists now.
bool workerRunning(const std::string& network) {
    auto text = config::readWholeFile(nestedPPTPStatusPath(network), 4096);
    if (!text) return false;
    std::string_view digits = unicode::trimSpace(*text);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    long long pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 1 || pid > 0x7fffffff) return false;
    return kill(pid_t(pid), 0) == 0;
}

}  // namespace

nestedPPTPStatus nestedPPTPState(const std::string& network) {
    if (!workerRunning(network)) return {};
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
