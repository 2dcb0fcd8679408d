// A sandboxed router for the API's writes: the save pipeline's router
// (system/save/fixture.h: br-lan, the network and firewall packages, the
// procd, uci and ubus stand-ins) with requests made through the CGI driver
// as the token's holder.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/api_front.h"
#include "support/management_files.h"
#include "system/save/fixture.h"

namespace ovelix::test::apitest {

using namespace std::chrono_literals;
using nlohmann::json;

inline const std::string bearer = "Bearer s3cret";

class apiRouter : public savetest::saveRouter {
protected:
    // A request with the token; a body is sent with its length.
    apiHTTPReply request(const std::string& method, const std::string& query, const std::string& body = "",
                         const std::string& authorization = bearer, std::vector<std::string> environment = {}) {
        cgiRequest r{.method = method, .query = query, .authorization = authorization, .body = body,
                     .environment = std::move(environment), .limit = 90s};
        if (!body.empty()) r.contentLength = bodyLength(r);
        return callCGI(router, r);
    }
    apiHTTPReply post(const std::string& query, const std::string& body = "") { return request("POST", query, body); }
    apiHTTPReply patch(const std::string& query, const std::string& body) { return request("PATCH", query, body); }
    apiHTTPReply get(const std::string& query, const std::string& authorization = bearer) {
        return request("GET", query, "", authorization);
    }

    json stored() { return json::parse(file("/etc/ovelix.json"), nullptr, false); }
    // The revision a client reads now.
    std::string revision() { return json::parse(get("resource=status").body).value("revision", ""); }
    static json body(const apiHTTPReply& r) { return json::parse(r.body, nullptr, false); }
};

}  // namespace ovelix::test::apitest
