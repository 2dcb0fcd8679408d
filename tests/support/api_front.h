// The HTTP management API as its clients reach it, for system tests in a
// sandboxed router (support/sandbox.h):
//
//   - the CGI driver: `ovelix api` run inside the router with exactly the
//     CGI variables and the body a test gives (no web server), its reply
//     parsed;
//   - the web front: Debian's lighttpd serving the package's CGI entry
//     (testbed/bin/lighttpd-cgi), and curl run on a LAN host of the router.
//
//   sandbox router;
//   auto r = callCGI(router, {.query = "resource=status", .authorization = "Bearer t"});
//   EXPECT_EQ(r.status, 200);
//
//   ASSERT_TRUE(startWebFront(router));          // lighttpd on 198.51.100.1:80, host "client"
//   auto h = curlAPI(router, {.query = "resource=schema", .headers = {"Authorization: Bearer t"}});
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "support/sandbox.h"

namespace ovelix::test {

// A reply: a CGI reply ("Status:" header) or an HTTP one (status line).
struct apiHTTPReply {
    int status = 0;  // 0: the reply could not be parsed (raw holds it)
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;
    std::string raw;  // the whole reply, headers included

    // The value of the first header of that name (any case), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    // The header lines as sent ("Name: value"), in order.
    std::vector<std::string> headerLines() const;
};

// The body of an error reply: {"error": text} and a line feed, as the API
// writes it for a text without "<", ">", "&" or line separators.
std::string apiErrorBody(std::string_view text);

// A CGI reply: header lines ended by CR LF (the first "Status: N Reason"),
// an empty line, the body. status 0 when the form is wrong.
apiHTTPReply parseCGIReply(std::string_view raw);
// An HTTP/1.x reply as curl -i prints it (interim 1xx replies skipped).
apiHTTPReply parseHTTPReply(std::string_view raw);

// One request for the CGI driver. Absent variables are not set at all; the
// program's environment holds nothing else but `environment` (no PATH unless
// given there).
struct cgiRequest {
    std::string method = "GET";
    std::optional<std::string> query = "";
    std::optional<std::string> authorization;
    // CONTENT_LENGTH: absent unless given; bodyLength() gives the body's.
    std::optional<std::string> contentLength;
    std::string body;
    std::vector<std::string> environment;  // further "NAME=value"
    std::chrono::milliseconds limit = std::chrono::seconds(30);
};

// The request's body length as CONTENT_LENGTH text.
std::string bodyLength(const cgiRequest& r);

// Runs /usr/bin/ovelix api in the router with the request; the body is its
// standard input (written to a file in the router first, so that a large one
// costs no pipe round trips).
shellResult runCGI(const sandbox& router, const cgiRequest& request);
// The same, parsed; the program's exit status must be 0 and it must write
// nothing on standard error, else status is 0 and raw says why.
apiHTTPReply callCGI(const sandbox& router, const cgiRequest& request);

inline constexpr const char* apiPath = "/cgi-bin/ovelix-api";

struct webFrontOptions {
    std::string address = "198.51.100.1";  // the router's LAN address lighttpd listens on
    int port = 80;
    bool direct = false;  // lighttpd runs the program itself (its own environment: no PATH)
    int scriptTimeoutSeconds = 60;
    // Adds the LAN host "client" (198.51.100.10/24) on the router's br-lan
    // (198.51.100.1/24); false when the test made its LAN already.
    bool addClient = true;
};

// Starts lighttpd-cgi in the router; returns once it answers.
Status startWebFront(const sandbox& router, const webFrontOptions& options = {});

// One request through the web front with curl on a LAN host.
struct curlRequest {
    std::string method = "GET";  // passed with -X
    std::string query;           // after "?" (none when empty)
    std::vector<std::string> headers;  // "Name: value", each one -H
    std::optional<std::string> body;   // sent with --data-binary from a file in the router
    std::vector<std::string> options;  // further curl arguments, as given
    std::string host = "client";
    std::chrono::milliseconds limit = std::chrono::seconds(30);
};
// The URL of the API on the front.
std::string apiURL(const webFrontOptions& front, std::string_view query = "");
shellResult runCurl(const sandbox& router, const curlRequest& request, const webFrontOptions& front = {});
apiHTTPReply curlAPI(const sandbox& router, const curlRequest& request, const webFrontOptions& front = {});

// The front's CGI log (lighttpd-cgi log): "start PID METHOD URI", "exit PID
// STATUS", "kill PID timeout|client", one per line.
std::vector<std::string> webFrontLog(const sandbox& router);

}  // namespace ovelix::test
