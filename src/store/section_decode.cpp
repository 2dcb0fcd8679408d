#include "store/section_decode.h"

#include <map>
#include <string>

#include "base/json_record.h"
#include "config/config_json.h"
#include "config/derived.h"
#include "config/destination_sets.h"
#include "config/validate.h"

namespace ovelix::store {

namespace {

// The object of a "settings" save.
struct settingsSection {
    std::string LAN;
    std::string LANZone;
    bool Disabled = false;
    std::string Token;
    bool ClearToken = false;
    std::string TestSite;
    std::string TestHost;
    bool ManualPPP = false;
};

// The object of a "rule_sets" save. The sets are read in place from the
// text (each is decoded once, into its final record), so the member only
// holds the key for the strict decoder.
struct ruleSetsSection {
    json::rawMessage RuleSets;
    std::vector<std::string> BlockList;
    std::vector<std::string> DirectList;
};

const json::recordTable<settingsSection>& jsonTable(const settingsSection*) {
    static const auto t = json::makeTable<settingsSection>("store.settingsSection", {{
        json::member("lan", &settingsSection::LAN),
        json::member("lan_zone", &settingsSection::LANZone),
        json::member("disabled", &settingsSection::Disabled),
        json::member("token", &settingsSection::Token),
        json::member("clear_token", &settingsSection::ClearToken),
        json::member("test_site", &settingsSection::TestSite),
        json::member("test_host", &settingsSection::TestHost),
        json::member("manual_ppp", &settingsSection::ManualPPP),
    }});
    return t;
}

const json::recordTable<ruleSetsSection>& jsonTable(const ruleSetsSection*) {
    static const auto t = [] {
        auto sets = json::member("rule_sets", &ruleSetsSection::RuleSets);
        sets.decode = [](json::decoder& d, ruleSetsSection&) {
            json::token tok = d.peek();
            if (tok != json::token::array && tok != json::token::null)
                d.typeError(json::decoder::tokenName(tok), "[]json.RawMessage");
            d.skip();
        };
        const json::listBound<std::string> fixed{config::maxFixedListEntries + 1, {}};
        return json::makeTable<ruleSetsSection>("store.ruleSetsSection", {{
            sets,
            json::member("block_list", &ruleSetsSection::BlockList, false, fixed),
            json::member("direct_list", &ruleSetsSection::DirectList, false, fixed),
        }});
    }();
    return t;
}

constexpr json::decodeOptions strictOptions{.refuseUnknownKeys = true, .freshElements = true};

// Decodes `text` as the configuration's member `key` of `c`, with the
// limits the configuration file has for it.
Status decodeMember(std::string_view text, std::string_view key, config::config& c) {
    const auto* f = json::codec<config::config>::table().lookup(key);
    json::decoder d{text, 0, strictOptions};
    f->decode(d, c);
    if (d.firstError) return fail(*d.firstError);
    return {};
}

// The raw elements of a JSON array (syntax checked), at most `keep` of them
// (validation refuses a longer list anyway); none for null.
std::vector<std::string_view> arrayElements(std::string_view array, std::size_t keep) {
    std::vector<std::string_view> out;
    json::decoder d{array, 0, {}};
    if (d.peek() != json::token::array) return out;
    d.beginArray();
    while (d.nextElement() && out.size() < keep) out.push_back(d.readRaw());
    return out;
}

using storedContents = std::map<std::string_view, const std::string*, std::less<>>;

storedContents contentsByID(const std::vector<config::destinationSet>& stored) {
    storedContents byID;
    for (const auto& s : stored) byID[s.ID] = &s.Content;  // of a repeated id the last
    return byID;
}

// A set sent without content and without an upload keeps the stored content.
void keepStoredContent(config::destinationSet& set, std::string_view raw, const storedContents& stored) {
    if (!set.ContentUpload.empty() || json::memberValue<config::destinationSet>(raw, "content")) return;
    auto found = stored.find(set.ID);
    set.Content = found == stored.end() ? std::string() : *found->second;
}

Status decodeWhole(std::string_view raw, config::config& copy) {
    // Unknown keys of a whole configuration are dropped, so that one saved
    // by a newer interface still loads.
    const std::vector<config::destinationSet> stored = std::move(copy.RuleSets);
    copy = config::config{};
    if (auto ok = json::decodeChecked(raw, copy, {.freshElements = true}); !ok) return ok;
    // Each set was decoded from the same element of the rule_sets array it
    // is now compared with (fresh elements, of a repeated key the last), so
    // the contents are completed in place rather than decoded twice.
    const auto sets = json::memberValue<config::config>(raw, "rule_sets");
    if (!sets) return {};
    const auto elements = arrayElements(*sets, copy.RuleSets.size());
    const storedContents byID = contentsByID(stored);
    for (std::size_t i = 0; i < elements.size(); ++i) keepStoredContent(copy.RuleSets[i], elements[i], byID);
    return {};
}

Status decodeNodes(std::string_view raw, bool vpn, config::config& copy) {
    config::config sent;
    if (auto ok = decodeMember(raw, "nodes", sent); !ok) return ok;
    std::vector<config::node> nodes;
    nodes.reserve(copy.Nodes.size() + sent.Nodes.size());
    for (auto& n : copy.Nodes)
        if (config::managedPPP(n) != vpn || !n.Subscription.empty()) nodes.push_back(std::move(n));
    for (auto& n : sent.Nodes) {
        if (config::managedPPP(n) != vpn || !n.Subscription.empty()) return fail(invalidNodeCategory);
        nodes.push_back(std::move(n));
    }
    copy.Nodes = std::move(nodes);
    return {};
}

Status decodeSettings(std::string_view raw, config::config& copy) {
    settingsSection s;
    if (auto ok = json::decodeChecked(raw, s, strictOptions); !ok) return ok;
    copy.LAN = std::move(s.LAN);
    copy.LANZone = std::move(s.LANZone);
    copy.Disabled = s.Disabled;
    copy.TestSite = std::move(s.TestSite);
    copy.TestHost = std::move(s.TestHost);
    copy.ManualPPP = s.ManualPPP;
    // The interface never shows the token, so it sends one only to change it.
    if (!s.Token.empty() || s.ClearToken) copy.Token = std::move(s.Token);
    return {};
}

Status decodeRuleSets(std::string_view raw, config::config& copy) {
    ruleSetsSection s;
    if (auto ok = json::decodeChecked(raw, s, strictOptions); !ok) return ok;
    std::vector<std::string_view> elements;
    if (auto sets = json::memberValue<ruleSetsSection>(raw, "rule_sets"))
        elements = arrayElements(*sets, config::maxDestinationSets + 1);
    auto sets = decodeDestinationMetadata(elements, copy.RuleSets, true);
    if (!sets) return fail(sets.error());
    copy.RuleSets = std::move(*sets);
    copy.BlockList = std::move(s.BlockList);
    copy.DirectList = std::move(s.DirectList);
    return {};
}

Status decodeSubscriptions(std::string_view raw, config::config& copy) {
    config::config sent;
    if (auto ok = decodeMember(raw, "subscriptions", sent); !ok) return ok;
    for (auto& s : sent.Subscriptions) {
        s.Updated = 0;  // only a refresh sets it
        for (const auto& old : copy.Subscriptions) {
            if (old.ID != s.ID) continue;
            if (s.URL.empty()) s.URL = old.URL;
            if (s.URL == old.URL) s.Updated = old.Updated;
            break;
        }
    }
    copy.Subscriptions = std::move(sent.Subscriptions);
    config::dropUnsubscribedNodes(copy);
    return {};
}

}  // namespace

Result<std::vector<config::destinationSet>> decodeDestinationMetadata(const std::vector<std::string_view>& values,
                                                                       const std::vector<config::destinationSet>& stored,
                                                                       bool strict) {
    const storedContents byID = contentsByID(stored);
    std::vector<config::destinationSet> sets;
    sets.reserve(values.size());
    for (std::string_view raw : values) {
        config::destinationSet set;
        if (auto ok = json::decodeChecked(raw, set, {.refuseUnknownKeys = strict, .freshElements = true}); !ok)
            return fail(ok.error());
        keepStoredContent(set, raw, byID);
        sets.push_back(std::move(set));
    }
    return sets;
}

Status decodeSection(std::string_view section, std::string_view text, config::config& copy) {
    using decodeFn = Status (*)(std::string_view, config::config&);
    struct sectionDecoder {
        std::string_view name;
        decodeFn decode;
    };
    static const sectionDecoder sections[] = {
        {"", decodeWhole},
        {"vpn", [](std::string_view raw, config::config& c) { return decodeNodes(raw, true, c); }},
        {"nodes", [](std::string_view raw, config::config& c) { return decodeNodes(raw, false, c); }},
        {"users", [](std::string_view raw, config::config& c) { return decodeMember(raw, "users", c); }},
        {"access", [](std::string_view raw, config::config& c) { return decodeMember(raw, "rules", c); }},
        {"forwards", [](std::string_view raw, config::config& c) { return decodeMember(raw, "forwards", c); }},
        {"settings", decodeSettings},
        {"wireless", [](std::string_view raw, config::config& c) { return decodeMember(raw, "wireless", c); }},
        {"rule_sets", decodeRuleSets},
        {"subscriptions", decodeSubscriptions},
    };
    for (const auto& s : sections) {
        if (s.name != section) continue;
        if (auto ok = json::checkValid(text, "unexpected EOF"); !ok) return ok;
        return s.decode(text, copy);
    }
    return fail(invalidSection);
}

}  // namespace ovelix::store
