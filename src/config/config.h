// Loading, copying, revision and snapshot of the configuration.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/records.h"

namespace ovelix::config {

inline constexpr const char* installedConfigPath = "/etc/ovelix.json";
inline constexpr const char* recoveryNotice = "主配置无效，正在使用最后一次有效配置；保存或导入正确配置后恢复正常。";

// A decoded configuration and the error of decoding or validating it; the
// configuration is returned even when the error is set.
struct decodedConfig {
    config value;
    std::optional<Error> error;
};

// Exactly one JSON value, then validation.
decodedConfig decodeConfig(std::string_view data);
// The file, else its checksummed valid copy (recovery set).
Result<config> readConfig(const std::string& path);
config clone(const config& c);
std::string configRevision(const config& c);

struct configSnapshot {
    std::string compact;  // the configuration's compact JSON
    std::string sha256;   // its lower-case hex SHA-256
    std::string valid;    // {"config":...,"sha256":...}
};
Result<configSnapshot> configurationSnapshot(const config& c);
Status rememberConfig(const std::string& path, const config& c);

// The whole file (open and read errors as Go's *PathError texts).
Result<std::string> readWholeFile(const std::string& path);

// Serialisations: compact, and indented by two spaces (no trailing newline).
std::string encodeConfig(const config& c);
std::string encodeConfigIndent(const config& c);

}  // namespace ovelix::config
