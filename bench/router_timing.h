// The time of one command inside a sandboxed router, measured there (so the
// cost of reaching the router is not counted), and the bytes it printed.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "support/sandbox.h"

namespace ovelix::bench {

struct timedCommand {
    long micros = -1;  // -1 when the command failed
    std::size_t bytes = 0;
};

inline timedCommand timedInRouter(const test::sandbox& router, const std::string& command) {
    auto r = router.run("t0=$(date +%s%N); " + command + " >/run/timed-output || exit 1; t1=$(date +%s%N); "
                        "echo $(( (t1 - t0) / 1000 )) $(wc -c </run/timed-output)",
                        std::chrono::seconds(60));
    if (r.status != 0) {
        std::fprintf(stderr, "%s: %s%s\n", command.c_str(), r.out.c_str(), r.err.c_str());
        return {};
    }
    timedCommand t;
    if (std::sscanf(r.out.c_str(), "%ld %zu", &t.micros, &t.bytes) != 2) return {};
    return t;
}

}  // namespace ovelix::bench
