// One probe as a command, for tests inside a sandboxed router:
//
//   run-probe KIND ID
//
// reads /etc/ovelix.json as the router RPC reads it, takes the configuration
// lock without waiting, runs the probe and prints its result (one JSON line).
// A failure before the probe (the lock, the configuration) is printed on
// standard error with status 1.
#include <cstdio>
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
    struct releasing {
        system::unlockFn& release;
        ~releasing() { release(); }
    } held{*unlock};
    auto c = config::readConfig("/etc/ovelix.json");
    if (!c) {
        std::fprintf(stderr, "%s\n", c.error().text().c_str());
        return 1;
    }
    std::string line = json::encode(store::runProbe(argv[1], argv[2], *c)) + "\n";
    std::fputs(line.c_str(), stdout);
    return 0;
}
