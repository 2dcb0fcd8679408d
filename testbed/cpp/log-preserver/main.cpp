// Plays the activating process of an upgrade for tests of the worker log
// relay: hands the listener workers of a controller to a relay and exits.
//
//   log-preserver CONTROLLER-PID [HOLD]
//
// HOLD descriptors of the null device are opened first, so the readers the
// relay gets sit at other numbers than the ones it will see them under.
// Prints "preserved" and a newline on success; on failure the error text
// and a newline, with exit status 1.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "upgrade/worker_log_relay.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fputs("usage: log-preserver CONTROLLER-PID [HOLD]\n", stderr);
        return 2;
    }
    int hold = argc == 3 ? std::atoi(argv[2]) : 0;
    for (int i = 0; i < hold; ++i) ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto done = ovelix::upgrade::preserveWorkerLogs(std::atoi(argv[1]));
    if (!done) {
        std::printf("%s\n", done.error().text().c_str());
        return 1;
    }
    std::puts("preserved");
    return 0;
}
