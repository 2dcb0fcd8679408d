#include "render/rule_sets.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "config/destination_sets.h"
#include "config/init.h"

namespace ovelix::render {

namespace {

// Whether the encoded rules would hold the text "ip_cidr" in quotes: a key or
// a string equal to it, or one ending in a quote and ip_cidr (its quote is
// written escaped, so the closing quote completes the text), anywhere.
bool quotedIPCIDR(std::string_view s) { return s == "ip_cidr" || s.ends_with("\"ip_cidr"); }
// Rules nest as deep as the JSON parser allows (logical rules within logical
// rules), so the walks below keep their pending values on a stack of their
// own rather than the call stack.
bool mentionsIPCIDR(const json::Value& rule) {
    std::vector<const json::Value*> pending{&rule};
    while (!pending.empty()) {
        const json::Value& v = *pending.back();
        pending.pop_back();
        if (v.isString()) {
            if (quotedIPCIDR(v.asString())) return true;
        } else if (v.isArray()) {
            for (const json::Value& e : v.asArray()) pending.push_back(&e);
        } else if (v.isObject()) {
            for (const auto& [k, e] : v.asObject()) {
                if (quotedIPCIDR(k)) return true;
                pending.push_back(&e);
            }
        }
    }
    return false;
}

// A rule usable for DNS matching: an object of allowed keys only that has a
// domain key, or else a non-empty "rules" list whose members all qualify in
// the same way. Every rule whose verdict depends on its members adds them to
// the pending ones, and the answer is yes only when all of those qualify.
bool domainOnly(const json::Value& rule) {
    static const std::set<std::string, std::less<>> allowed = {
        "mode", "type", "invert", "domain", "domain_suffix", "domain_keyword", "domain_regex", "rules"};
    std::vector<const json::Value*> pending{&rule};
    while (!pending.empty()) {
        const json::Value& r = *pending.back();
        pending.pop_back();
        if (!r.isObject()) return false;
        bool domain = false;
        const json::Array* members = nullptr;
        for (const auto& [key, value] : r.asObject()) {
            if (!allowed.contains(key)) return false;
            if (key == "rules") {
                if (value.isArray() && !value.asArray().empty()) members = &value.asArray();
            } else if (key.starts_with("domain")) {
                domain = true;
            }
        }
        if (domain) continue;
        if (!members) return false;
        for (const json::Value& m : *members) pending.push_back(&m);
    }
    return true;
}

json::Value inlineDefinition(const std::string& tag, json::Array rules) {
    // Built member by member: an initializer list would copy the rules.
    json::Object def{{"type", "inline"}, {"tag", tag}};
    def.emplace("rules", std::move(rules));
    return def;
}

// The same definition written straight to `out` around rules already
// encoded (joined by commas): {"rules":[...],"tag":...,"type":"inline"}.
void appendInlineDefinition(std::string& out, const std::string& tag, std::string_view rules) {
    out += R"({"rules":[)";
    out += rules;
    out += R"(],"tag":)";
    json::appendEncodedString(out, tag);
    out += R"(,"type":"inline"})";
}

json::Value localDefinition(const std::string& tag) {
    return json::Object{{"type", "local"}, {"tag", tag}, {"format", "source"}, {"path", ruleSetFile(tag)}};
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

struct action {
    std::string_view name;
    int mask;
};
constexpr std::array<action, 3> actionTable = {{{"block", 0x2}, {"proxy", 0x4}, {"direct", 0x1}}};

}  // namespace

int mask(const std::optional<config::listSelection>& lists) {
    if (!lists) return 0x3;
    int m = 0;
    if (lists->Direct) m |= 0x1;
    if (lists->Block) m |= 0x2;
    if (!lists->Rules.empty()) m |= 0x4;
    return m;
}

std::string ruleSetFile(std::string_view tag) {
    std::string path(ruleSetDirectory);
    path += '/';
    path += tag;
    path += ".json";
    return path;
}

json::Array domainOnlyRules(const json::Array& rules) {
    json::Array out;
    for (const json::Value& r : rules)
        if (domainOnly(r)) out.push_back(r);
    return out;
}

Result<destinationPolicy> compileDestinationPolicy(const config::config& c) { return compileDestinationPolicy(c, {}); }

Result<destinationPolicy> compileDestinationPolicy(const config::config& c, const compileOptions& options) {
    const bool fileMode = c.fileRuleSets;
    destinationPolicy policy;
    auto define = [&](json::Value def) {
        if (!options.encodeDefinitions) {
            policy.ruleSetDefinitions.push_back(std::move(def));
            return;
        }
        if (!policy.encodedDefinitions.empty()) policy.encodedDefinitions += ',';
        json::appendEncoded(policy.encodedDefinitions, def);
    };
    for (const config::destinationSet& set : c.RuleSets) {
        if (options.sets && !options.sets->contains(set.ID)) continue;
        // The id becomes part of a file path in file mode; validation refuses
        // any other id, and nothing else may reach the path either.
        if (fileMode && !config::validIdentifier(set.ID))
            return fail("invalid rule-set ID " + quote(set.ID));
        const std::string tag = "dest-" + set.ID;
        const std::string key = "set-" + set.ID;
        const std::string dnsTag = "destdns-" + set.ID;
        // Asked for encoded definitions, each rule is written as it is read
        // and then dropped: the rules of a set never live as one tree.
        std::size_t count = 0, domainCount = 0;
        bool resolve = fileMode;
        std::string encoded, encodedDomains;
        json::Array values;
        Status read;
        if (options.encodeDefinitions || fileMode) {
            // Written from the set's bytes: even one huge rule is never held
            // as values. An encoded rule holds "ip_cidr" in quotes exactly
            // when mentionsIPCIDR would find it in the rule's values.
            read = config::forEachEncodedSetRule(set, [&](const config::encodedRule& r) {
                ++count;
                if (fileMode) return;
                if (!resolve && r.json.find(R"("ip_cidr")") != std::string_view::npos) resolve = true;
                if (r.dnsUsable) {
                    if (domainCount++) encodedDomains += ',';
                    encodedDomains += r.json;
                }
                if (count > 1) encoded += ',';
                encoded += r.json;
            });
        } else {
            read = config::forEachSetRule(set, [&](json::Value&& r) {
                ++count;
                if (!resolve && mentionsIPCIDR(r)) resolve = true;
                values.push_back(std::move(r));
            });
        }
        if (!read) return fail(read.error());
        if (count == 0 && !fileMode) continue;
        policy.matchers[key].push_back(json::Object{{"rule_set", json::Array{tag}}});
        if (resolve) policy.needsResolve[key] = true;
        if (fileMode) {
            define(localDefinition(tag));
            policy.dnsSets[tag] = dnsTag;
            define(localDefinition(dnsTag));
            continue;
        }
        if (options.encodeDefinitions) {
            if (!policy.encodedDefinitions.empty()) policy.encodedDefinitions += ',';
            appendInlineDefinition(policy.encodedDefinitions, tag, encoded);
            if (domainCount) {
                policy.dnsSets[tag] = dnsTag;
                policy.encodedDefinitions += ',';
                appendInlineDefinition(policy.encodedDefinitions, dnsTag, encodedDomains);
            }
            continue;
        }
        json::Array domains = domainOnlyRules(values);
        define(inlineDefinition(tag, std::move(values)));
        if (!domains.empty()) {
            policy.dnsSets[tag] = dnsTag;
            define(inlineDefinition(dnsTag, std::move(domains)));
        }
    }

    const std::pair<std::string, const std::vector<std::string>*> fixed[] = {{"block", &c.BlockList},
                                                                             {"direct", &c.DirectList}};
    for (const auto& [name, lines] : fixed) {
        auto rules = config::textListRules(name, joinLines(*lines));
        if (!rules) return fail(rules.error());
        const std::string tag = "fixed-" + name;
        if (fileMode) {
            const std::string dnsTag = "dns-fixed-" + name;
            define(localDefinition(tag));
            define(localDefinition(dnsTag));
            policy.matchers[tag] = json::Array{json::Object{{"rule_set", json::Array{tag}}}};
            policy.dnsSets[tag] = dnsTag;
            policy.needsResolve[tag] = true;
            continue;
        }
        bool resolve = false;
        for (const json::Value& r : *rules)
            if (r.find("ip_cidr")) resolve = true;
        policy.matchers[tag] = std::move(*rules);
        if (resolve) policy.needsResolve[tag] = true;
    }
    return policy;
}

rowRulesResult rowRules(const destinationPolicy& policy, const std::vector<std::string>& inbounds,
                        const std::optional<config::listSelection>& lists, std::string_view outboundTag,
                        std::string_view dnsServerTag) {
    const int rowMask = mask(lists);
    std::array<std::vector<const json::Value*>, actionTable.size()> fragments;
    bool resolve = false;

    auto use = [&](std::size_t a, const std::string& key) {
        if (auto m = policy.matchers.find(key); m != policy.matchers.end())
            for (const json::Value& f : m->second) fragments[a].push_back(&f);
        if (auto r = policy.needsResolve.find(key); r != policy.needsResolve.end() && r->second) resolve = true;
    };
    for (std::size_t a = 0; a < actionTable.size(); ++a)
        if ((rowMask & actionTable[a].mask) && actionTable[a].name != "proxy")
            use(a, "fixed-" + std::string(actionTable[a].name));
    if (lists) {
        for (const config::listBinding& b : lists->Rules)
            for (std::size_t a = 0; a < actionTable.size(); ++a)
                if (actionTable[a].name == b.Action) use(a, "set-" + b.ID);
    }

    const std::string server = dnsServerTag.empty() ? std::string("system") : std::string(dnsServerTag);
    json::Array inboundList;
    for (const std::string& in : inbounds) inboundList.emplace_back(in);

    rowRulesResult out;
    if (resolve)
        out.route.push_back(json::Object{{"inbound", inboundList},
                                         {"action", "resolve"},
                                         {"server", server},
                                         {"strategy", "prefer_ipv4"}});
    for (std::size_t a = 0; a < actionTable.size(); ++a) {
        const std::string_view name = actionTable[a].name;
        for (const json::Value* f : fragments[a]) {
            json::Value route = *f;
            route["inbound"] = inboundList;
            if (name == "block") route["action"] = "reject";
            else if (name == "proxy") route["outbound"] = std::string(outboundTag);
            else route["outbound"] = "list-direct";
            out.route.push_back(std::move(route));

            if (f->find("ip_cidr")) continue;
            json::Value dns = *f;
            if (const json::Value* sets = f->find("rule_set")) {
                const std::string first =
                    sets->isArray() && !sets->asArray().empty() && sets->asArray()[0].isString()
                        ? sets->asArray()[0].asString()
                        : std::string();
                auto d = policy.dnsSets.find(first);
                if (d == policy.dnsSets.end()) continue;
                dns["rule_set"] = json::Array{d->second};
            }
            dns["inbound"] = inboundList;
            if (name == "block") {
                dns["action"] = "reject";
            } else {
                dns["action"] = "route";
                dns["server"] = name == "proxy" ? server : std::string("system");
            }
            out.dns.push_back(std::move(dns));
        }
    }
    return out;
}

}  // namespace ovelix::render
