// The request pipeline of `ovelix api`.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "api/api.h"
#include "api/api_handlers.h"
#include "api/api_tables.h"
#include "config/config.h"
#include "config/derived.h"
#include "ppp/ppp_staging.h"
#include "store/rpc_hooks.h"
#include "system/lock_file.h"
#include "system/own_session.h"
#include "texttransfer/list_transfer.h"

namespace ovelix::api {

namespace {

constexpr const char* unavailableText = "configuration unavailable";
constexpr const char* invalidTokenText = "invalid token";
constexpr const char* busyText = "configuration is busy, retry";

// The configuration file, or the reply for its absence; authenticated.
std::expected<config::config, apiResponse> authenticatedConfiguration(std::string_view authorization) {
    auto c = config::readConfig(config::installedConfigPath);
    if (!c) return std::unexpected(apiError(503, unavailableText));
    if (!apiAuthenticated(c->Token, authorization)) return std::unexpected(apiError(401, invalidTokenText));
    return std::move(*c);
}

apiResponse dispatchWrite(const apiRequest& r, const apiBody& body, const config::config& config) {
    if (!r.action.empty()) return apiAction(r.resource, r.id, r.action, body, config);
    if (r.resource == "lists") return apiSaveLists(body, config);
    if (r.resource == "settings") return apiSaveSettings(body, config);
    return apiWrite(r.method, r.resource, r.id, body, config);
}

apiResponse readRequest(const apiRequest& r, config::config& config) {
    if (auto refused = prepareConfiguration(config)) return *refused;
    if (r.action == "export_text") {
        auto exported = texttransfer::exportTextRows(r.resource, config);
        if (!exported) return apiError(409, exported.error().text());
        return textDownload(r.resource, config::configRevision(config), exported->text);
    }
    return apiRead(r, config);
}

// The body a write carries, decoded; empty for the requests that read none.
std::expected<apiBody, apiResponse> requestBody(const apiRequest& r, const cgiVariables& cgi, int input) {
    if (!readsBody(r.method, r.action)) return apiBody{};
    auto length = announcedLength(cgi.contentLength, bodyLimit(r.resource, r.action));
    if (!length) return std::unexpected(length.error());
    auto text = readBody(input, *length);
    if (!text) return std::unexpected(text.error());
    return decodeBody(*text);
}

}  // namespace

std::optional<apiResponse> prepareConfiguration(config::config& config) {
    if (auto ok = ppp::syncPPPAuth(config); !ok) return apiError(503, ok.error().text());
    if (auto ok = config::assignL2TPPorts(config); !ok) return apiError(409, ok.error().text());
    return std::nullopt;
}

apiResponse apiLockedWrite(const apiRequest& request, const apiBody& body, std::string_view authorization) {
    auto unlock = system::lockFile("config");
    if (!unlock) return apiError(409, busyText);
    const system::heldLock held{std::move(*unlock)};

    auto config = authenticatedConfiguration(authorization);
    if (!config) return config.error();
    if (auto refused = prepareConfiguration(*config)) return *refused;
    return dispatchWrite(request, body, *config);
}

apiResponse apiHandle(const cgiVariables& cgi, int input) {
    auto request = checkRequest(cgi.query.value_or(""), cgi.method.value_or(""));
    if (!request) return request.error();
    const std::string authorization = cgi.authorization.value_or("");
    auto config = authenticatedConfiguration(authorization);
    if (!config) return config.error();
    if (request->method == "GET") return readRequest(*request, *config);

    auto body = requestBody(*request, cgi, input);
    if (!body) return body.error();
    // From the lock on, the write is a child's of its own session: killed
    // at the web server's time limit, this process leaves it to finish.
    auto answer = system::runInOwnSession(
        [&] { return apiLockedWrite(*request, *body, authorization).bytes; });
    if (!answer) return apiError(503, answer.error().text());
    return apiResponse{std::move(*answer)};
}

int apiMain() {
    // A client gone away makes the reply's write fail, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    // A "Proxy:" request header reaches some servers' CGI programs as
    // HTTP_PROXY; nothing this request starts may take a proxy from it.
    ::unsetenv("HTTP_PROXY");
    const char* path = std::getenv("PATH");
    if (!path || *path == 0) ::setenv("PATH", defaultPath, 1);
    const apiResponse reply = apiHandle(cgiEnvironment(), STDIN_FILENO);
    (void)store::writeStandardOutput(reply.bytes);
    return 0;
}

}  // namespace ovelix::api
