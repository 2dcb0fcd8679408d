#include "api/api_reply.h"

#include <fmt/format.h>

namespace ovelix::api {

namespace {

void line(std::string& out, std::string_view text) {
    out += text;
    out += "\r\n";
}

// The header lines and the empty line, in a buffer with `room` bytes more
// for the body.
std::string replyHeader(int status, std::string_view allow, std::size_t room) {
    std::string out;
    out.reserve(room + 256);
    line(out, fmt::format("Status: {} {}", status, reasonPhrase(status)));
    line(out, "Content-Type: application/json");
    line(out, "Cache-Control: no-store");
    if (status == 401) line(out, "WWW-Authenticate: Bearer");
    if (status == 405) line(out, fmt::format("Allow: {}", allow));
    out += "\r\n";
    return out;
}

}  // namespace

std::string_view reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
    }
}

apiResponse apiReply(int status, std::string_view allow, const apiValue& value) {
    // Room for what is encoded already (a configuration: megabytes) up
    // front: growing past it would double the buffer while the old one is
    // still held.
    std::size_t room = 256;
    for (const auto& [key, member] : value) {
        room += key.size() + 8;
        if (const auto* encoded = std::get_if<store::encodedJSON>(&member.v)) room += encoded->bytes.size();
    }
    apiResponse r{replyHeader(status, allow, room)};
    store::appendReply(r.bytes, value);
    r.bytes += '\n';
    return r;
}

apiResponse apiEncodedReply(int status, const store::encodedJSON& value) {
    apiResponse r{replyHeader(status, "", value.bytes.size() + 1)};
    r.bytes += value.bytes;
    r.bytes += '\n';
    return r;
}

apiResponse apiError(int status, std::string_view message) { return apiReply(status, "", store::errorReply(message)); }

apiResponse apiOutcome(int status, const apiValue& value, const std::optional<Error>& error) {
    if (error) return apiError(409, error->text());
    return apiReply(status, "", value);
}

apiResponse apiOutcome(int status, const apiValue& value, const Status& done) {
    return apiOutcome(status, value, done ? std::nullopt : std::optional<Error>(done.error()));
}

apiResponse apiOutcome(int status, const Result<apiValue>& outcome) {
    if (!outcome) return apiError(409, outcome.error().text());
    return apiReply(status, "", *outcome);
}

apiResponse textDownload(std::string_view resource, std::string_view revision, std::string_view text) {
    apiResponse r;
    std::string& out = r.bytes;
    out.reserve(text.size() + 256);
    line(out, "Status: 200 OK");
    line(out, "Content-Type: text/tab-separated-values; charset=utf-8");
    line(out, "Cache-Control: no-store");
    line(out, fmt::format("Content-Disposition: attachment; filename=ovelix-{}.txt", resource));
    line(out, fmt::format("X-Config-Revision: {}", revision));
    out += "\r\n";
    out += text;
    return r;
}

}  // namespace ovelix::api
