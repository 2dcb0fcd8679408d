#include "runtime/netlink.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include "base/fd.h"

namespace ovelix::runtime {

namespace {

// A dump larger than this (a full Internet routing table) is not read to its end.
constexpr std::size_t dumpBytes = std::size_t(64) << 20;
constexpr int receiveSeconds = 5;

// Sends one dump request (its header's length, type and flags set by the
// caller) and hands every message of the kernel's reply to `each`, up to
// the end of the dump. Errors carry `what`.
Status dump(int protocol, void* request, std::string_view what, const std::function<void(const nlmsghdr*)>& each) {
    auto failure = [&](int e) { return fail(wrap(errnoError(e), what)); };
    fdGuard sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
    if (sock.fd < 0) return failure(errno);
    timeval limit{.tv_sec = receiveSeconds, .tv_usec = 0};
    (void)::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto* header = static_cast<nlmsghdr*>(request);
    header->nlmsg_seq = 1;
    sockaddr_nl kernel{.nl_family = AF_NETLINK};
    if (::sendto(sock.fd, request, header->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return failure(errno);

    std::vector<char> buffer(1 << 16);
    std::size_t total = 0;
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(sock.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure(errno);
        }
        if (n == 0) return failure(EPROTO);
        if (from.nl_pid != 0) continue;  // not the kernel's
        total += std::size_t(n);
        if (total > dumpBytes) return failure(EMSGSIZE);
        int length = int(n);
        for (const auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, length);
             h = NLMSG_NEXT(h, length)) {
            if (h->nlmsg_seq != header->nlmsg_seq) continue;
            if (h->nlmsg_flags & NLM_F_DUMP_INTR) return failure(EAGAIN);  // changed meanwhile
            if (h->nlmsg_type == NLMSG_DONE) return {};
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)) || e->error == 0) return failure(EPROTO);
                return failure(-e->error);
            }
            each(h);
        }
    }
}

// The default route a message describes, if it is one.
std::optional<defaultRoute> routeOf(const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rt->rtm_dst_len != 0 || (rt->rtm_flags & RTM_F_CLONED)) return std::nullopt;
    defaultRoute r;
    r.table = rt->rtm_table;
    r.type = rt->rtm_type;
    int length = int(RTM_PAYLOAD(h));
    for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        std::uint32_t value = 0;
        const bool word = RTA_PAYLOAD(a) >= sizeof value;
        if (word) std::memcpy(&value, RTA_DATA(a), sizeof value);
        switch (a->rta_type) {
        case RTA_TABLE:
            if (word) r.table = value;
            break;
        case RTA_PRIORITY:
            if (word) r.metric = value;
            break;
        case RTA_OIF:
            if (word) r.device = int(value);
            break;
        case RTA_GATEWAY:
        case RTA_VIA: r.gateway = true; break;
        case RTA_MULTIPATH: r.multipath = true; break;
        default: break;
        }
    }
    if (r.multipath) r.device = 0;
    return r;
}

}  // namespace

Result<std::vector<defaultRoute>> defaultRoutes(int family) {
    struct {
        nlmsghdr header;
        rtmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.rtm_family = std::uint8_t(family);
    std::vector<defaultRoute> routes;
    auto done = dump(NETLINK_ROUTE, &request, "route dump", [&](const nlmsghdr* h) {
        if (auto r = routeOf(h)) routes.push_back(*r);
    });
    if (!done) return fail(done.error());
    return routes;
}

Result<std::set<std::uint64_t>> listeningInodes(std::uint16_t port) {
    // The kernel keeps only sockets whose local port is at least and at most
    // `port`: an accepted one runs to the end of the program, a refused one
    // jumps 4 bytes past it.
    struct portFilter {
        inet_diag_bc_op atLeast, atLeastPort, atMost, atMostPort;
    };
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
        rtattr attribute;
        portFilter filter;
    } request{};
    static_assert(sizeof(portFilter) == 16);
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = 1u << TCP_LISTEN;
    request.attribute.rta_type = INET_DIAG_REQ_BYTECODE;
    request.attribute.rta_len = RTA_LENGTH(sizeof(portFilter));
    request.filter.atLeast = {INET_DIAG_BC_S_GE, 8, 20};
    request.filter.atLeastPort = {0, 0, port};
    request.filter.atMost = {INET_DIAG_BC_S_LE, 8, 12};
    request.filter.atMostPort = {0, 0, port};
    std::set<std::uint64_t> inodes;
    for (int family : {AF_INET, AF_INET6}) {
        request.body.sdiag_family = std::uint8_t(family);
        auto done = dump(NETLINK_SOCK_DIAG, &request, "socket dump", [&](const nlmsghdr* h) {
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (m->idiag_state == TCP_LISTEN && ntohs(m->id.idiag_sport) == port && m->idiag_inode != 0)
                inodes.insert(m->idiag_inode);
        });
        if (!done) return fail(done.error());
    }
    return inodes;
}

}  // namespace ovelix::runtime
