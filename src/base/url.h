// URL parsing with the acceptance rules of Go's net/url.Parse: the scheme
// lower-cased, "//authority" giving the user information and the host (port
// included), percent escapes checked, control characters refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovelix::net {

struct URL {
    std::string scheme;    // lower case
    std::string opaque;    // "scheme:opaque" without "//"
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string host;      // unescaped; includes ":port" and IPv6 brackets
    std::string path;      // unescaped
    std::string rawQuery;  // as written, without "?"
    bool forceQuery = false;
    std::string fragment;  // unescaped
};

Result<URL> parseURL(std::string_view raw);

// A URL that parses, has a non-empty host and the scheme http or https.
bool httpURL(std::string_view raw);

}  // namespace ovelix::net
