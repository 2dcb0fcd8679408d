// Destination lists that running proxy cores read from files, rewritten in
// place when only lists change: staged, checked by the core together, then
// committed or put back.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "system/staged_file.h"

namespace ovelix::runtime {

inline constexpr const char* hotListPlaceholder = R"({"version":3,"rules":[]})";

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
