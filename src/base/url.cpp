/*
 * Parses URLs and query strings into decoded parts, and escapes user information for the way back.
 * parseURL cuts off the fragment, then parseWithoutFragment takes scheme, query, authority and
 * path from the rest in that order, so that a delimiter inside a later part is not mistaken for an
 * earlier one. Parts are split before unescape decodes them, which keeps an escaped delimiter from
 * splitting anything. The query stays raw in the URL and is decoded pair by pair in parsePairs.
 * Failures travel up as Result errors, and parseURL adds the text being parsed.
 */
#include "base/url.h"

#include "base/quote.h"

namespace ovelix::net {

namespace {

// The part of a URL a text belongs to. While decoding, host and zone restrict what may appear and
// queryComponent turns '+' into a space; the other modes decode alike.
enum class encoding { path, host, zone, userPassword, queryComponent, fragment };

bool isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Gives 0 for a byte that is no hex digit, so callers test with isHex first.
int unhex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Whether a byte has to be escaped in the given part (RFC 3986, as net/url
// reads it); only the host parts consult it while unescaping.
bool shouldEscape(unsigned char c, encoding mode) {
    if (isAlnum(c)) return false;
    if (mode == encoding::host || mode == encoding::zone) {
        // Brackets and the colon must pass because parseHost decodes a host together with its
        // brackets and port.
        switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
        case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
            return false;
        default:
            break;
        }
    }
    switch (c) {
    case '-': case '_': case '.': case '~':
        return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
        switch (mode) {
        case encoding::userPassword:
            // These four would end or split the user information if they stood there unescaped.
            return c == '@' || c == '/' || c == '?' || c == ':';
        case encoding::fragment:
            return false;
        default:
            break;
        }
        break;
    default:
        break;
    }
    if (mode == encoding::fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
    return true;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". The mode decides which escapes
// and plain bytes are refused.
Result<std::string> unescape(std::string_view s, encoding mode) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        if (c == '%') {
            // Both digits must lie within s. The quoted text is clamped to what is left, so "ab%4"
            // reports "%4".
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
                return fail("invalid URL escape " + quote(s.substr(i, 3)));
            // "%2F" gives 2 << 4 | 15 = 47, the slash.
            unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
            std::string_view esc = s.substr(i, 3);
            // In a host only non-ASCII bytes may be escaped (and "%25", the
            // escaped percent that introduces a zone).
            if (mode == encoding::host && unhex(s[i + 1]) < 8 && esc != "%25")
                return fail("invalid URL escape " + quote(esc));
            // A zone may escape a space, the percent sign and whatever a host may hold plainly;
            // "%2F" is refused.
            if (mode == encoding::zone && esc != "%25" && v != ' ' && shouldEscape(v, encoding::host))
                return fail("invalid URL escape " + quote(esc));
            out.push_back(static_cast<char>(v));
            i += 3;
            continue;
        }
        // Bytes from 0x80 up pass unescaped; the check concerns ASCII only.
        if ((mode == encoding::host || mode == encoding::zone) && c < 0x80 && shouldEscape(c, mode))
            return fail("invalid character " + quote(s.substr(i, 1)) + " in host name");
        out.push_back(mode == encoding::queryComponent && c == '+' ? ' ' : static_cast<char>(c));
        ++i;
    }
    return out;
}

// Takes the port with its leading colon. Nothing at all and a lone ":" both pass; ":80a" does not.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    for (char c : port.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

// Returns the decoded host with its brackets and port still in place; hostname and port separate
// them later.
Result<std::string> parseHost(std::string_view host) {
    if (host.starts_with('[')) {
        std::size_t i = host.rfind(']');
        if (i == std::string_view::npos) return fail("missing ']' in host");
        std::string_view colonPort = host.substr(i + 1);
        if (!validOptionalPort(colonPort)) return fail("invalid port " + quote(colonPort) + " after host");
        // The zone is decoded under its own rules, so the host is split in three.
        // "[fe80::1%25en0]:80" yields "[fe80::1", "%en0" and "]:80", joined to "[fe80::1%en0]:80".
        std::size_t zone = host.substr(0, i).find("%25");
        if (zone != std::string_view::npos) {
            auto h1 = unescape(host.substr(0, zone), encoding::host);
            if (!h1) return fail(h1.error());
            auto h2 = unescape(host.substr(zone, i - zone), encoding::zone);
            if (!h2) return fail(h2.error());
            auto h3 = unescape(host.substr(i), encoding::host);
            if (!h3) return fail(h3.error());
            return *h1 + *h2 + *h3;
        }
    } else if (std::size_t i = host.rfind(':'); i != std::string_view::npos) {
        std::string_view colonPort = host.substr(i);
        if (!validOptionalPort(colonPort)) return fail("invalid port " + quote(colonPort) + " after host");
    }
    return unescape(host, encoding::host);
}

// Runs on the raw text, before decoding, so '%' has to be allowed. '@' is allowed too, since the
// authority is split at its last one.
bool validUserinfo(std::string_view s) {
    for (unsigned char c : s) {
        if (isAlnum(c)) continue;
        switch (c) {
        case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
        case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
            continue;
        default:
            return false;
        }
    }
    return true;
}

Status parseAuthority(std::string_view authority, URL& u) {
    // The last '@' separates: "a@b@host" has the user information "a@b" and the host "host".
    std::size_t at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return fail(host.error());
    // The host is stored before the user information is checked, so after a failure u is partly
    // filled; the caller then discards it.
    u.host = std::move(*host);
    if (at == std::string_view::npos) return {};
    std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) return fail("net/url: invalid userinfo");
    // The first colon separates, so "u:p:q" gives the password "p:q". An escaped "%3A" in the name
    // is still encoded here and does not split.
    std::size_t colon = userinfo.find(':');
    auto user = unescape(userinfo.substr(0, colon), encoding::userPassword);
    if (!user) return fail(user.error());
    u.username = std::move(*user);
    // "u:" sets an empty password, while "u" leaves the field untouched.
    if (colon != std::string_view::npos) {
        auto pass = unescape(userinfo.substr(colon + 1), encoding::userPassword);
        if (!pass) return fail(pass.error());
        u.password = std::move(*pass);
    }
    return {};
}

// The scheme ends at the first ':' when every byte before it is a letter, or
// a digit, '+', '-', '.' after the first; otherwise there is none.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view raw) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
        unsigned char c = raw[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            // A scheme cannot start with these, so the whole text is handed back as the rest.
            if (i == 0) return std::pair{std::string_view{}, raw};
            continue;
        }
        if (c == ':') {
            if (i == 0) return fail("missing protocol scheme");
            return std::pair{raw.substr(0, i), raw.substr(i + 1)};
        }
        return std::pair{std::string_view{}, raw};
    }
    return std::pair{std::string_view{}, raw};
}

Result<URL> parseWithoutFragment(std::string_view raw) {
    // Covers the query as well, which is stored without passing through unescape. Empty input
    // passes and gives a URL with nothing set.
    for (unsigned char c : raw)
        if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
    URL u;
    if (raw == "*") {
        u.path = "*";
        return u;
    }
    auto split = splitScheme(raw);
    if (!split) return fail(split.error());
    auto [scheme, rest] = *split;
    for (char c : scheme) u.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);

    // Only a single '?' at the very end counts as an empty query. In "a?b?" the first one
    // separates, and the query is "b?".
    if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
        u.forceQuery = true;
        rest.remove_suffix(1);
    } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        u.rawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    if (!rest.starts_with('/')) {
        // Without a slash after the scheme there is no authority or path: "mailto:a@b" keeps "a@b"
        // as opaque, undecoded.
        if (!u.scheme.empty()) {
            u.opaque = std::string(rest);
            return u;
        }
        // "1a:b" has no valid scheme and is refused here, whereas "./a:b" passes because its colon
        // lies in the second segment.
        std::string_view segment = rest.substr(0, rest.find('/'));
        if (segment.find(':') != std::string_view::npos)
            return fail("first path segment in URL cannot contain colon");
    }

    if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        std::size_t slash = authority.find('/');
        // The path is taken, with its slash, before authority is shortened, because it is cut from
        // that same view.
        rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
        if (slash != std::string_view::npos) authority = authority.substr(0, slash);
        if (auto st = parseAuthority(authority, u); !st) return fail(st.error());
    }
    // After decoding, "a%2Fb" and "a/b" give the same path.
    auto path = unescape(rest, encoding::path);
    if (!path) return fail(path.error());
    u.path = std::move(*path);
    return u;
}

}  // namespace

Result<URL> parseURL(std::string_view raw) {
    // The first '#' starts the fragment; further ones belong to it.
    std::size_t hash = raw.find('#');
    std::string_view beforeFragment = raw.substr(0, hash);
    auto u = parseWithoutFragment(beforeFragment);
    // Go names only the part it parsed; an error in the fragment names it all.
    if (!u) return fail(wrap(u.error(), "parse " + quote(beforeFragment)));
    if (hash != std::string_view::npos) {
        auto frag = unescape(raw.substr(hash + 1), encoding::fragment);
        if (!frag) return fail(wrap(frag.error(), "parse " + quote(raw)));
        u->fragment = std::move(*frag);
    }
    return u;
}

// "http:example.com" is rejected: it parses, but as opaque text with an empty host.
bool httpURL(std::string_view raw) {
    auto u = parseURL(raw);
    return u && !u->host.empty() && (u->scheme == "http" || u->scheme == "https");
}

namespace {

// The port goes first, so that the brackets are outermost when they are stripped: "[::1]:80" gives
// "::1" and "80". For "[::1]" the last colon is followed by "1]", which is no port, and nothing is
// cut.
std::pair<std::string_view, std::string_view> hostAndPort(std::string_view hostPort) {
    std::string_view host = hostPort, port;
    if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {host, port};
}

}  // namespace

// The views point into u.host, so a copy is returned.
std::string hostname(const URL& u) { return std::string(hostAndPort(u.host).first); }

std::string port(const URL& u) { return std::string(hostAndPort(u.host).second); }

Result<std::string> pathUnescape(std::string_view s) { return unescape(s, encoding::path); }

Result<std::string> queryUnescape(std::string_view s) { return unescape(s, encoding::queryComponent); }

// Escapes what would split the user information when parsed again: "a:b" becomes "a%3Ab". A '%' is
// escaped too, so that decoding restores the input.
std::string escapeUserinfo(std::string_view s) {
    static constexpr char upperHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (!shouldEscape(c, encoding::userPassword)) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out.push_back('%');
        out.push_back(upperHex[c >> 4]);
        out.push_back(upperHex[c & 15]);
    }
    return out;
}

// The first value given for the key. A missing key and an empty value look the same to the caller.
std::string Values::get(std::string_view key) const {
    auto it = pairs.find(key);
    return it == pairs.end() || it->second.empty() ? std::string() : it->second.front();
}

namespace {

// The loop of url.ParseQuery: the pairs kept and, in `firstError`, the error
// of the first pair dropped (a raw ";" wins over an earlier escape error, as
// Go overwrites it).
Values parsePairs(std::string_view rawQuery, semicolons mode, std::optional<Error>& firstError) {
    Values values;
    while (!rawQuery.empty()) {
        std::size_t amp = rawQuery.find('&');
        std::string_view pair = rawQuery.substr(0, amp);
        // Advances before any check, so each continue below moves on to the next pair.
        rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
        if (mode == semicolons::drop && pair.find(';') != std::string_view::npos) {
            firstError = Error("invalid semicolon separator in query");
            continue;
        }
        if (pair.empty()) continue;
        // The first '=' separates: "a=b=c" gives "b=c" as the value, and "a" alone gets an empty
        // one.
        std::size_t eq = pair.find('=');
        auto key = queryUnescape(pair.substr(0, eq));
        if (!key) {
            if (!firstError) firstError = key.error();
            continue;
        }
        auto value = queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!value) {
            if (!firstError) firstError = value.error();
            continue;
        }
        // Repeated keys collect their values in the order of the query.
        values.pairs[std::move(*key)].push_back(std::move(*value));
    }
    return values;
}

}  // namespace

// Pairs that do not decode are left out silently; the rest are still returned.
Values parseQuery(std::string_view rawQuery, semicolons mode) {
    std::optional<Error> ignored;
    return parsePairs(rawQuery, mode, ignored);
}

// One dropped pair fails the whole query, a raw ';' included.
Result<Values> parseQueryChecked(std::string_view rawQuery) {
    std::optional<Error> error;
    Values values = parsePairs(rawQuery, semicolons::drop, error);
    if (error) return fail(*error);
    return values;
}

}  // namespace ovelix::net
