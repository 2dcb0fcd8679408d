// The PPP part of the router's status replies, for tests of a whole router
// whose RPC and management API are not the test's subject:
//
//   ppp-status CONFIG
//
// prints one JSON object: the network name of every PPP exit of the
// configuration -> the status the user interface shows for it (the system
// log read once, as a reply does). Exit status 1 when the configuration
// cannot be read.
#include <cstdio>

#include "base/json.h"
#include "config/config.h"
#include "config/derived.h"
#include "ppp/ppp_status.h"

using namespace ovelix;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: ppp-status CONFIG\n", stderr);
        return 2;
    }
    auto c = config::readConfig(argv[1]);
    if (!c) {
        std::fprintf(stderr, "%s\n", c.error().text().c_str());
        return 1;
    }
    const auto reasons = ppp::pppLogErrors(*c);
    json::Object out;
    for (const auto& [name, exit] : config::tunnels(*c)) out[name] = ppp::pppDisplayStatus(reasons, exit);
    std::printf("%s\n", json::encode(json::Value(out)).c_str());
    return 0;
}
