/*
 * Asks the kernel over a netlink socket for the routes of one family and keeps those whose
 * destination prefix is empty. defaultRoutes sends one dump request and reads datagrams until the
 * end message, while routeOf turns a route message into a record or rejects it. The result is all
 * or nothing: a timeout, an interrupted dump or too much data gives an error, and the routes
 * gathered so far are dropped.
 */
#include "runtime/route_dump.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/fd.h"

namespace ovelix::runtime {

namespace {

// A dump larger than this (a full Internet table) is not read to its end.
constexpr std::size_t dumpBytes = std::size_t(64) << 20;
// The limit holds for each receive, not for the whole dump; when it runs out, recvfrom fails with
// EAGAIN and the dump fails with it.
constexpr int receiveSeconds = 5;

Error dumpError(int e) { return wrap(errnoError(e), "route dump"); }

// The default route a message describes, if it is one.
std::optional<defaultRoute> routeOf(const nlmsghdr* h) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    // Cloned routes are cache entries, not configured routes.
    if (rt->rtm_dst_len != 0 || (rt->rtm_flags & RTM_F_CLONED)) return std::nullopt;
    defaultRoute r;
    // The header's table field has 8 bits, so a table such as 1000 does not fit; RTA_TABLE carries
    // the full number and replaces this value below.
    r.table = rt->rtm_table;
    r.type = rt->rtm_type;
    int length = int(RTM_PAYLOAD(h));
    for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        const std::size_t payload = RTA_PAYLOAD(a);
        auto u32 = [&]() -> std::optional<std::uint32_t> {
            if (payload < sizeof(std::uint32_t)) return std::nullopt;
            std::uint32_t v = 0;
            std::memcpy(&v, RTA_DATA(a), sizeof v);
            return v;
        };
        switch (a->rta_type) {
        case RTA_TABLE:
            if (auto v = u32()) r.table = *v;
            break;
        case RTA_PRIORITY:
            if (auto v = u32()) r.metric = *v;
            break;
        case RTA_OIF:
            if (auto v = u32()) r.device = int(*v);
            break;
        case RTA_GATEWAY:
        case RTA_VIA:
            r.gateway = true;
            break;
        case RTA_MULTIPATH:
            r.multipath = true;
            break;
        default: break;
        }
    }
    // Done after the loop so that the order of the attributes does not matter: a route with
    // several next hops has no single device.
    if (r.multipath) r.device = 0;
    return r;
}

}  // namespace

Result<std::vector<defaultRoute>> defaultRoutes(int family) {
    fdGuard sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (sock.fd < 0) return fail(dumpError(errno));
    timeval limit{.tv_sec = receiveSeconds, .tv_usec = 0};
    (void)::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr header;
        rtmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.rtm_family = std::uint8_t(family);
    // nl_pid stays 0, which is the kernel's address; the receive loop demands the same value of
    // the sender.
    sockaddr_nl kernel{.nl_family = AF_NETLINK};
    if (::sendto(sock.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return fail(dumpError(errno));

    std::vector<defaultRoute> routes;
    std::vector<char> buffer(1 << 16);
    std::size_t total = 0;
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(sock.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(dumpError(errno));
        }
        if (n == 0) return fail(dumpError(EPROTO));
        if (from.nl_pid != 0) continue;  // not the kernel's
        total += std::size_t(n);
        if (total > dumpBytes) return fail(dumpError(EMSGSIZE));
        int length = int(n);
        for (const auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, length);
             h = NLMSG_NEXT(h, length)) {
            if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
            if (h->nlmsg_flags & NLM_F_DUMP_INTR) return fail(dumpError(EAGAIN));  // the tables changed meanwhile
            if (h->nlmsg_type == NLMSG_DONE) return routes;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // An error of 0 is an acknowledgement, which the request did not ask for, so it
                // counts as a protocol error, like a message too short to hold the code. Real
                // errors arrive negated: -1 becomes EPERM.
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)) || e->error == 0) return fail(dumpError(EPROTO));
                return fail(dumpError(-e->error));
            }
            if (h->nlmsg_type != RTM_NEWROUTE) continue;
            if (auto r = routeOf(h)) routes.push_back(*r);
        }
    }
}

}  // namespace ovelix::runtime
