#include "ppp/same_tunnel.h"

#include <tuple>

#include "config/derived.h"

namespace ovelix::ppp {

namespace {

auto tunnelFields(const config::rule& r) {
    return std::tie(r.Mode, r.Node, r.Server, r.Port, r.Peer, r.Username, r.Password, r.PSK, r.Encryption, r.IPv6,
                    r.LocalPort, r.Lists);
}

}  // namespace

bool sameTunnel(const config::rule& a, const config::rule& b) {
    return tunnelFields(a) == tunnelFields(b) && config::networkName(a) == config::networkName(b);
}

}  // namespace ovelix::ppp
