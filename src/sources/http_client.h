// The HTTP client of the downloads (subscriptions, rule sets): one GET with
// an overall time limit and a cap on the decoded body, through libcurl.
//
// libcurl (and the TLS library it brings) is opened on the first request, so
// the processes that never download (the controller, every router RPC and API
// call that fetches nothing) never map it.
//
// What a hostile or broken server meets: the time limit covers connection,
// TLS, redirects, headers and body together; the body is read at most to the
// cap plus one byte, gzip included (a small compressed body cannot grow past
// the cap in memory); response headers are capped too; redirects go only to
// http and https, at most 10 of them; TLS is always verified against the
// system's CA bundle, version 1.2 or later; a final status other than 200 is
// reported without its body being read. Proxies come from libcurl's usual
// variables (http_proxy, https_proxy, all_proxy, no_proxy; never the
// upper-case HTTP_PROXY, which a CGI request header can set). Every socket is
// close-on-exec. No User-Agent is sent unless one is given.
//
// A download URL can hold a secret (a subscription token): no text here ever
// holds it, only libcurl's own description of what failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace ovelix::sources {

struct httpGetRequest {
    std::string url;
    std::chrono::milliseconds timeLimit{0};  // the whole exchange; must be positive
    std::size_t maxBody = 0;                 // decoded bytes
    std::string userAgent;                   // empty: no User-Agent header
};

enum class httpOutcome {
    ok,            // status 200 and the whole body, at most maxBody bytes
    badURL,        // the URL cannot form a request
    transport,     // no final response: connection, name lookup, proxy, TLS, redirects, time limit
    status,        // a final status other than 200 (its body is not read)
    bodyFailed,    // status 200, then reading the body failed (time limit, cut, undecodable)
    bodyTooLarge,  // status 200 and more than maxBody bytes of body
};

struct httpResult {
    httpOutcome outcome = httpOutcome::transport;
    long status = 0;     // the final response's status, when one came
    std::string body;    // the decoded body (outcome ok)
    std::string detail;  // what failed, in libcurl's words; never the URL
};

httpResult httpGet(const httpGetRequest& request);

// The libcurl library this process opens for its first request.
inline constexpr const char* curlLibraryName = "libcurl.so.4";

}  // namespace ovelix::sources
