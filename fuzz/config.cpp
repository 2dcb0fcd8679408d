// The configuration decoder with validation, as every read of
// /etc/ovelix.json runs it; an accepted configuration must encode, and decode
// again to the same configuration.
#include "config/config.h"
#include "fuzz.h"

using namespace ovelix;

OVELIX_FUZZ_TARGET(input) {
    auto decoded = config::decodeConfig(input);
    if (decoded.error) return;
    const std::string compact = config::encodeConfig(decoded.value);
    auto again = config::decodeConfig(compact);
    fuzz::require(!again.error, "an accepted configuration decodes again");
    fuzz::require(config::encodeConfig(again.value) == compact, "encoding is stable");
    fuzz::require(config::encodeConfigIndent(decoded.value).size() >= compact.size(), "indenting only adds");
}
