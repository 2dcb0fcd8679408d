// One item mutation of the HTTP API over a request from outside: the first
// byte picks the method and the resource, the first line after it is the
// query id, the rest the body. A refusal carries one of its statuses and
// leaves the working copy as it was; a success changes one list item and
// leaves a configuration that encodes and decodes again.
#include <string>

#include "api/api_mutation.h"
#include "api/api_request.h"
#include "base/json.h"
#include "base/json_record.h"
#include "config/config.h"
#include "config/config_json.h"
#include "fuzz.h"

using namespace ovelix;

namespace {

const char* const methods[] = {"POST", "PATCH", "DELETE", "PUT"};
const char* const resources[] = {"nodes",    "vpn",       "forwards",      "users", "access",
                                 "wireless", "rule_sets", "subscriptions", "lists"};

const config::config& storedConfig() {
    static const config::config c = [] {
        auto d = config::decodeConfig(R"({"lan":"br-lan","token":"t",
            "rule_sets":[{"id":"a","name":"A","format":"text","content":"a.example\n"}],
            "subscriptions":[{"id":"s","name":"S","url":"https://s.example/","update_time":"0300","updated":1}],
            "rules":[{"source":"192.0.2.1","mode":"socks","server":"192.0.2.9","port":1080,"username":"u","password":"p",
                      "lists":{"direct":true,"rules":[{"id":"a","action":"block"}]}},
                     {"source":"wifi:w","mode":"direct"}],
            "wireless":[{"id":"w","ssid":"W","radio":"radio0","bridge":"br-lan","encryption":"psk2","key":"12345678","section":"wifinet1"}],
            "nodes":[{"id":"v","name":"V","mode":"l2tp","server":"192.0.2.8","username":"u","password":"p","psk":"k","local_port":32213},
                     {"subscription":"s","id":"x","name":"X","mode":"sbp","outbound":"{\"type\":\"socks\",\"server\":\"192.0.2.7\",\"server_port\":1}"}],
            "users":[{"id":"u","username":"a","password":"b"}],
            "forwards":[{"id":"f","name":"F","port":1080,"node":"x"}]})");
        return d.value;
    }();
    return c;
}

}  // namespace

OVELIX_FUZZ_TARGET(input) {
    if (input.empty()) return;
    const auto pick = static_cast<unsigned char>(input[0]);
    const std::string_view method = methods[pick % std::size(methods)];
    const std::string_view resource = resources[(pick / std::size(methods)) % std::size(resources)];
    std::string_view rest = input.substr(1);
    const std::size_t end = rest.find('\n');
    const std::string_view id = rest.substr(0, end);
    const std::string_view text = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);

    // A DELETE reads no body.
    auto body = method == "DELETE" ? std::expected<api::apiBody, api::apiResponse>(api::apiBody{}) : api::decodeBody(text);
    if (!body) return;
    const config::config& current = storedConfig();
    const std::string before = config::encodeConfig(current);

    if (resource == "lists") {
        config::config copy = current;
        if (!api::decodeAPIFields(*body, "direct_list block_list", copy)) return;
        fuzz::require(json::checkValid(config::encodeConfig(copy)).has_value(), "decoded lists encode to JSON");
        return;
    }

    auto [result, next] = api::apiMutation(method, resource, id, *body, current);
    const std::string after = config::encodeConfig(next);
    if (result.error) {
        fuzz::require(result.status == 400 || result.status == 404 || result.status == 405 || result.status == 409,
                      "a refusal is 400, 404, 405 or 409");
        fuzz::require(after == before, "a refusal changes nothing");
        return;
    }
    fuzz::require(result.status == (method == "POST" ? 201 : 200), "a create is 201, an update or delete 200");
    fuzz::require(!result.key.empty(), "a change names its item");
    // (Validation is the save's: a change may well be refused there.)
    config::config again;
    fuzz::require(json::unmarshal(after, again).has_value(), "the next configuration decodes again");
    fuzz::require(config::encodeConfig(again) == after, "and encodes the same");
}
