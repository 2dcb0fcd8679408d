/*
 * Turns a test's request into a shell command for the sandboxed router and the text that comes
 * back into an apiHTTPReply. runCGI and runCurl build and run the command, while callCGI and
 * curlAPI check how the run went and hand its output to the matching parser. Failures on either
 * path end in unparsed(), so a caller tests status against 0 and finds the cause in raw. Request
 * bodies travel through files in the router, written before the command that reads them.
 * startWebFront has to succeed before curlAPI can get an answer.
 */
#include "support/api_front.h"

#include <cctype>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ovelix::test {

namespace {

// Equal sizes are settled first, so indexing b stays in range. The casts matter because tolower is
// undefined for negative char values.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
    return true;
}

// The pieces are views into the caller's buffer and must not outlive it. Empty input gives one
// empty piece, and "a\r\nb" gives "a" and "b".
std::vector<std::string_view> splitCRLF(std::string_view s) {
    std::vector<std::string_view> out;
    while (true) {
        std::size_t end = s.find("\r\n");
        out.push_back(s.substr(0, end));
        if (end == std::string_view::npos) break;
        s = s.substr(end + 2);
    }
    return out;
}

// Header lines after the first; false when one has no colon.
bool parseHeaders(const std::vector<std::string_view>& lines, std::size_t from, apiHTTPReply& r) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) return false;
        std::string_view value = lines[i].substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        r.headers.emplace_back(std::string(lines[i].substr(0, colon)), std::string(value));
    }
    return true;
}

// "N Reason" -> status and reason; false when N is not a number.
bool statusAndReason(std::string_view s, apiHTTPReply& r) {
    // For "404 Not Found" the number is "404" and the reason "Not Found"; without a blank the
    // whole text is the number and the reason is empty.
    std::size_t blank = s.find(' ');
    std::string_view number = s.substr(0, blank);
    if (number.size() != 3) return false;
    int n = 0;
    for (char c : number) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    // Set only once all three digits have passed, so a rejected line leaves status at 0.
    r.status = n;
    r.reason = blank == std::string_view::npos ? "" : std::string(s.substr(blank + 1));
    return true;
}

apiHTTPReply unparsed(std::string raw) {
    apiHTTPReply r;
    r.raw = std::move(raw);
    return r;
}

}  // namespace

std::optional<std::string> apiHTTPReply::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (sameName(n, name)) return v;
    return std::nullopt;
}

std::vector<std::string> apiHTTPReply::headerLines() const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) out.push_back(n + ": " + v);
    return out;
}

apiHTTPReply parseCGIReply(std::string_view raw) {
    std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) return unparsed(std::string(raw));
    auto lines = splitCRLF(raw.substr(0, end));
    apiHTTPReply r;
    // The checks run left to right: the prefix test must pass before substr(8) skips the eight
    // characters of "Status: ".
    if (lines.empty() || !lines[0].starts_with("Status: ") || !statusAndReason(lines[0].substr(8), r) ||
        !parseHeaders(lines, 1, r))
        return unparsed(std::string(raw));
    // parseHeaders began at the second line, so the status line is put back in front here, where
    // header("Status") and headerLines() find it.
    r.headers.insert(r.headers.begin(), {"Status", std::string(lines[0].substr(8))});
    r.body = std::string(raw.substr(end + 4));
    r.raw = std::string(raw);
    return r;
}

apiHTTPReply parseHTTPReply(std::string_view raw) {
    std::string_view rest = raw;
    while (true) {
        std::size_t end = rest.find("\r\n\r\n");
        if (end == std::string_view::npos) return unparsed(std::string(raw));
        auto lines = splitCRLF(rest.substr(0, end));
        apiHTTPReply r;
        if (lines.empty() || !lines[0].starts_with("HTTP/")) return unparsed(std::string(raw));
        std::size_t blank = lines[0].find(' ');
        if (blank == std::string_view::npos || !statusAndReason(lines[0].substr(blank + 1), r))
            return unparsed(std::string(raw));
        // An interim "HTTP/1.1 100 Continue" block has no body, so the next reply starts right
        // after its empty line. The loop parses that one into a fresh r.
        if (r.status >= 100 && r.status < 200) {
            rest = rest.substr(end + 4);
            continue;
        }
        if (!parseHeaders(lines, 1, r)) return unparsed(std::string(raw));
        // Taken from rest, not raw, since end counts from the start of the final reply.
        r.body = std::string(rest.substr(end + 4));
        r.raw = std::string(raw);
        return r;
    }
}

std::string apiErrorBody(std::string_view text) {
    // dump() escapes quotes and control characters, and throws if the text is not valid UTF-8.
    return nlohmann::json({{"error", std::string(text)}}).dump() + "\n";
}

std::string bodyLength(const cgiRequest& r) { return std::to_string(r.body.size()); }

shellResult runCGI(const sandbox& router, const cgiRequest& request) {
    if (auto ok = router.writeFile("/run/cgi-driver-body", request.body, 0600); !ok) {
        shellResult failed;
        failed.err = ok.error().text();
        return failed;
    }
    std::string command = "env -i";
    // An absent value adds nothing, while an empty one still sets the variable, as
    // "QUERY_STRING=". Quoting keeps each assignment one shell word.
    auto set = [&](const char* name, const std::optional<std::string>& value) {
        if (value) command += " " + shellQuote(std::string(name) + "=" + *value);
    };
    set("QUERY_STRING", request.query);
    set("REQUEST_METHOD", request.method);
    set("CONTENT_LENGTH", request.contentLength);
    set("HTTP_AUTHORIZATION", request.authorization);
    // env applies assignments from left to right, so an entry here replaces a variable of the same
    // name set above.
    for (const auto& e : request.environment) command += " " + shellQuote(e);
    command += " /usr/bin/ovelix api </run/cgi-driver-body";
    return router.run(command, request.limit);
}

apiHTTPReply callCGI(const sandbox& router, const cgiRequest& request) {
    auto r = runCGI(router, request);
    // Output on standard error counts as failure even with exit status 0, which also catches a
    // body file that could not be written.
    if (r.status != 0 || !r.err.empty())
        return unparsed(fmt::format("exit status {}, standard error: {}\n{}", r.status, r.err, r.out));
    return parseCGIReply(r.out);
}

Status startWebFront(const sandbox& router, const webFrontOptions& options) {
    if (options.addClient)
        if (auto ok = router.addHost({.name = "client",
                                      .routerDevice = "br-lan",
                                      .routerAddresses = {options.address + "/24"},
                                      .hostAddresses = {"198.51.100.10/24"},
                                      .gateway = options.address});
            !ok)
            return ok;
    // Started after addHost, which is given the address that lighttpd is to listen on.
    std::string command = fmt::format("lighttpd-cgi start --listen {}:{} --script-timeout {}", options.address,
                                      options.port, options.scriptTimeoutSeconds);
    if (options.direct) command += " --direct";
    auto r = router.run(command);
    if (r.status != 0) return fail(fmt::format("{}: status {}: {}{}", command, r.status, r.out, r.err));
    return {};
}

std::string apiURL(const webFrontOptions& front, std::string_view query) {
    // The query is appended as it stands, so the caller does any percent-encoding.
    std::string url = fmt::format("http://{}:{}{}", front.address, front.port, apiPath);
    if (!query.empty()) url += "?" + std::string(query);
    return url;
}

shellResult runCurl(const sandbox& router, const curlRequest& request, const webFrontOptions& front) {
    // curl gets one second less than the run's limit, so that it can report its own timeout first:
    // 30000 ms gives 29. The floor is 1, as for 1500 ms. -i puts the headers into the output for
    // parseHTTPReply.
    std::string command = "curl -sS -i --max-time " +
                          std::to_string(std::max<long>(1, long(request.limit.count() / 1000) - 1)) + " -X " +
                          shellQuote(request.method);
    for (const auto& h : request.headers) command += " -H " + shellQuote(h);
    if (request.body) {
        // The host's name is part of the file name, so requests from different hosts do not
        // overwrite each other's body.
        if (auto ok = router.writeFile("/run/curl-body-" + request.host, *request.body, 0600); !ok) {
            shellResult failed;
            failed.err = ok.error().text();
            return failed;
        }
        command += " --data-binary @/run/curl-body-" + request.host;
    }
    for (const auto& o : request.options) command += " " + shellQuote(o);
    command += " " + shellQuote(apiURL(front, request.query));
    return router.runOn(request.host, command, request.limit);
}

apiHTTPReply curlAPI(const sandbox& router, const curlRequest& request, const webFrontOptions& front) {
    auto r = runCurl(router, request, front);
    // Without a fail option curl exits with 0 on an HTTP error too, so a 404 reply is parsed like
    // any other.
    if (r.status != 0) return unparsed(fmt::format("curl status {}: {}\n{}", r.status, r.err, r.out));
    return parseHTTPReply(r.out);
}

std::vector<std::string> webFrontLog(const sandbox& router) {
    std::vector<std::string> lines;
    std::istringstream in(router.run("lighttpd-cgi log").out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace ovelix::test
