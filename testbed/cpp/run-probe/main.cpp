// One probe as a command, for tests inside a sandboxed router:
//
//   run-probe KIND ID
//
// reads /etc/ovelix.json as the router RPC reads it, takes the configuration
// lock without waiting, runs the probe and prints its result (one JSON line).
// A failure before the probe (the lock, the configuration) is printed on
// standard error with status 1. With RUN_PROBE_PEAK set, the process's own
// peak resident memory (VmHWM of /proc/self/status) follows on standard
// error as "peak_kib N", for the probe benchmark.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/json.h"
#include "config/config.h"
#include "store/probe.h"
#include "system/lock_file.h"

int main(int argc, char** argv) {
    using namespace ovelix;
    if (argc != 3) {
        std::fputs("usage: run-probe KIND ID\n", stderr);
        return 2;
    }
    auto unlock = system::lockFile("config");
    if (!unlock) {
        std::fprintf(stderr, "%s\n", unlock.error().text().c_str());
        return 1;
    }
    const system::heldLock held{std::move(*unlock)};
    auto c = config::readConfig("/etc/ovelix.json");
    if (!c) {
        std::fprintf(stderr, "%s\n", c.error().text().c_str());
        return 1;
    }
    std::string line = json::encode(store::runProbe(argv[1], argv[2], *c)) + "\n";
    std::fputs(line.c_str(), stdout);
    if (std::getenv("RUN_PROBE_PEAK")) {
        std::ifstream status("/proc/self/status");
        for (std::string l; std::getline(status, l);)
            if (l.rfind("VmHWM:", 0) == 0) std::fprintf(stderr, "peak_kib %ld\n", std::strtol(l.c_str() + 6, nullptr, 10));
    }
    return 0;
}
