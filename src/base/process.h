// Spawning and identifying child processes. Children start with an empty
// signal mask and default signal dispositions and get exactly the descriptors
// named here (everything else this process opens is close-on-exec).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace ovelix::proc {

struct spawnOptions {
    std::string program;             // looked up on PATH unless it holds a '/'
    std::vector<std::string> args;   // arguments after argv[0] (argv[0] is program)
    int stdinFd = -1;                // -1: /dev/null
    int stdoutFd = -1;               // -1: inherit this process's standard output
    int stderrFd = -1;               // -1: inherit this process's standard error
    bool newProcessGroup = false;    // child leads a process group of its own
    std::optional<std::vector<std::string>> environment;  // "K=V" list; unset: inherit
    // Non-zero: the signal the child gets when the thread that started it
    // ends (PR_SET_PDEATHSIG), so it does not outlive a killed caller. Start
    // such children from a thread that lives as long as they should (the
    // main thread of a one-request process).
    int parentDeathSignal = 0;
    // RLIMIT_FSIZE of the child, in bytes: a write that would make a file
    // longer fails (and raises SIGXFSZ, which ends a child that keeps its
    // default). Unset: inherited.
    std::optional<std::uint64_t> fileSizeLimit;
};

// Every spawn holds this shared while it starts a child; the in-place
// replacement of the program image holds it exclusively while descriptors
// meant only for the next image are inheritable.
std::shared_mutex& spawnLock();

// Starts the child; errors carry Go's texts:
//   exec: "x": executable file not found in $PATH
//   fork/exec /p: no such file or directory
Result<pid_t> spawn(const spawnOptions& options);

// For a child between fork and exec: every descriptor from `lowest` up
// becomes close-on-exec, so the program gets only those below it, whatever
// the parent's own caller left inheritable. Async-signal-safe.
void closeOnExecFrom(int lowest) noexcept;

// Waits for this one child (never for any other) and returns its wait status.
Result<int> waitChild(pid_t pid);

// Go's cause text for a wait status: "exit status N" (kind exitStatus) or
// "signal: killed" (kind signal); none for a clean exit.
std::optional<Error> exitError(int waitStatus);

// Start time of a process in clock ticks since boot (/proc/PID/stat field 22).
std::optional<std::uint64_t> processStartTime(pid_t pid);

// One short child run to its end under a time limit: its own process group,
// standard input fed from `input` (/dev/null when empty), its output captured.
struct runOptions {
    std::string program;
    std::vector<std::string> args;
    std::string input;
    std::chrono::milliseconds limit{5000};
    bool separateStderr = false;     // false: standard error joins `output`
    std::optional<std::vector<std::string>> environment;
    int parentDeathSignal = 0;       // as in spawnOptions
    std::optional<std::uint64_t> fileSizeLimit;  // as in spawnOptions
};
struct runOutcome {
    std::string output;              // standard output (and error unless separate)
    std::string errorOutput;         // standard error when separate
    int waitStatus = 0;
    // The limit ran out: the whole process group was killed (also when the
    // child had ended but something it left behind still held the output).
    bool timedOut = false;
};
// Errors only for a start failure (Go's texts above) or a broken pipe/poll.
Result<runOutcome> runCaptured(const runOptions& options);

// A pidfd for the process (-1 when the kernel refuses), close-on-exec.
int pidfdOpen(pid_t pid);
// Sends a signal through a pidfd.
Status pidfdSignal(int pidfd, int sig);

}  // namespace ovelix::proc
