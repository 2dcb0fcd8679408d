// The peak resident memory of one run of a program, as the kernel accounts
// it for the child (ru_maxrss of wait4), for tests and benchmarks that hold
// a command's memory against another's. The run goes through the testbed's
// small peak-rss launcher, so the figure is the program's, not the caller's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ovelix::test {

struct peakRun {
    long peakKiB = 0;    // ru_maxrss
    long cpuMicros = 0;  // user and system time
    int waitStatus = 0;
};

// Runs the program (a path) with the arguments, the null device on its
// standard descriptors and the environment ("K=V"; unset: this process's)
// to its end.
Result<peakRun> runForPeakMemory(const std::string& program, const std::vector<std::string>& args,
                                 const std::optional<std::vector<std::string>>& environment = std::nullopt);

}  // namespace ovelix::test
