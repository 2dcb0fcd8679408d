#include "support/management_files.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/derived.h"

namespace ovelix::test {

std::string preparedRevision(std::string_view file) {
    auto decoded = config::decodeConfig(file);
    if (decoded.error) ADD_FAILURE() << "configuration does not decode: " << decoded.error->text();
    if (auto ok = config::assignL2TPPorts(decoded.value); !ok) ADD_FAILURE() << ok.error().text();
    return config::configRevision(decoded.value);
}

}  // namespace ovelix::test
