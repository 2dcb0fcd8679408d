#include "config/config.h"

// Interim until the JSON codec lands: nothing decodes yet.
namespace ovelix::config {

decodedConfig decodeConfig(std::string_view) { return {config{}, Error("configuration decoding is not available")}; }

Result<config> readConfig(const std::string&) { return fail("configuration decoding is not available"); }

config clone(const config& c) { return c; }

std::string configRevision(const config&) { return {}; }

Result<configSnapshot> configurationSnapshot(const config&) { return fail("configuration encoding is not available"); }

Status rememberConfig(const std::string&, const config&) { return fail("configuration encoding is not available"); }

std::string encodeConfig(const config&) { return {}; }

std::string encodeConfigIndent(const config&) { return {}; }

}  // namespace ovelix::config
