// A configuration from its JSON text, decoded without validation (a test's
// fixtures may be incomplete); a text that does not decode fails the test.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "config/config_json.h"
#include "config/records.h"

namespace ovelix::store::test {

inline config::config configFrom(const std::string& text) {
    config::config c;
    auto ok = json::unmarshal(text, c);
    EXPECT_TRUE(ok) << text << ": " << (ok ? "" : ok.error().text());
    return c;
}

}  // namespace ovelix::store::test
