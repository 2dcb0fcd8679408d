// The one runner of short external programs.
//
// Module system (floor 1, beside base): the operating-system helpers every
// module shares. Includes only base and system.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovelix::system {

inline constexpr std::chrono::milliseconds commandTimeLimit{5000};

// Runs program (looked up on PATH unless it holds a '/') with args, standard
// input fed from `input`, standard output and error collected together.
// Success: the combined output, unchanged. Failure: the error
// "%s %s: %w: %s" (program, args joined by blanks, cause, trimmed output);
// the cause (exit status, signal, errno, time limit) stays testable.
// At the time limit the child's whole process group is killed.
Result<std::string> command(std::string_view input, std::string_view program,
                            const std::vector<std::string>& args,
                            std::chrono::milliseconds limit = commandTimeLimit);

// What bounds one run besides its input.
struct commandLimits {
    std::chrono::milliseconds time = commandTimeLimit;
    // The largest file the program may write, in bytes (its RLIMIT_FSIZE); a
    // write beyond it fails, and the program ends by SIGXFSZ unless it
    // ignores that signal. Unset: no limit of ours.
    std::optional<std::uint64_t> fileSize;
};

// command() under these limits.
Result<std::string> command(std::string_view input, std::string_view program,
                            const std::vector<std::string>& args, const commandLimits& limits);

// The same run, with what the program printed kept beside its failure: for
// callers whose own error text quotes the output (a service action that
// tells the administrator to look at the system log).
struct commandOutcome {
    std::string output;          // the combined output, unchanged
    std::optional<Error> error;  // command's error; none on success
};
commandOutcome commandWithOutput(std::string_view input, std::string_view program,
                                 const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit = commandTimeLimit);

}  // namespace ovelix::system
