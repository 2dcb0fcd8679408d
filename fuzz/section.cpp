// The section decoder of a save and the merges after it, over a section text
// from outside: the first byte picks the section, the rest is its JSON. An
// accepted section must leave a configuration that encodes to valid JSON,
// merge with the stored one without reading anything outside, and be
// accepted again when its own encoding is saved as the whole configuration.
#include <string>

#include "base/json.h"
#include "config/config.h"
#include "config/config_json.h"
#include "config/validate.h"
#include "fuzz.h"
#include "store/commit_section.h"
#include "store/section_decode.h"

using namespace ovelix;

namespace {

const char* const sections[] = {"", "vpn", "nodes", "users", "access", "forwards", "settings", "wireless", "rule_sets",
                                "subscriptions", "unknown"};

const config::config& storedConfig() {
    static const config::config c = [] {
        config::config s;
        (void)json::unmarshal(R"({"lan":"br-lan","token":"t",
            "rule_sets":[{"id":"a","name":"A","format":"text","content":"a.example\n"}],
            "subscriptions":[{"id":"s","name":"S","url":"https://s.example/","update_time":"0300","updated":1}],
            "rules":[{"source":"192.0.2.1","mode":"socks","server":"192.0.2.9","port":1080,"username":"u","password":"p"}],
            "nodes":[{"id":"v","name":"V","mode":"l2tp","server":"192.0.2.8","username":"u","password":"p","psk":"k","local_port":32213},
                     {"subscription":"s","id":"x","name":"X","mode":"sbp","outbound":"{\"type\":\"socks\",\"server\":\"192.0.2.7\",\"server_port\":1}"}],
            "users":[{"id":"u","username":"a","password":"b"}],
            "forwards":[{"id":"f","name":"F","port":1080,"node":"x"}]})",
                              s);
        return s;
    }();
    return c;
}

}  // namespace

OVELIX_FUZZ_TARGET(input) {
    if (input.empty()) return;
    const char* section = sections[static_cast<unsigned char>(input[0]) % std::size(sections)];
    const std::string_view text = input.substr(1);
    const config::config& current = storedConfig();
    config::config copy = current;
    if (!store::decodeSection(section, text, copy)) return;
    const std::string encoded = config::encodeConfig(copy);
    fuzz::require(json::checkValid(encoded).has_value(), "a decoded section encodes to JSON");

    config::config merged = copy;
    if (store::mergeStored(merged, *section != 0, current)) {
        (void)store::checkRemovedNodeReferences(current, merged);
        (void)config::validate(merged);
    }

    // (Onto a configuration without rule sets: a set whose content is empty
    // is written without it, and would take the stored one.)
    config::config again;
    fuzz::require(store::decodeSection("", encoded, again).has_value(), "its encoding decodes as a whole configuration");
    fuzz::require(config::encodeConfig(again) == encoded, "and gives the same configuration");
}
