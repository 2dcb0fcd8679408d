// Timing a command inside a sandboxed router (tests/support/sandbox.h) by the
// router's own clock, so that the figure leaves out the shell around it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/sandbox.h"

namespace ovelix::bench {

// Microseconds that a command inside the router took, or -1 when it failed
// (its output then on standard error).
inline long timedInRouter(const test::sandbox& router, const std::string& command,
                          std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    auto r = router.run("t0=$(date +%s%N); " + command + " >/dev/null || exit 1; t1=$(date +%s%N); "
                        "echo $(( (t1 - t0) / 1000 ))",
                        limit);
    if (r.status != 0) {
        std::fprintf(stderr, "%s: %s%s\n", command.c_str(), r.out.c_str(), r.err.c_str());
        return -1;
    }
    return std::strtol(r.out.c_str(), nullptr, 10);
}

}  // namespace ovelix::bench
