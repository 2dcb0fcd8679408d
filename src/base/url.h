// URL parsing with the acceptance rules of Go's net/url.Parse: the scheme
// lower-cased, "//authority" giving the user information and the host (port
// included), percent escapes checked, control characters refused.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// URL.Hostname and URL.Port: the host split at a last ":" followed only by
// digits, then one pair of enclosing brackets removed. "host:" has the port
// "" as a host without a port has.
std::string hostname(const URL& u);
std::string port(const URL& u);

// url.PathUnescape ("+" stays a plus) and url.QueryUnescape ("+" is a blank):
// a "%" must start two hexadecimal digits, else `invalid URL escape "%zz"`.
Result<std::string> pathUnescape(std::string_view s);
Result<std::string> queryUnescape(std::string_view s);

// The escaping url.UserPassword(...).String() applies to a user name or a
// password: everything but letters, digits and -._~$&+,;= as "%XX".
std::string escapeUserinfo(std::string_view s);

// url.Values: every value given for a key, in the order given.
struct Values {
    std::map<std::string, std::vector<std::string>, std::less<>> pairs;

    // Values.Get: the first value for the key, "" when absent.
    std::string get(std::string_view key) const;
};

// What a pair holding a raw ";" does: Go (since 1.17) drops it; share links
// written for older readers still carry such pairs, so their parser keeps them.
enum class semicolons { drop, keep };

// URL.Query(), that is url.ParseQuery with its error ignored: pairs split at
// "&", empty ones skipped, each cut at its first "=" and both sides
// query-unescaped; a pair that does not unescape is dropped.
Values parseQuery(std::string_view rawQuery, semicolons mode = semicolons::drop);

// url.ParseQuery with its error: the first pair that parseQuery drops for a
// raw ";" ("invalid semicolon separator in query") or a bad escape fails the
// whole query.
Result<Values> parseQueryChecked(std::string_view rawQuery);

}  // namespace ovelix::net
