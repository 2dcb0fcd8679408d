// The service-control helpers as a command, so that tests can run them
// inside a sandboxed router, where procd, ubus, the init script, the
// runtime lock and table inet ovelix are the router's own.
//
//   service-control pid | version | matches
//   service-control start [INTERVAL_MS [ATTEMPTS]]
//   service-control stop LIMIT_MS [INTERVAL_MS]
//
// pid, version and matches print their result and a newline; start and stop
// print "ok", or the error text on standard error with status 1. The
// interval replaces the 200 ms between polls, the attempts the 25 polls of
// a start (a benchmark polls often and as long as the 200 ms ones would).
#include <cstdio>
#include <string>

#include "upgrade/service_control.h"

namespace {

int done(const ovelix::Status& s) {
    if (!s) {
        std::fprintf(stderr, "%s\n", s.error().text().c_str());
        return 1;
    }
    std::puts("ok");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ovelix::upgrade;
    std::string word = argc > 1 ? argv[1] : "";
    servicePolling polling;
    auto interval = [&](int i) {
        if (argc > i) polling.interval = std::chrono::milliseconds(std::stol(argv[i]));
    };
    if (word == "pid" && argc == 2) return std::printf("%d\n", int(runtimePID())) < 0;
    if (word == "version" && argc == 2) return std::printf("%s\n", runtimeVersion().c_str()) < 0;
    if (word == "matches" && argc == 2) return std::printf("%s\n", runtimeMatchesInstalled() ? "true" : "false") < 0;
    if (word == "start" && argc <= 4) {
        interval(2);
        if (argc > 3) polling.startAttempts = std::stoi(argv[3]);
        return done(startService(polling));
    }
    if (word == "stop" && (argc == 3 || argc == 4)) {
        interval(3);
        return done(stopServiceWithin(std::chrono::milliseconds(std::stol(argv[2])), polling));
    }
    std::fputs("usage: service-control pid|version|matches|start [MS [N]]|stop LIMIT_MS [MS]\n", stderr);
    return 2;
}
