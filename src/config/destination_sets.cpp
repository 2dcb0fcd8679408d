#include "config/destination_sets.h"

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <utility>

#include "base/unicode.h"
#include "base/url.h"
#include "config/init.h"
#include "config/distinct_entries.h"
#include "config/validate.h"

namespace ovelix::config {

namespace {

// Validation bookkeeping of one set, by set id.
struct state {
    std::string name;
    bool loaded = false;  // the set produced at least one headless rule
};

// The longest text the host-name pattern can match; longer values are
// refused without running it.
constexpr std::size_t maxHostNameBytes = 254;

bool hostName(std::string_view s) {
    return !s.empty() && s.size() <= maxHostNameBytes && validHostName(s);
}

// Go's case-insensitive match of a JSON key against a field name.
bool foldEquals(std::string_view key, std::string_view field) {
    return unicode::foldKey(key) == unicode::foldKey(field);
}

constexpr std::array<std::string_view, 5> textKinds = {"domain", "domain_suffix", "domain_keyword",
                                                         "domain_regex", "ip_cidr"};
enum textKind : std::size_t { kindDomain, kindSuffix, kindKeyword, kindRegex, kindCIDR };

struct linePrefix {
    std::string_view prefix;
    textKind kind;
};
constexpr std::array<linePrefix, 4> linePrefixes = {{
    {"full:", kindDomain},
    {"domain:", kindSuffix},
    {"keyword:", kindKeyword},
    {"regexp:", kindRegex},
}};


// ---- source JSON ----

const std::set<std::string, std::less<>>& sourceRuleKeys() {
    static const std::set<std::string, std::less<>> keys = {
        "mode", "type", "invert", "domain", "domain_suffix", "domain_keyword", "domain_regex",
        "ip_cidr", "network", "protocol", "port", "port_range", "rules"};
    return keys;
}

std::string_view skipSpace(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
        ++pos;
    return text.substr(pos);
}

// The members of a JSON object (already known to be valid) in the order they
// are written: key and raw value.
Result<std::vector<std::pair<std::string, std::string_view>>> objectMembers(std::string_view text) {
    std::vector<std::pair<std::string, std::string_view>> members;
    std::size_t pos = 0;
    skipSpace(text, pos);
    if (pos >= text.size() || text[pos] != '{') return fail("not an object");
    ++pos;
    skipSpace(text, pos);
    if (pos < text.size() && text[pos] == '}') return members;
    for (;;) {
        auto rawKey = json::rawValue(text, pos);
        if (!rawKey) return fail(rawKey.error());
        auto key = json::parse(*rawKey);
        if (!key || !key->isString()) return fail("object key is not a string");
        skipSpace(text, pos);
        if (pos >= text.size() || text[pos] != ':') return fail("missing colon");
        ++pos;
        auto value = json::rawValue(text, pos);
        if (!value) return fail(value.error());
        members.emplace_back(key->asString(), *value);
        skipSpace(text, pos);
        if (pos < text.size() && text[pos] == ',') {
            ++pos;
            continue;
        }
        if (pos < text.size() && text[pos] == '}') return members;
        return fail("missing comma");
    }
}

// A JSON number literal that a Go int field takes: no fraction or exponent,
// within int64.
std::optional<long long> integerLiteral(std::string_view s) {
    s = unicode::trimSpace(s);
    std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    unsigned long long v = 0;
    for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
    if (s.starts_with('-')) {
        if (v > 9223372036854775808ull) return std::nullopt;
        return static_cast<long long>(0 - v);
    }
    if (v > 9223372036854775807ull) return std::nullopt;
    return static_cast<long long>(v);
}

// Decodes a "rules" value onto the list decoded so far, as a repeated key
// does in Go: null clears it, the elements of an array are decoded onto the
// existing ones (objects merged key by key) and the list takes the new length.
// False for a value or element that is no list or no object.
bool decodeRulesOnto(json::Array& rules, const json::Value& v) {
    if (v.isNull()) {
        rules.clear();
        return true;
    }
    if (!v.isArray()) return false;
    bool ok = true;
    const json::Array& in = v.asArray();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (i >= rules.size()) rules.emplace_back(json::Object{});
        const json::Value& e = in[i];
        if (e.isNull()) {
            rules[i] = json::Object{};
        } else if (e.isObject()) {
            if (!rules[i].isObject()) rules[i] = json::Object{};
            for (const auto& [k, val] : e.asObject()) rules[i].asObject()[k] = val;
        } else {
            ok = false;
        }
    }
    rules.resize(in.size());
    return ok;
}

// Tests the rules of a source set depth first: keys from the allowed set, no
// empty rule, logical rules holding a non-empty list of rule objects.
Status checkSourceRules(std::string_view name, const json::Array& rules) {
    struct frame {
        const json::Array* list;
        std::size_t index;
    };
    std::vector<frame> stack{{&rules, 0}};
    while (!stack.empty()) {
        frame& top = stack.back();
        if (top.index >= top.list->size()) {
            stack.pop_back();
            continue;
        }
        const json::Value& rule = (*top.list)[top.index++];
        // A null member decodes as an empty rule.
        if (!rule.isObject() || rule.asObject().empty()) return fail(errorf("规则集 {} 含有空匹配规则", name));
        const json::Array* nested = nullptr;
        for (const auto& [key, value] : rule.asObject()) {
            if (!sourceRuleKeys().contains(key)) return fail(errorf("规则集 {} 不支持字段 {}", name, key));
            if (key != "rules") continue;
            bool valid = value.isArray() && !value.asArray().empty();
            if (valid)
                for (const json::Value& m : value.asArray())
                    if (!m.isObject() && !m.isNull()) valid = false;
            if (!valid) return fail(errorf("规则集 {} 的逻辑规则无效", name));
            nested = &value.asArray();
        }
        if (nested) stack.push_back({nested, 0});
    }
    return {};
}

// Whether every number of valid JSON text fits a float64, which parsing it
// into values requires (the syntax check alone takes 1e400).
bool numbersFit(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            ++i;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i;
            while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos)
                ++end;
            if (!json::parseFloat(text.substr(i, end - i))) return false;
            i = end;
            continue;
        }
        ++i;
    }
    return true;
}

// Calls each(element) for the raw elements of a valid JSON array, in order;
// false as soon as one call is.
template <class Each>
bool forEachElement(std::string_view array, Each each) {
    std::size_t pos = 0;
    skipSpace(array, pos);
    ++pos;  // '['
    skipSpace(array, pos);
    if (pos < array.size() && array[pos] == ']') return true;
    for (;;) {
        auto element = json::rawValue(array, pos);
        if (!element || !each(*element)) return false;
        skipSpace(array, pos);
        if (pos >= array.size() || array[pos] != ',') return true;
        ++pos;
    }
}

// The rules of a source set, one at a time in their order, each checked before
// it is passed on. A set that names "rules" once, as most do, is never held
// as one tree of values: each rule is parsed from its own bytes. One that
// repeats the key (in any letter case) is merged as a whole, as Go decodes it.
Status forEachSourceRule(std::string_view name, std::string_view content,
                         const std::function<void(json::Value&&)>& visit) {
    auto invalid = [&] { return fail(errorf("规则集 {} 不是有效的 sing-box source JSON", name)); };
    if (!json::checkValid(content) || !numbersFit(content)) return invalid();
    auto members = objectMembers(content);  // also refuses null and anything not an object
    if (!members) return invalid();

    long long version = 0;
    int rulesKeys = 0;
    bool exactRulesOnly = true;
    std::string_view rulesRaw;
    for (const auto& [key, raw] : *members) {
        if (foldEquals(key, "version")) {
            if (unicode::trimSpace(raw) == "null") continue;
            auto v = integerLiteral(raw);
            if (!v) return invalid();
            version = *v;
        } else if (foldEquals(key, "rules")) {
            ++rulesKeys;
            rulesRaw = raw;
            if (key != "rules") exactRulesOnly = false;
        }
    }
    if (version < 1 || version > 4) return invalid();
    if (rulesKeys == 0) return {};

    if (rulesKeys == 1 && exactRulesOnly) {
        std::string_view list = unicode::trimSpace(rulesRaw);
        if (list == "null") return {};
        if (!list.starts_with('[')) return invalid();
        // Every element an object or null before any rule is judged, as
        // decoding the whole list would find.
        if (!forEachElement(list, [](std::string_view e) { return e.starts_with('{') || e.starts_with('n'); }))
            return invalid();
        Status checked;
        forEachElement(list, [&](std::string_view e) {
            json::Array one(1);
            if (e.starts_with('{')) {
                auto rule = json::parse(e);
                if (!rule) {
                    checked = invalid();
                    return false;
                }
                one[0] = std::move(*rule);
            } else {
                one[0] = json::Object{};  // null decodes as an empty rule
            }
            if (checked = checkSourceRules(name, one); !checked) return false;
            visit(std::move(one[0]));
            return true;
        });
        return checked;
    }

    json::Array rules;
    for (const auto& [key, raw] : *members) {
        if (!foldEquals(key, "rules")) continue;
        auto v = json::parse(raw);
        if (!v || !decodeRulesOnto(rules, *v)) return invalid();
    }
    if (auto st = checkSourceRules(name, rules); !st) return fail(st.error());
    for (json::Value& r : rules) visit(std::move(r));
    return {};
}

// Whether the text could be an address or prefix at all: only hex digits,
// dots, colons and a slash (a zone would be refused anyway). Saves building
// parse errors for every domain line.
bool addressCharacters(std::string_view text) {
    for (unsigned char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':' ||
              c == '/'))
            return false;
    return !text.empty();
}

}  // namespace

std::optional<net::Prefix> destinationCIDR(std::string_view text) {
    if (!addressCharacters(text)) return std::nullopt;
    if (auto p = net::parsePrefix(text)) return p->masked();
    if (auto a = net::parseAddr(text); a && a->zone.empty()) return net::Prefix{*a, a->bitLen()};
    return std::nullopt;
}

Result<json::Array> textListRules(std::string_view name, std::string_view text) {
    std::string withoutCR;
    if (text.find('\r') != std::string_view::npos) {
        withoutCR.reserve(text.size());
        for (char c : text)
            if (c != '\r') withoutCR.push_back(c);
        text = withoutCR;
    }

    distinctEntries<textKinds.size()> entries;
    long long lineNumber = 0;

    for (std::size_t pos = 0; pos <= text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNumber;

        if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
        line = unicode::trimSpace(line);
        if (line.empty() || line.starts_with('#')) continue;

        textKind kind = kindSuffix;
        std::string value;
        bool prefixed = false;
        if (auto p = destinationCIDR(line)) {
            kind = kindCIDR;
            value = p->str();
        } else {
            for (const linePrefix& lp : linePrefixes) {
                if (line.starts_with(lp.prefix)) {
                    kind = lp.kind;
                    value = std::string(line.substr(lp.prefix.size()));
                    prefixed = true;
                    break;
                }
            }
            if (!prefixed) {
                std::string_view bare = line;
                if (bare.starts_with('.')) bare.remove_prefix(1);
                value = unicode::toLower(bare);
            }
        }
        if ((kind == kindDomain || kind == kindSuffix) && !hostName(value))
            return fail(errorf("规则集 {} 第{}行域名无效", name, lineNumber));
        if (value.empty()) return fail(errorf("规则集 {} 第{}行为空", name, lineNumber));

        entries.insert(kind, std::move(value));
        if (entries.count > maxListEntries) return fail(errorf("规则集 {} 超过十万条", name));
    }

    json::Array rules;
    for (std::size_t k = 0; k < textKinds.size(); ++k) {
        if (entries.values[k].empty()) continue;
        json::Array values;
        values.reserve(entries.values[k].size());
        for (std::string& v : entries.values[k]) values.emplace_back(std::move(v));
        rules.push_back(json::Object{{std::string(textKinds[k]), std::move(values)}});
    }
    return rules;
}

Status forEachSetRule(const destinationSet& set, const std::function<void(json::Value&&)>& visit) {
    if (set.Content.empty()) return {};
    if (set.Format == "json") return forEachSourceRule(set.Name, set.Content, visit);
    if (set.Format == "text" || set.Format.empty()) {
        auto rules = textListRules(set.Name, set.Content);
        if (!rules) return fail(rules.error());
        for (json::Value& r : *rules) visit(std::move(r));
        return {};
    }
    return fail(errorf("规则集 {} 格式无效", set.Name));
}

Result<json::Array> destinationSetRules(const destinationSet& set) {
    json::Array rules;
    if (auto st = forEachSetRule(set, [&](json::Value&& r) { rules.push_back(std::move(r)); }); !st)
        return fail(st.error());
    return rules;
}

Status validateDestinationSets(const config& c) {
    if (c.RuleSets.size() > maxDestinationSets) return fail("规则集不能超过64份");

    std::map<std::string, state, std::less<>> states;
    std::size_t total = 0;
    for (const destinationSet& set : c.RuleSets) {
        if (!validIdentifier(set.ID) || states.contains(set.ID) || unicode::trimSpace(set.Name).empty() ||
            set.Name.size() > 120)
            return fail("规则集名称或ID无效");
        total += set.Content.size();
        if (set.Content.size() > maxSetContentBytes || total > maxTotalContentBytes)
            return fail("单份规则集最大4MiB，总计最大8MiB");
        if (!set.URL.empty() && !net::httpURL(set.URL)) return fail(errorf("规则集 {} URL无效", set.Name));
        if (set.Auto) {
            subscription s;
            s.ID = set.ID;
            s.Name = set.Name;
            s.URL = set.URL;
            s.UpdateTime = set.UpdateTime;
            if (auto st = validateSubscriptions({s}); !st) return st;
        }
        // Only whether the set has rules matters here; each is dropped as soon
        // as it is checked.
        bool loaded = false;
        if (auto st = forEachSetRule(set, [&](json::Value&&) { loaded = true; }); !st) return fail(st.error());
        states.emplace(set.ID, state{set.Name, loaded});
    }

    auto checkRow = [&](const std::optional<listSelection>& lists, bool proxying) -> Status {
        if (!lists) return {};
        if (lists->Rules.size() > maxRowBindings) return fail("每行最多选择64份列表");
        std::set<std::string_view> seen;
        for (const listBinding& b : lists->Rules) {
            auto it = states.find(b.ID);
            if (it == states.end() || !seen.insert(b.ID).second)
                return fail(errorf("列表不存在或重复选择: {}", b.ID));
            if (b.Action == "block" || b.Action == "direct") continue;
            if (b.Action == "proxy") {
                if (proxying && !it->second.loaded)
                    return fail(errorf("设为强制代理的列表 {} 尚未加载", it->second.name));
                continue;
            }
            return fail(errorf("列表 {} 的处理动作无效", b.ID));
        }
        return {};
    };

    for (const rule& r : c.rules()) {
        bool proxying = !c.Disabled && !r.Bypass && r.Mode != "direct";
        if (auto st = checkRow(r.Lists, proxying); !st) return st;
    }
    for (const forward& f : c.Forwards) {
        bool proxying = !c.Disabled && !f.Disabled && !f.Bypass && !f.Node.empty();
        if (auto st = checkRow(f.Lists, proxying); !st) return st;
    }
    return {};
}

}  // namespace ovelix::config
