// Loading, copying, revision and snapshot of the configuration.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/records.h"
#include "system/whole_file.h"

namespace ovelix::config {

// The version of this executable, as `version` prints it.
inline constexpr const char* ovelixVersion = "0.10.1";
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

// The largest configuration file read (the main file and its valid copy). A
// save request carries at most 16 MiB of compact JSON; the file is written
// indented and with the HTML escapes, so it is given twice that.
inline constexpr std::size_t maxConfigFileBytes = 33554432;

// The bounded whole-file read (system/whole_file.h), under its old name here.
using system::readWholeFile;

// Serialisations: compact, and indented by two spaces (no trailing newline).
std::string encodeConfig(const config& c);
std::string encodeConfigIndent(const config& c);

}  // namespace ovelix::config
