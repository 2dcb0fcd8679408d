// Stand-in for the guard's configuration writer until it is built: writes the
// file pair the way the writer does, without installing a guard.
#include "config/config.h"
#include "system/staged_file.h"
#include "guard/write_config.h"

namespace ovelix::guard {

Status writeConfig(const config::config& c) {
    auto snapshot = config::configurationSnapshot(c);
    if (!snapshot) return fail(snapshot.error());
    if (auto written = system::replaceFile("/etc/ovelix.json", config::encodeConfigIndent(c) + "\n", true); !written)
        return written;
    return system::replaceFile("/etc/ovelix.json.valid", snapshot->valid, true);
}

}  // namespace ovelix::guard
