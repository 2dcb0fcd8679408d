#include "api/api_request.h"

#include <cstdlib>

#include <fmt/format.h>

#include "api/api_tables.h"
#include "base/decimal.h"
#include "base/digest.h"
#include "base/unicode.h"
#include "base/url.h"
#include "system/whole_file.h"

namespace ovelix::api {

namespace {

std::optional<std::string> variable(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace

cgiVariables cgiEnvironment() {
    return {variable("QUERY_STRING"), variable("REQUEST_METHOD"), variable("CONTENT_LENGTH"),
            variable("HTTP_AUTHORIZATION")};
}

std::expected<apiRequest, apiResponse> checkRequest(std::string_view query, std::string_view method) {
    auto values = net::parseQueryChecked(query);
    if (!values) return std::unexpected(apiError(400, "invalid query string"));
    for (const auto& [key, given] : values->pairs)
        if ((key != "resource" && key != "id" && key != "action") || given.size() != 1)
            return std::unexpected(apiError(400, "invalid query parameter"));

    apiRequest r;
    r.method = std::string(method);
    r.resource = values->get("resource");
    if (r.resource.empty()) r.resource = "status";
    r.id = values->get("id");
    r.action = values->get("action");

    if (classOf(r.resource) == resourceClass::none) return std::unexpected(apiError(404, "resource not found"));
    if (!r.action.empty() && !acceptsAction(r.resource, r.action))
        return std::unexpected(apiError(400, "unsupported action for this resource"));
    r.allow = std::string(allowedMethods(r.resource, r.action));
    if (!r.id.empty() && refusesID(r.action))
        return std::unexpected(apiError(400, "this action does not accept query id"));
    if (!methodAllowed(r.allow, r.method)) return std::unexpected(apiReply(405, r.allow, store::errorReply("method not allowed")));
    return r;
}

bool apiAuthenticated(std::string_view token, std::string_view header) {
    header = unicode::trimSpace(header);
    std::size_t blank = header.find(' ');
    if (blank == std::string_view::npos) return false;
    std::string_view scheme = header.substr(0, blank);
    std::string_view credential = header.substr(blank + 1);
    credential.remove_prefix(std::min(credential.find_first_not_of(' '), credential.size()));
    if (unicode::foldKey(scheme) != unicode::foldKey("Bearer") || token.empty()) return false;
    // Digests of equal length, every byte compared: the time taken says
    // nothing about how much of the credential was right.
    const auto want = sha256(token);
    const auto got = sha256(credential);
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < want.size(); ++i) difference = difference | (want[i] ^ got[i]);
    return difference == 0;
}

std::string bodyLimitText(long limit) { return fmt::format("expected a JSON object of at most {} bytes", limit); }

std::expected<std::size_t, apiResponse> announcedLength(const std::optional<std::string>& contentLength, long limit) {
    std::optional<std::int64_t> n;
    if (contentLength) n = strconvAtoi(*contentLength);
    if (!n || *n < 1 || *n > limit) return std::unexpected(apiError(400, bodyLimitText(limit)));
    return std::size_t(*n);
}

std::expected<std::string, apiResponse> readBody(int fd, std::size_t length, std::chrono::milliseconds stall) {
    auto body = system::readAtMost(fd, length, stall);
    if (!body || body->size() != length) return std::unexpected(apiError(400, badBodyText));
    return std::move(*body);
}

std::expected<apiBody, apiResponse> decodeBody(std::string_view text) {
    apiBody body;
    if (!json::unmarshal(text, body) || body.empty()) return std::unexpected(apiError(400, badBodyText));
    return body;
}

}  // namespace ovelix::api
