// The core bundle's manifest: what the shipped proxy core claims to be.
//
// Module corebundle (floor 3): pure description and validation of the bundle
// beside /usr/share/ovelix/core/sing-box.gz. Includes only base.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_record.h"

namespace ovelix::corebundle {

// The oldest core whose rule-set reloading has been verified.
inline constexpr std::string_view minimumVersion = "1.14.4";
// The decompressed executable may not be larger than this (128 MiB).
inline constexpr std::int64_t maximumSize = 134217728;

// manifest.json, one JSON object; unknown keys are ignored.
struct Manifest {
    std::string Version;       // three dot-separated numbers, SupportedVersion
    std::string Arch;          // "amd64"
    std::string SHA256;        // of sing-box.gz as it lies on disk
    std::string BinarySHA256;  // of the decompressed executable; its directory name
    std::int64_t Size = 0;     // bytes of the decompressed executable
    std::string Source;        // not checked
    std::string SourceSHA256;  // must be 32 bytes of hexadecimal
    std::string BuildTags;     // not checked
};
const json::recordTable<Manifest>& jsonTable(const Manifest*);

// A stable version (three canonical decimal numbers) not below 1.14.4.
bool SupportedVersion(std::string_view version);

// The manifest's rules for the architecture given; the first failure.
Status Validate(const Manifest& m, std::string_view arch);

}  // namespace ovelix::corebundle
