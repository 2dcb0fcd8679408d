// The in-place replacement of the running controller by the installed
// executable: same process, same PID, same runtime lock descriptor, same
// children, the kernel state left as it is. The old image writes the handoff
// file, lets the new executable vet it, and re-executes itself; the new image
// restores the live records from the file and resumes, or, when the restore
// fails, executes the previous image once more, which resumes from the same
// file.
//
// Module upgrade (floor 8): includes the modules below it; never cli.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "config/records.h"
#include "controller/live_access.h"
#include "controller/live_forwards.h"
#include "system/unix_stream.h"

namespace ovelix::upgrade {

inline constexpr std::chrono::milliseconds checkHandoffLimit{10000};
inline constexpr const char* controllerStopping = "controller is stopping";

// Takes both live mutexes (forwards, then access) and hands the state over
// to the installed executable. Returns only when the replacement did not
// happen; the controller then runs on unchanged. A readable stop descriptor
// (the controller is stopping) ends the hand-over before the switch.
Status replaceController(controller::liveAccess& access, controller::liveForwards& forwards, int stopFd = -1);

// The upgrade server of the steady state, handing over these live records.
Result<system::serverCloser> serveUpgrade(controller::liveAccess& access, controller::liveForwards& forwards);

// The new image's start in place of a fresh one: restore from the handoff
// file (rolling back to the previous image once when that fails), apply the
// configuration as this image read it from the configuration file through
// the live update path, tidy up and enter the steady state.
Status resumeRuntime(const std::string& handoff, const std::string& path, const config::config& c);

}  // namespace ovelix::upgrade
