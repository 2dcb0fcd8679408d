/*
 * Turns one named list of a configuration into list text, and merges such text back into a copy of
 * a configuration. Export selects the records, marshals each to JSON and passes them to encodeTSV.
 * Import parses the rows, picks the identity that fits the list, merges through mergeInto and then
 * runs the follow-ups that need the merged list. The configuration passed in is only read, and a
 * failing row or follow-up yields an error instead of a partly merged copy.
 */
#include "texttransfer/list_transfer.h"

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/json_record.h"
#include "config/config.h"
#include "config/config_json.h"
#include "config/derived.h"

namespace ovelix::texttransfer {

namespace {

std::string nodeKey(const config::node& n) { return n.ID; }
bool anyRecord(const auto&) { return true; }

// For lists whose records carry their own ID and where one text list covers the whole vector.
// Nodes need their own identity, since two text lists share one vector.
template <class R>
listIdentity<R> byID() {
    return {[](const R& r) { return r.ID; }, anyRecord<R>};
}

// Merges the rows into `list` in place of its records (moved out and back).
template <class R>
Status mergeInto(std::vector<R>& list, std::span<const textRow> rows, const listIdentity<R>& identity) {
    // On failure `list` stays moved-from, so the caller must drop the configuration it belongs to,
    // as importTextRows does.
    auto merged = mergeTextList(std::move(list), rows, identity);
    if (!merged) return fail(merged.error());
    list = std::move(*merged);
    return {};
}

// A node that comes back without a subscription keeps the one it had; every
// subscription named must exist.
Status followNodes(config::config& next, const config::config& current) {
    // The views point into `current`, which is separate from `next`, so the assignments below
    // cannot disturb them. For a repeated ID the first node's subscription counts.
    std::map<std::string_view, std::string_view> held;
    for (const config::node& n : current.Nodes) held.emplace(n.ID, n.Subscription);
    for (config::node& n : next.Nodes) {
        if (!n.Subscription.empty()) continue;
        // A node with no counterpart in `current` keeps its empty subscription, which the check
        // below lets through.
        if (auto it = held.find(n.ID); it != held.end()) n.Subscription = it->second;
    }
    std::set<std::string_view> subscriptions;
    for (const config::subscription& s : next.Subscriptions) subscriptions.insert(s.ID);
    // This covers the whole merged list, so a node that no row touched can also fail the import if
    // its subscription does not exist.
    for (const config::node& n : next.Nodes)
        if (!n.Subscription.empty() && !subscriptions.contains(n.Subscription))
            return fail(errorf("节点 {} 引用的订阅不存在，请先导入订阅管理文件", n.Name));
    return {};
}

}  // namespace

Result<textExport> exportTextRows(std::string_view list, const config::config& c) {
    std::vector<std::string> records;
    auto take = [&](const auto& all, auto&& wanted) {
        for (const auto& r : all)
            if (wanted(r)) records.push_back(json::marshal(r));
    };
    auto every = [](const auto&) { return true; };
    // "nodes" and "vpn" read the same vector with opposite tests, so each node appears in exactly
    // one of the two exports.
    if (list == "nodes")
        take(c.Nodes, [](const config::node& n) { return !config::managedPPP(n); });
    else if (list == "vpn")
        take(c.Nodes, [](const config::node& n) { return config::managedPPP(n); });
    else if (list == "forwards")
        take(c.Forwards, every);
    else if (list == "users")
        take(c.Users, every);
    else if (list == "access")
        take(c.rules(), every);
    else if (list == "wireless")
        take(c.Wireless, every);
    else if (list == "subscriptions")
        take(c.Subscriptions, every);
    else
        return fail("不支持该列表的文本导出");
    auto text = encodeTSV(list, records);
    if (!text) return fail(text.error());
    return textExport{std::move(*text), records.size()};
}

template <class R>
Result<std::vector<R>> mergeTextList(std::vector<R> records, std::span<const textRow> rows,
                                     const listIdentity<R>& identity) {
    // The first record of each key, kept current as rows are appended.
    std::map<std::string, std::size_t, std::less<>> first;
    // emplace leaves an earlier entry alone: keys a, b, a give a=0 and b=1, so a row for a
    // replaces record 0 and record 2 stays as it is. Records without a key remain in the list but
    // no row can reach them.
    for (std::size_t i = 0; i < records.size(); ++i)
        if (std::string key = identity.key(records[i]); !key.empty()) first.emplace(std::move(key), i);
    // Holds keys from the text only. A key already among the records means replacement, while the
    // same key in two rows is an error.
    std::set<std::string, std::less<>> seen;
    for (const textRow& row : rows) {
        // A new record for each row keeps members the row leaves out at their defaults, with
        // nothing carried over from the previous row or from the record being replaced.
        R record{};
        if (auto ok = json::unmarshal(row.value, record, json::decodeOptions{.refuseUnknownKeys = true}); !ok)
            return fail(atLine(row.number, ok.error()));
        std::string key = identity.key(record);
        if (key.empty() || !identity.holds(record)) return fail(atLine(row.number, Error("记录标识或类型无效")));
        if (!seen.insert(key).second) return fail(atLine(row.number, errorf("文件中有重复标识 {}", key)));
        auto it = first.find(key);
        if (it == first.end()) {
            // The size is taken before push_back and is therefore the index the new record gets:
            // with three records, 3. The key is moved here because nothing below uses it on this
            // path.
            first.emplace(std::move(key), records.size());
            records.push_back(std::move(record));
            continue;
        }
        // The row fits this list, but the record holding its key may not: a "vpn" row can name the
        // ID of a node outside managedPPP. Without this test it would overwrite a record the list
        // does not cover.
        if (!identity.holds(records[it->second])) return fail(atLine(row.number, Error("标识已被其它类型记录使用")));
        records[it->second] = std::move(record);
    }
    return records;
}

// The template's body is in this source file, so other files can link only against the
// instantiations named here. A further record type needs its own.
template Result<std::vector<config::node>> mergeTextList(std::vector<config::node>, std::span<const textRow>,
                                                         const listIdentity<config::node>&);
template Result<std::vector<config::rule>> mergeTextList(std::vector<config::rule>, std::span<const textRow>,
                                                         const listIdentity<config::rule>&);
template Result<std::vector<config::forward>> mergeTextList(std::vector<config::forward>, std::span<const textRow>,
                                                            const listIdentity<config::forward>&);
template Result<std::vector<config::forwardUser>> mergeTextList(std::vector<config::forwardUser>,
                                                                std::span<const textRow>,
                                                                const listIdentity<config::forwardUser>&);
template Result<std::vector<config::wirelessRule>> mergeTextList(std::vector<config::wirelessRule>,
                                                                 std::span<const textRow>,
                                                                 const listIdentity<config::wirelessRule>&);
template Result<std::vector<config::subscription>> mergeTextList(std::vector<config::subscription>,
                                                                 std::span<const textRow>,
                                                                 const listIdentity<config::subscription>&);

Result<textImport> importTextRows(std::string_view list, std::string_view text, const config::config& current) {
    auto rows = parseTextRows(list, text);
    if (!rows) return fail(rows.error());
    // The count is fixed before merging, so it includes rows that replace a record with an equal
    // one.
    textImport out{rows->size(), config::clone(current)};
    // Without a row nothing merges: the copy stays the configuration it was
    // (the follow-ups only touch what a row could have changed).
    if (rows->empty()) return out;
    config::config& next = out.next;
    Status merged;
    if (list == "nodes" || list == "vpn") {
        // Both lists merge into the same vector by ID; only the test for which nodes they may hold
        // differs.
        listIdentity<config::node> identity{nodeKey, list == "nodes" ? config::proxy : config::managedPPP};
        merged = mergeInto(next.Nodes, *rows, identity);
        if (merged && list == "nodes") merged = followNodes(next, current);
    } else if (list == "access") {
        // Identity is the source's selector in the current configuration, so
        // notations of one source (MAC case and separators, a mapped IPv4
        // address, an access point's id and its stored form) are one.
        listIdentity<config::rule> identity{[&current](const config::rule& r) {
                                                auto s = config::selector(config::accessSource(r.Source, current));
                                                return s ? std::move(*s) : std::string();
                                            },
                                            anyRecord<config::rule>};
        merged = mergeInto(next.mutableRules(), *rows, identity);
        // Runs over all the rules, not just the imported ones, and resolves against `next`, the
        // configuration that will hold them.
        if (merged)
            for (config::rule& r : next.mutableRules()) r.Source = config::accessSource(r.Source, next);
    } else if (list == "forwards") {
        merged = mergeInto(next.Forwards, *rows, byID<config::forward>());
    } else if (list == "users") {
        merged = mergeInto(next.Users, *rows, byID<config::forwardUser>());
    } else if (list == "wireless") {
        merged = mergeInto(next.Wireless, *rows, byID<config::wirelessRule>());
    } else if (list == "subscriptions") {
        merged = mergeInto(next.Subscriptions, *rows, byID<config::subscription>());
        // The merge has already replaced the old records in `next`, so the earlier state has to
        // come from `current`.
        if (merged) config::markMovedSubscriptions(next.Subscriptions, current.Subscriptions);
    }
    if (!merged) return fail(merged.error());
    return out;
}

}  // namespace ovelix::texttransfer
