/*
 * Maps the configuration records to their JSON keys, one table per record type, used for decoding
 * and encoding alike. The jsonTable overloads are told apart by the type of their pointer, which
 * is never read, so null will do. Each table is a function-local static, built on the first call
 * and shared by later ones. Some lists carry a bound that lets decoding stop before validate runs.
 * encodeConfig writes through these tables and configRevision hashes its text, so changing a key
 * or an omission rule changes revisions.
 */
#include "config/config_json.h"

#include "config/destination_sets.h"
#include "config/validate.h"

namespace ovelix::config {

using json::makeTable;
using json::member;
using json::omitEmpty;

namespace {

// One element more than validation accepts: enough for it to refuse the list
// with its own message, without holding millions of elements first.
template <class T>
json::listBound<T> limit(std::size_t accepted) {
    // With 64 accepted the bound is 65: validation sees the 65th element and refuses the list. A
    // bound of exactly 64 would hide from it that the list was too long. The empty second part
    // sets no check on single elements.
    return {accepted + 1, {}};
}

// Judges one decoded user before any stored password is merged in. A user with a password is
// judged as it stands; for one without, everything but the password decides.
bool acceptableUntilMerged(const forwardUser& u) {
    if (!u.Password.empty()) return acceptableUser(u);
    forwardUser withPassword = u;
    withPassword.Password = "-";
    return acceptableUser(withPassword);
}

}  // namespace

const json::recordTable<listBinding>& jsonTable(const listBinding*) {
    static const auto t = makeTable<listBinding>("config.listBinding", {{
        member("id", &listBinding::ID),
        member("action", &listBinding::Action),
    }});
    return t;
}

// Only the list of bindings is bounded and left out when empty; the other two members are written
// even then.
const json::recordTable<listSelection>& jsonTable(const listSelection*) {
    static const auto t = makeTable<listSelection>("config.listSelection", {{
        member("direct", &listSelection::Direct),
        member("block", &listSelection::Block),
        member("rules", &listSelection::Rules, omitEmpty, limit<listBinding>(maxRowBindings)),
    }});
    return t;
}

// Both members are left out when empty, so a value with neither encodes as {}.
const json::recordTable<applyTargets>& jsonTable(const applyTargets*) {
    static const auto t = makeTable<applyTargets>("config.applyTargets", {{
        member("access", &applyTargets::Access, omitEmpty),
        member("forwards", &applyTargets::Forwards, omitEmpty),
    }});
    return t;
}

// Only mode is written unconditionally, so a rule with nothing else set encodes to that single
// key. The table for node embeds this one: a member added here appears in nodes too, and its key
// must not clash with subscription, id or name.
const json::recordTable<rule>& jsonTable(const rule*) {
    static const auto t = makeTable<rule>("config.rule", {{
        member("remark", &rule::Remark, omitEmpty),
        member("lists", &rule::Lists, omitEmpty),
        member("pre_node", &rule::PreNode, omitEmpty),
        member("dns", &rule::DNS, omitEmpty),
        member("bypass", &rule::Bypass, omitEmpty),
        member("encryption", &rule::Encryption, omitEmpty),
        member("outbound", &rule::Outbound, omitEmpty),
        member("source", &rule::Source, omitEmpty),
        member("mode", &rule::Mode),
        member("node", &rule::Node, omitEmpty),
        member("network", &rule::Network, omitEmpty),
        member("ipv6", &rule::IPv6, omitEmpty),
        member("server", &rule::Server, omitEmpty),
        member("port", &rule::Port, omitEmpty),
        member("local_port", &rule::LocalPort, omitEmpty),
        member("username", &rule::Username, omitEmpty),
        member("password", &rule::Password, omitEmpty),
        member("psk", &rule::PSK, omitEmpty),
        member("peer", &rule::Peer, omitEmpty),
        member("auto", &rule::Auto, omitEmpty),
    }});
    return t;
}

const json::recordTable<node>& jsonTable(const node*) {
    // The node's own three members come first, then those of rule, taken from its table rather
    // than repeated. The cast selects the rule overload; a bare nullptr would fit them all and not
    // compile.
    static const auto t = makeTable<node>("config.node", {
        {
            member("subscription", &node::Subscription, omitEmpty),
            member("id", &node::ID),
            member("name", &node::Name),
        },
        json::embed<node, rule>(jsonTable(static_cast<const rule*>(nullptr))),
    });
    return t;
}

// Unlike in rule, port and node are written even when empty, so an encoded forward shows both
// keys.
const json::recordTable<forward>& jsonTable(const forward*) {
    static const auto t = makeTable<forward>("config.forward", {{
        member("lists", &forward::Lists, omitEmpty),
        member("bypass", &forward::Bypass, omitEmpty),
        member("id", &forward::ID),
        member("name", &forward::Name),
        member("listen", &forward::Listen, omitEmpty),
        member("port", &forward::Port),
        member("node", &forward::Node),
        member("pre_node", &forward::PreNode, omitEmpty),
        member("dns", &forward::DNS, omitEmpty),
        member("user", &forward::User, omitEmpty),
        member("disabled", &forward::Disabled, omitEmpty),
    }});
    return t;
}

// An empty password leaves no key behind, so a user without one looks the same after encoding and
// decoding, and acceptableUntilMerged recognises it by the empty string.
const json::recordTable<forwardUser>& jsonTable(const forwardUser*) {
    static const auto t = makeTable<forwardUser>("config.forwardUser", {{
        member("id", &forwardUser::ID),
        member("username", &forwardUser::Username),
        member("password", &forwardUser::Password, omitEmpty),
        member("disabled", &forwardUser::Disabled, omitEmpty),
    }});
    return t;
}

const json::recordTable<wirelessRule>& jsonTable(const wirelessRule*) {
    static const auto t = makeTable<wirelessRule>("config.wirelessRule", {{
        member("id", &wirelessRule::ID),
        member("ssid", &wirelessRule::SSID),
        member("radio", &wirelessRule::Radio),
        member("bridge", &wirelessRule::Bridge),
        member("independent", &wirelessRule::Independent, omitEmpty),
        member("address", &wirelessRule::Address, omitEmpty),
        member("ipv6_address", &wirelessRule::IPv6Address, omitEmpty),
        member("encryption", &wirelessRule::Encryption, omitEmpty),
        member("key", &wirelessRule::Key, omitEmpty),
        member("section", &wirelessRule::Section, omitEmpty),
        member("network", &wirelessRule::Network, omitEmpty),
        member("disabled", &wirelessRule::Disabled, omitEmpty),
    }});
    return t;
}

// The content can be by far the largest text of a configuration; encodeConfig sizes its buffer
// from it.
const json::recordTable<destinationSet>& jsonTable(const destinationSet*) {
    static const auto t = makeTable<destinationSet>("config.destinationSet", {{
        member("id", &destinationSet::ID),
        member("name", &destinationSet::Name),
        member("format", &destinationSet::Format),
        member("content", &destinationSet::Content, omitEmpty),
        member("content_upload", &destinationSet::ContentUpload, omitEmpty),
        member("url", &destinationSet::URL, omitEmpty),
        member("auto", &destinationSet::Auto, omitEmpty),
        member("update_time", &destinationSet::UpdateTime, omitEmpty),
        member("updated", &destinationSet::Updated, omitEmpty, "int64"),
    }});
    return t;
}

// Here update_time is written even when empty, while destinationSet leaves it out; making the two
// alike would change the encoded text and with it the revision.
const json::recordTable<subscription>& jsonTable(const subscription*) {
    static const auto t = makeTable<subscription>("config.subscription", {{
        member("id", &subscription::ID),
        member("name", &subscription::Name),
        member("url", &subscription::URL),
        member("auto", &subscription::Auto, omitEmpty),
        member("update_time", &subscription::UpdateTime),
        member("updated", &subscription::Updated, omitEmpty, "int64"),
    }});
    return t;
}

// recovery, apply and fileRuleSets live only in memory: they have no key.
const json::recordTable<config>& jsonTable(const config*) {
    // As recovery has no key, the notice readConfig sets never reaches a saved file, and a
    // configuration taken from the valid copy has the same revision as the same one read from the
    // main file. For rules, the explicit false keeps the key in the output and makes room for the
    // bound that follows it.
    static const auto t = makeTable<config>("config.config", {{
        member("test_site", &config::TestSite, omitEmpty),
        member("test_host", &config::TestHost, omitEmpty),
        member("manual_ppp", &config::ManualPPP, omitEmpty),
        member("token", &config::Token, omitEmpty),
        member("block_list", &config::BlockList, omitEmpty, limit<std::string>(maxFixedListEntries)),
        member("direct_list", &config::DirectList, omitEmpty, limit<std::string>(maxFixedListEntries)),
        member("rule_sets", &config::RuleSets, omitEmpty, limit<destinationSet>(maxDestinationSets)),
        member("subscriptions", &config::Subscriptions, omitEmpty, limit<subscription>(maxSubscriptions)),
        member("lan", &config::LAN),
        member("lan_zone", &config::LANZone, omitEmpty),
        member("rules", &config::Rules, false, limit<rule>(maxRows)),  // absent: null; empty: []
        member("wireless", &config::Wireless, omitEmpty, limit<wirelessRule>(maxRows)),
        member("nodes", &config::Nodes, omitEmpty, limit<node>(maxRows)),
        member("forwards", &config::Forwards, omitEmpty, limit<forward>(maxRows)),
        // Users have no limit, but validation stops at the first one it
        // refuses. One that lacks only its password is kept: a save takes the
        // stored password for it.
        member("users", &config::Users, omitEmpty, json::listBound<forwardUser>{.accept = acceptableUntilMerged}),
        member("disabled", &config::Disabled, omitEmpty),
    }});
    return t;
}

}  // namespace ovelix::config
