#include "config/destination_sets.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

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

// The elements of a valid JSON array (its raw bytes, leading white space
// skipped), one at a time; an empty cursor has none.
struct elementCursor {
    std::string_view array;
    std::size_t pos = 0;

    elementCursor() = default;
    explicit elementCursor(std::string_view a) : array(a), pos(a.find('[') + 1) {}

    std::optional<std::string_view> next() {
        skipSpace(array, pos);
        if (pos < array.size() && array[pos] == ',') ++pos;
        skipSpace(array, pos);
        if (pos >= array.size() || array[pos] == ']') return std::nullopt;
        auto element = json::rawValue(array, pos);
        if (!element) return std::nullopt;
        return *element;
    }
};

// Calls each(element) for the raw elements of a valid JSON array, in order;
// false as soon as one call is.
template <class Each>
bool forEachElement(std::string_view array, Each each) {
    elementCursor elements(array);
    while (auto e = elements.next())
        if (!each(*e)) return false;
    return true;
}

// Calls each(key, raw value) for the members of a valid JSON object in the
// order they are written; false when the text is no object or a call is false.
template <class Each>
bool forEachMember(std::string_view text, Each each) {
    std::size_t pos = 0;
    skipSpace(text, pos);
    if (pos >= text.size() || text[pos] != '{') return false;
    for (++pos;;) {
        skipSpace(text, pos);
        if (pos < text.size() && text[pos] == ',') ++pos;
        skipSpace(text, pos);
        if (pos >= text.size() || text[pos] != '"') return true;  // the closing brace
        std::string key = json::detail::readString(text, pos);
        skipSpace(text, pos);
        if (pos >= text.size() || text[pos] != ':') return false;
        ++pos;
        auto value = json::rawValue(text, pos);
        if (!value || !each(std::move(key), *value)) return false;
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

// One headless rule as the raw objects it is decoded from: their members,
// later ones winning key by key (as a repeated key decodes), make the rule.
// None is an empty rule.
using ruleParts = std::vector<std::string_view>;

// Tests one rule and the rules nested in it from their bytes alone, in one
// pass: keys from the allowed set, no empty rule, logical rules holding a
// non-empty list of rule objects. The fault reported is the one a check of
// the decoded rule depth first meets first: a rule's own fault (the first in
// the bytewise order of its keys, as the decoded object holds them) before
// any within its last "rules" value, and those in the order of the list.
// However large or deep a rule is, it is never held as values and each byte
// is read once. The same pass tells whether the rule is usable for DNS
// matching: an object of domain-matching keys only that has a domain key, or
// else whose last "rules" value is a non-empty list of such rules.
Result<bool> checkSourceRule(std::string_view name, std::span<const std::string_view> parts) {
    static const std::set<std::string, std::less<>> dnsKeys = {
        "mode", "type", "invert", "domain", "domain_suffix", "domain_keyword", "domain_regex", "rules"};
    struct ruleState {
        bool members = false;
        std::optional<std::string> unknown;  // the first key not allowed
        bool logical = true;                 // the last "rules" value is a non-empty list of objects or nulls
        std::size_t count = 0;               // its elements
        std::optional<Error> nested;         // the first fault of the rules within it
        bool rulesNext = false;              // the value being read is a "rules" value
        bool dnsOnly = true;                 // only keys of dnsKeys
        bool domain = false;                 // a key starting with "domain"
        bool dnsList = false;                // the last "rules" value is a list whose elements are all DNS rules
    };
    enum class open { rule, rules, object, array };
    std::vector<ruleState> rules(1);  // the open rule objects, the top rule first
    std::vector<open> stack;          // every open container

    auto dns = [](const ruleState& r) { return r.dnsOnly && (r.domain || (r.dnsList && r.count > 0)); };
    auto verdict = [&](const ruleState& r) -> std::optional<Error> {
        if (!r.members) return errorf("规则集 {} 含有空匹配规则", name);
        if (r.unknown && (r.logical || *r.unknown < "rules")) return errorf("规则集 {} 不支持字段 {}", name, *r.unknown);
        if (!r.logical) return errorf("规则集 {} 的逻辑规则无效", name);
        return r.nested;
    };
    auto skipScalar = [](std::string_view t, std::size_t& pos) {
        if (t[pos] == '"') {
            for (++pos; pos < t.size() && t[pos] != '"'; ++pos)
                if (t[pos] == '\\') ++pos;
            ++pos;
            return;
        }
        while (pos < t.size() && std::string_view(",]} \t\n\r").find(t[pos]) == std::string_view::npos) ++pos;
    };

    for (std::string_view text : parts) {
        std::size_t pos = 0;
        skipSpace(text, pos);
        ++pos;  // the part's '{': its members are the top rule's
        stack.push_back(open::rule);
        bool expectKey = true;  // in an object, a key comes next
        while (!stack.empty()) {
            skipSpace(text, pos);
            if (pos >= text.size()) break;
            const char c = text[pos];
            if (c == ',') {
                ++pos;
                expectKey = stack.back() == open::rule || stack.back() == open::object;
                continue;
            }
            if (c == '}' || c == ']') {
                ++pos;
                const open closed = stack.back();
                stack.pop_back();
                if (closed == open::rules) {
                    if (rules.back().count == 0) rules.back().logical = false;
                } else if (closed == open::rule && !stack.empty()) {
                    // A nested rule ends: its fault, if any, belongs to the list it is in.
                    auto fault = verdict(rules.back());
                    const bool usable = dns(rules.back());
                    rules.pop_back();
                    if (fault && !rules.back().nested) rules.back().nested = std::move(fault);
                    if (!usable) rules.back().dnsList = false;
                }
                expectKey = false;
                continue;
            }
            if (expectKey) {
                // A member of an object: a rule's keys are judged, others skipped.
                if (stack.back() == open::rule) {
                    std::string key = json::detail::readString(text, pos);
                    ruleState& r = rules.back();
                    r.members = true;
                    r.rulesNext = key == "rules";
                    if (!dnsKeys.contains(key)) r.dnsOnly = false;
                    else if (key.starts_with("domain")) r.domain = true;
                    if (!r.rulesNext && !sourceRuleKeys().contains(key) && (!r.unknown || key < *r.unknown))
                        r.unknown = std::move(key);
                } else {
                    skipScalar(text, pos);
                }
                skipSpace(text, pos);
                ++pos;  // ':'
                expectKey = false;
                continue;
            }
            // A value.
            const open where = stack.back();
            if (where == open::rules) {
                ruleState& owner = rules.back();
                ++owner.count;
                if (c == '{') {
                    ++pos;
                    rules.emplace_back();
                    stack.push_back(open::rule);
                    expectKey = true;
                    continue;
                }
                owner.dnsList = false;
                if (c == 'n') {
                    // A null member decodes as an empty rule.
                    if (!owner.nested) owner.nested = errorf("规则集 {} 含有空匹配规则", name);
                } else {
                    owner.logical = false;
                }
            } else if (where == open::rule && rules.back().rulesNext) {
                // A repeated key replaces the value before it.
                ruleState& r = rules.back();
                r.rulesNext = false;
                r.logical = true;
                r.count = 0;
                r.nested.reset();
                r.dnsList = c == '[';
                if (c == '[') {
                    ++pos;
                    stack.push_back(open::rules);
                    continue;
                }
                r.logical = false;
            }
            if (c == '{' || c == '[') {
                ++pos;
                stack.push_back(c == '{' ? open::object : open::array);
                expectKey = c == '{';
                continue;
            }
            skipScalar(text, pos);
        }
    }
    if (auto fault = verdict(rules.front())) return fail(std::move(*fault));
    return dns(rules.front());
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

// The rules of a source set, one at a time in their order, each checked before
// it is passed on as its parts; no rule is ever parsed into values here.
Status forEachSourceRule(std::string_view name, std::string_view content,
                         const std::function<void(const ruleParts&, bool dnsUsable)>& visit) {
    auto invalid = [&] { return fail(errorf("规则集 {} 不是有效的 sing-box source JSON", name)); };
    if (!json::checkValid(content) || !numbersFit(content)) return invalid();

    long long version = 0;
    bool versionOK = true;
    std::vector<std::string_view> lists;  // every "rules" value, in any letter case, in order
    const bool object = forEachMember(content, [&](std::string key, std::string_view raw) {
        if (foldEquals(key, "version")) {
            if (raw == "null") return true;
            auto v = integerLiteral(raw);
            if (!v) versionOK = false;
            else version = *v;
        } else if (foldEquals(key, "rules")) {
            lists.push_back(raw);
        }
        return true;
    });
    if (!object || !versionOK || version < 1 || version > 4) return invalid();
    if (lists.empty()) return {};

    // Every list is decoded onto the ones before it, as Go decodes a repeated
    // key: null or a shorter list drops the rules past its end, a null
    // element empties its rule and an object's members are merged onto it.
    // So rule i is made of element i of each list after the last one that
    // ended at or before i. Every element of every list must be an object or
    // null before any rule is judged, as decoding the whole list would find.
    struct list {
        elementCursor elements;
        std::size_t length = 0;
    };
    std::vector<list> decoded;
    for (std::string_view raw : lists) {
        if (raw == "null") {
            decoded.push_back({});
            continue;
        }
        std::size_t length = 0;
        if (!raw.starts_with('[') || !forEachElement(raw, [&](std::string_view e) {
                ++length;
                return e.starts_with('{') || e.starts_with('n');
            }))
            return invalid();
        decoded.push_back({elementCursor(raw), length});
    }
    std::size_t from = 0;               // lists before this one have ended
    std::vector<std::size_t> longer;    // the lists not ended yet, in order
    for (std::size_t j = 0; j < decoded.size(); ++j) {
        if (decoded[j].length == 0) from = j + 1;
        else longer.push_back(j);
    }
    ruleParts parts;
    for (std::size_t i = 0; i < decoded.back().length; ++i) {
        parts.clear();
        for (std::size_t j : longer) {
            const std::string_view e = decoded[j].elements.next().value_or("null");
            if (j < from) continue;
            if (e.starts_with('{')) parts.push_back(e);
            else parts.clear();
        }
        auto dnsUsable = checkSourceRule(name, parts);
        if (!dnsUsable) return fail(dnsUsable.error());
        visit(parts, *dnsUsable);
        std::erase_if(longer, [&](std::size_t j) {
            if (decoded[j].length != i + 1) return false;
            from = std::max(from, j + 1);
            return true;
        });
    }
    return {};
}

// The value of a checked rule: its parts parsed and merged key by key.
std::optional<json::Value> ruleValue(const ruleParts& parts) {
    json::Object rule;
    for (std::string_view part : parts) {
        auto v = json::parse(part);
        if (!v || !v->isObject()) return std::nullopt;
        if (parts.size() == 1) return std::move(*v);
        for (auto& [key, value] : v->asObject()) rule.insert_or_assign(key, std::move(value));
    }
    return json::Value(std::move(rule));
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
        // Built member by member: an initializer list would copy the values.
        json::Object rule;
        rule.emplace(std::string(textKinds[k]), std::move(values));
        rules.emplace_back(std::move(rule));
    }
    return rules;
}

Status forEachSetRule(const destinationSet& set, const std::function<void(json::Value&&)>& visit) {
    if (set.Content.empty()) return {};
    if (set.Format == "json") {
        bool parsed = true;
        auto st = forEachSourceRule(set.Name, set.Content, [&](const ruleParts& parts, bool) {
            if (!parsed) return;
            auto rule = ruleValue(parts);
            if (rule) visit(std::move(*rule));
            else parsed = false;
        });
        if (!st) return st;
        if (!parsed) return fail(errorf("规则集 {} 不是有效的 sing-box source JSON", set.Name));
        return {};
    }
    if (set.Format == "text" || set.Format.empty()) {
        auto rules = textListRules(set.Name, set.Content);
        if (!rules) return fail(rules.error());
        for (json::Value& r : *rules) visit(std::move(r));
        return {};
    }
    return fail(errorf("规则集 {} 格式无效", set.Name));
}

Status forEachEncodedSetRule(const destinationSet& set, const std::function<void(const encodedRule&)>& visit) {
    std::string encoded;
    if (set.Format == "json" && !set.Content.empty()) {
        Status written;
        std::string merged;
        auto read = forEachSourceRule(set.Name, set.Content, [&](const ruleParts& parts, bool dnsUsable) {
            if (!written || parts.empty()) return;
            // Parts merge as the members of one object whose repeated keys
            // decode onto each other.
            std::string_view text = parts.front();
            if (parts.size() > 1) {
                merged.clear();
                merged.push_back('{');
                for (std::string_view part : parts) {
                    // A part is an object: its members lie between its braces.
                    const std::size_t open = part.find('{'), close = part.rfind('}');
                    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) continue;
                    std::string_view inner = unicode::trimSpace(part.substr(open + 1, close - open - 1));
                    if (inner.empty()) continue;
                    if (merged.size() > 1) merged.push_back(',');
                    merged.append(inner.data(), inner.size());
                }
                merged += '}';
                text = merged;
            }
            encoded.clear();
            written = json::appendCanonical(encoded, text);
            if (written) visit({encoded, dnsUsable});
        });
        if (!read) return read;
        if (!written) return fail(errorf("规则集 {} 不是有效的 sing-box source JSON", set.Name));
        return {};
    }
    // A text list's rules have one key each, and only "ip_cidr" is no domain key.
    return forEachSetRule(set, [&](json::Value&& r) {
        encoded.clear();
        json::appendEncoded(encoded, r);
        visit({encoded, !r.find("ip_cidr")});
    });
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
        // Only whether the set has rules matters here: a source set's rules
        // are checked from their bytes and never parsed into values.
        bool loaded = false;
        auto read = set.Format == "json" && !set.Content.empty()
                        ? forEachSourceRule(set.Name, set.Content, [&](const ruleParts&, bool) { loaded = true; })
                        : forEachSetRule(set, [&](json::Value&&) { loaded = true; });
        if (!read) return fail(read.error());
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
