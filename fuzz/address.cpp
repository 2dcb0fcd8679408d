// Addresses, prefixes and hardware addresses: whatever parses prints in a
// canonical form that parses back to the same value.
#include "base/netaddr.h"
#include "fuzz.h"

using namespace ovelix;

OVELIX_FUZZ_TARGET(input) {
    if (auto a = net::parseAddr(input)) {
        auto back = net::parseAddr(a->str());
        fuzz::require(back && *back == *a, "an address round-trips");
    }
    if (auto p = net::parsePrefix(input)) {
        auto back = net::parsePrefix(p->str());
        fuzz::require(back && *back == *p, "a prefix round-trips");
        fuzz::require(p->masked().masked() == p->masked(), "masking is idempotent");
    }
    if (auto m = net::parseMAC(input)) {
        auto back = net::parseMAC(net::macString(*m));
        fuzz::require(back && *back == *m, "a hardware address round-trips");
    }
}
