#include "upgrade/runtime_command.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/decimal.h"
#include "upgrade/handoff.h"
#include "upgrade/nested_pptp_command.h"
#include "upgrade/worker_log_relay.h"

namespace ovelix::upgrade {

namespace {

// 1 without a message for a count that does not parse or is out of range,
// or a relay that fails: its only audience is the ready pipe.
int relayCommand(const std::string& count) {
    auto n = strconvAtoi(count);
    if (!n || *n < 1 || *n > maxRelayedLogs) return 1;
    return relayWorkerLogs(int(*n)) ? 0 : 1;
}

int protocolCommand() {
    std::fputs("1\n", stdout);
    std::fflush(stdout);
    return 0;
}

// Vets the handoff file an old controller wrote for this executable, with
// the check that its workers are still the processes it names. An unset
// variable is a missing file like any other.
int checkHandoffCommand() {
    const char* path = std::getenv("OVELIX_HANDOFF");
    auto decoded = decodeHandoff(path ? path : "", true);
    if (decoded) return 0;
    std::fprintf(stderr, "%s\n", decoded.error().text().c_str());
    return 1;
}

}  // namespace

std::optional<int> runtimeCommand(std::span<const std::string> args) {
    if (args.size() == 2 && args[0] == "relay-worker-logs") return relayCommand(args[1]);
    if (args.size() == 1 && args[0] == "handoff-protocol") return protocolCommand();
    if (args.size() == 1 && args[0] == "nested-pptp") return nestedPPTPCommand();
    if (args.size() == 1 && args[0] == "check-handoff") return checkHandoffCommand();
    return std::nullopt;
}

}  // namespace ovelix::upgrade
