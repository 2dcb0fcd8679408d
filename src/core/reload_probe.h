// The core reload probe: proves on a core executable, before it is linked,
// that it applies a replaced local rule-set file to new connections within
// seconds while connections that are already open continue.
//
// Module core (floor 4). Includes base, system, config, render, corebundle
// and runtime only.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace ovelix::core {

using namespace std::chrono_literals;

// The probe's time limits; tests may shorten them.
struct reloadProbeLimits {
    std::chrono::milliseconds coreLife = 15000ms;     // the core is killed after this
    std::chrono::milliseconds listen = 4000ms;        // until the core listens
    std::chrono::milliseconds listenPoll = 20ms;
    std::chrono::milliseconds stream = 12000ms;       // the stream request, body included
    std::chrono::milliseconds newConnection = 1000ms; // one new-connection test
    std::chrono::milliseconds state = 3000ms;         // each wait for an allow or block state
    std::chrono::milliseconds statePoll = 50ms;
};

// Starts the core on a probe configuration whose only rule rejects what
// rules.json matches, and drives a loopback origin through it while
// rules.json goes allow, block, allow. No error when the core passed every
// step; the work directory, the core process and the origin are gone when it
// returns.
Status probeCoreReload(std::string_view core, const reloadProbeLimits& limits = {});

}  // namespace ovelix::core
