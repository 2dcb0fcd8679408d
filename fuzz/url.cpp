// The URL parser behind subscription and rule-set download addresses.
#include "base/url.h"
#include "fuzz.h"

using namespace ovelix;

OVELIX_FUZZ_TARGET(input) {
    auto u = net::parseURL(input);
    // What httpURL accepts, parseURL must accept too, but not the reverse. The first check aborts
    // on failure, so u holds a value when the next two read it.
    if (net::httpURL(input)) {
        fuzz::require(u.has_value(), "an http URL parses");
        fuzz::require(u->scheme == "http" || u->scheme == "https", "with its scheme");
        fuzz::require(!u->host.empty(), "and a host");
    }
    if (u) {
        for (char c : u->scheme) fuzz::require(!(c >= 'A' && c <= 'Z'), "the scheme is lower case");
    }
}
