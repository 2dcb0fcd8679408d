// Destination lists that running proxy cores read from files, rewritten in
// place when only lists change: staged, checked by the core together, then
// committed or put back.
#pragma once
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "system/staged_file.h"

namespace ovelix::runtime {

inline constexpr const char* hotListPlaceholder = R"({"version":3,"rules":[]})";

// The largest hot list file read back (to compare it and to keep its bytes
// for a restore). The lists behind one file are bounded by the validation
// (a rule set at most 4 MiB of text, the configuration at most 32 MiB), and
// their rendered rules stay well below this.
inline constexpr std::size_t hotListFileLimit = std::size_t(64) << 20;

struct hotListUpdate {
    std::vector<system::stagedFile> staged;     // in bytewise order of the destination
    std::map<std::string, std::string> before;  // destination -> bytes when prepared

    Status commit() const;
    Status restore() const;
    void cleanup() const;
};

Result<std::map<std::string, std::string>> hotDestinationFiles(const config::config& c);
Status ensureHotListFiles(const config::config& c);
Result<hotListUpdate> prepareHotLists(const config::config& c);
Status initializeHotLists(const config::config& c);

}  // namespace ovelix::runtime
