#include "support/guest.h"

#include <fstream>
#include <iterator>
#include <regex>


namespace ovelix::test {

bool inTestGuest() {
    std::ifstream in("/proc/cmdline");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return (" " + line + " ").find(" ovelix.guest=1") != std::string::npos;
}

shellResult guestShell(std::string_view script, std::chrono::milliseconds limit) {
    return runProgram("/bin/sh", {"-c", std::string(script)}, limit);
}

shellResult peers(std::string_view arguments, std::chrono::milliseconds limit) {
    return guestShell(std::string(OVELIX_TESTBED_DIR) + "/vm/peers " + std::string(arguments), limit);
}

guestNamespaces::~guestNamespaces() {
    if (!inTestGuest()) return;
    std::string list;
    for (const auto& n : names_) list += " " + shellQuote(n);
    peers("stop" + list);
}

long espPackets(std::string_view netns) {
    auto r = guestShell("ip -n " + shellQuote(netns) + " -s xfrm state");
    static const std::regex packets(R"(([0-9]+)\(packets\))");
    long best = -1;
    bool esp = r.out.find("proto esp") != std::string::npos;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), packets), end; esp && it != end; ++it)
        best = std::max(best, std::stol((*it)[1]));
    return best;
}

}  // namespace ovelix::test
