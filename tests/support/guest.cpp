#include "support/guest.h"

#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "base/process.h"

namespace ovelix::test {

bool inTestGuest() {
    std::ifstream in("/proc/cmdline");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return (" " + line + " ").find(" ovelix.guest=1") != std::string::npos;
}

shellResult guestShell(std::string_view script, std::chrono::milliseconds limit) {
    shellResult res;
    auto r = proc::runCaptured({.program = "/bin/sh",
                                .args = {"-c", std::string(script)},
                                .limit = limit,
                                .separateStderr = true});
    if (!r) {
        res.err = r.error().text();
        return res;
    }
    res.out = std::move(r->output);
    res.err = std::move(r->errorOutput);
    res.timedOut = r->timedOut;
    if (WIFEXITED(r->waitStatus)) res.status = WEXITSTATUS(r->waitStatus);
    else if (WIFSIGNALED(r->waitStatus)) res.status = 128 + WTERMSIG(r->waitStatus);
    return res;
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
