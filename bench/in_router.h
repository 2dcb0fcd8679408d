// Timing a command inside a sandboxed router (tests/support/sandbox.h) by the
// router's own clock, so that the figure leaves out the shell around it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/sandbox.h"

namespace ovelix::bench {

// The microseconds a command inside the router took (-1 when it failed, its
// output then on standard error) and the bytes of its standard output.
struct timedCommand {
    long micros = -1;
    std::size_t bytes = 0;
};
inline timedCommand timedOutputInRouter(const test::sandbox& router, const std::string& command,
                                        std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    auto r = router.run("t0=$(date +%s%N); " + command + " >/run/timed-output || exit 1; t1=$(date +%s%N); "
                        "echo $(( (t1 - t0) / 1000 )) $(wc -c </run/timed-output)",
                        limit);
    if (r.status != 0) {
        std::fprintf(stderr, "%s: %s%s\n", command.c_str(), r.out.c_str(), r.err.c_str());
        return {};
    }
    timedCommand t;
    if (std::sscanf(r.out.c_str(), "%ld %zu", &t.micros, &t.bytes) != 2) return {};
    return t;
}

// Only the microseconds.
inline long timedInRouter(const test::sandbox& router, const std::string& command,
                          std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    return timedOutputInRouter(router, command, limit).micros;
}

}  // namespace ovelix::bench
