// PassWall coexistence: PassWall, when installed beside this system, must
// leave alone the LAN flows the guard classified (connection label 126).
// Its nftables script is patched so that its own reloads keep the exception,
// a priority rule goes first into its live chains, and all of it can be
// undone. Nothing is done when PassWall's script is absent.
//
// Floor: src/guard (above src/runtime, below src/ppp and src/controller).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ovelix::guard {

inline constexpr const char* passwallScriptPath = "/usr/share/passwall/nftables.sh";
inline constexpr const char* passwallBackupPath = "/usr/share/passwall/nftables.sh.before-ovelix-priority";
inline constexpr const char* connlabelPath = "/etc/xtables/connlabel.conf";
inline constexpr std::string_view passwallPriorityComment = "ovelix priority";

// The script with its dstnat and mangle_prerouting entries made to skip
// classified flows (install) or put back as they were (removal).
Result<std::string> patchPasswallScript(std::string_view text, bool install);

// Install: patch the script, add the priority rule to the live chains.
// Removal: unpatch the script, delete the priority rules and the tracked
// flows carrying label 126, so that PassWall takes them anew.
Status protectPasswall(bool install);

// Deletes every tracked flow that carries connection label 126 (both families).
Status clearAccessOwnership();

}  // namespace ovelix::guard
