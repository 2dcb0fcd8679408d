// HTTP API requests as a web server hands them over: the query string and
// the method, the Authorization header, CONTENT_LENGTH and the body. The
// input is those four texts separated by newlines (the body last, whole).
#include "api/api_request.h"
#include "api/api_tables.h"
#include "fuzz.h"

using namespace ovelix;

namespace {

// Cuts the text before the next newline off the front of rest. "a\nb" gives "a" and leaves "b";
// without a newline it gives everything and leaves rest empty, so the fields read after it are
// empty too.
std::string_view nextLine(std::string_view& rest) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The npos case needs its own branch: npos + 1 wraps to 0, and rest would keep the text just
    // taken.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return line;
}

// The space after the status makes the code match whole, and the ending shows that the JSON object
// was closed.
bool isReply(const api::apiResponse& r, std::string_view status) {
    return r.bytes.starts_with("Status: " + std::string(status) + " ") && r.bytes.ends_with("}\n");
}

}  // namespace

OVELIX_FUZZ_TARGET(input) {
    std::string_view rest = input;
    const std::string_view query = nextLine(rest);
    const std::string_view header = nextLine(rest);
    const std::string_view length = nextLine(rest);
    const std::string_view body = rest;

    for (std::string_view method : {"GET", "POST", "PATCH", "DELETE"}) {
        auto r = api::checkRequest(query, method);
        if (!r) {
            const auto& b = r.error().bytes;
            fuzz::require(isReply(r.error(), "400") || isReply(r.error(), "404") || isReply(r.error(), "405"),
                          "a refusal is a 400, 404 or 405 reply");
            // Comparing the two bools checks both directions: a 405 without Allow fails, and so
            // does a 400 or 404 with it. The leading line break ties the match to the start of a
            // header line.
            fuzz::require((b.find("\r\nAllow: ") != std::string::npos) == b.starts_with("Status: 405"),
                          "Allow exactly with 405");
            continue;
        }
        fuzz::require(api::classOf(r->resource) != api::resourceClass::none, "a known resource");
        fuzz::require(api::methodAllowed(r->allow, r->method), "an allowed method");
        fuzz::require(r->action.empty() || api::acceptsAction(r->resource, r->action), "an accepted action");
    }

    const bool accepted = api::apiAuthenticated("s3cret", header);
    // One direction only: a header that holds the token may still be refused.
    fuzz::require(!accepted || header.find("s3cret") != std::string_view::npos, "the token is in the header");
    // An unset token must refuse even an empty header, which would compare equal to it.
    fuzz::require(!api::apiAuthenticated("", header), "no token, no access");

    auto n = api::announcedLength(std::string(length), api::smallBodyLimit);
    if (n) fuzz::require(*n >= 1 && *n <= std::size_t(api::smallBodyLimit), "a length within the limit");
    else fuzz::require(isReply(n.error(), "400"), "a bad length is a 400 reply");

    auto b = api::decodeBody(body);
    if (b) fuzz::require(!b->empty(), "a body has members");
    else fuzz::require(isReply(b.error(), "400"), "a bad body is a 400 reply");
}
