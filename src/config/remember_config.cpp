#include "config/config.h"
#include "system/staged_file.h"

namespace ovelix::config {

Status rememberConfig(const std::string& path, const config& c) {
    if (!c.recovery.empty()) return {};  // never refreshed from itself
    auto snapshot = configurationSnapshot(c);
    if (!snapshot) return fail(snapshot.error());
    std::string validPath = path + ".valid";
    // A longer file differs anyway, so no more than the snapshot is read.
    if (auto current = readWholeFile(validPath, snapshot->valid.size()); current && *current == snapshot->valid) return {};
    return system::replaceFile(validPath, snapshot->valid, true);
}

}  // namespace ovelix::config
