// The hidden runtime sub-commands of the executable, looked at before every
// other command word but the private-core commands: the worker log relay,
// the handoff protocol this executable speaks and the check of a handoff
// file by the executable that is about to take it over.
//
// Module upgrade (floor 8): includes the modules below it; never cli.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace ovelix::upgrade {

// The handoff protocol number this executable reads and writes.
inline constexpr int handoffProtocol = 1;

// The exit status when the arguments (after the program name) are one of the
// runtime sub-commands, nothing otherwise.
std::optional<int> runtimeCommand(std::span<const std::string> args);

}  // namespace ovelix::upgrade
