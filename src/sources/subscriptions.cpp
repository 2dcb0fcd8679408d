#include "sources/subscriptions.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <optional>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/unicode.h"
#include "config/config.h"
#include "config/derived.h"
#include "config/outbound.h"
#include "config/save_hooks.h"
#include "config/validate.h"
#include "guard/write_config.h"
#include "sources/http_client.h"
#include "sources/node_import.h"
#include "sources/share_link.h"
#include "system/command.h"

namespace ovelix::sources {

namespace {

constexpr std::size_t subscriptionIDBytes = 7;

const char* const tooManyLinks = "subscription contains more than 256 supported nodes";
const char* const noNodes = "subscription has no supported nodes or exceeds 256 nodes";

// The nodes of one body as they are accepted.
struct acceptedNodes {
    std::string_view subscriptionID;
    std::vector<config::node> nodes;
    std::set<std::string, std::less<>> ids;

    // Normalises one outbound and appends it unless refused or already there.
    void accept(json::Object outbound, std::string_view proposedName) {
        auto normalised = config::parseOutbound(json::encode(json::Value(std::move(outbound))));
        if (!normalised) return;
        stripRouterMembers(*normalised);
        std::string outboundJSON = json::encode(json::Value(*normalised));
        std::string id = subscriptionNodeID(subscriptionID, outboundJSON);
        if (ids.contains(id)) return;

        auto serverMember = normalised->find("server");
        const std::string server = serverMember != normalised->end() && serverMember->second.isString()
                                       ? serverMember->second.asString()
                                       : std::string();
        // The stored form of the name counts for its limit: each invalid byte
        // is three bytes in the file.
        std::string name = unicode::replaceInvalidUTF8(proposedName);
        if (unicode::trimSpace(name).empty()) name = server;
        if (name.size() > maxNodeNameBytes) name = server.size() <= maxNodeNameBytes ? server : id;

        config::node n;
        n.Subscription = std::string(subscriptionID);
        n.ID = id;
        n.Name = std::move(name);
        n.Mode = "sbp";
        n.Outbound = std::move(outboundJSON);
        ids.insert(std::move(id));
        nodes.push_back(std::move(n));
    }
};

// The two JSON forms, decoded as encoding/json would into
// []map[string]any and struct{ Outbounds []map[string]any }: a null element
// is a nil map (which no outbound normalises from), the member's name is
// matched without regard to case, a repeated one decoded onto the first.
using outboundList = std::vector<std::optional<json::Object>>;
struct subscriptionDocument {
    std::optional<outboundList> Outbounds;
};

const json::recordTable<subscriptionDocument>& jsonTable(const subscriptionDocument*) {
    static const auto t = json::makeTable<subscriptionDocument>("sources.subscriptionDocument", {{
        json::member("outbounds", &subscriptionDocument::Outbounds),
    }});
    return t;
}

// The outbounds of a body in a JSON form; nothing when it is in neither.
std::optional<outboundList> jsonOutbounds(std::string_view body) {
    const std::string_view trimmed = unicode::trimSpace(body);
    if (!trimmed.starts_with('[') && !trimmed.starts_with('{')) return std::nullopt;
    if (trimmed.starts_with('[')) {
        outboundList list;
        if (json::unmarshal(body, list)) return list;
        return std::nullopt;
    }
    subscriptionDocument doc;
    if (json::unmarshal(body, doc) && doc.Outbounds) return std::move(doc.Outbounds);
    return std::nullopt;
}

}  // namespace

void stripRouterMembers(json::Object& outbound) {
    for (const char* key :
         {"inet4_bind_address", "inet6_bind_address", "network_strategy", "network_type", "fallback_network_type"})
        outbound.erase(key);
    // Every object below, however deep, without recursion.
    std::vector<json::Value*> pending;
    auto sweep = [&](json::Object& o) {
        for (auto it = o.begin(); it != o.end();) {
            if (std::string_view(it->first).ends_with("_path")) {
                it = o.erase(it);
                continue;
            }
            if (it->second.isObject() || it->second.isArray()) pending.push_back(&it->second);
            ++it;
        }
    };
    sweep(outbound);
    while (!pending.empty()) {
        json::Value* v = pending.back();
        pending.pop_back();
        if (v->isObject()) {
            sweep(v->asObject());
        } else {
            for (auto& element : v->asArray())
                if (element.isObject() || element.isArray()) pending.push_back(&element);
        }
    }
}

std::string subscriptionNodeID(std::string_view subscriptionID, std::string_view outboundJSON) {
    sha256Stream h;
    h.update(subscriptionID.data(), subscriptionID.size());
    const char zero = 0;
    h.update(&zero, 1);
    h.update(outboundJSON.data(), outboundJSON.size());
    const auto digest = h.digest();
    std::string id;
    id.reserve(1 + 2 * subscriptionIDBytes);
    id.push_back('s');
    id.append(hexLower(digest.data(), subscriptionIDBytes));
    return id;
}

Result<std::vector<config::node>> decodeSubscription(std::string_view body, std::string_view subscriptionID) {
    acceptedNodes accepted{subscriptionID, {}, {}};

    if (auto list = jsonOutbounds(body)) {
        for (auto& element : *list) {
            if (!element) continue;
            auto tag = element->find("tag");
            std::string name = tag != element->end() && tag->second.isString() ? tag->second.asString() : std::string();
            accepted.accept(std::move(*element), name);
            // Past the limit nothing can succeed any more.
            if (accepted.nodes.size() > maxSubscriptionNodes) return fail(noNodes);
        }
    } else {
        std::string decoded;
        std::string_view text = unicode::trimSpace(body);
        if (text.find("://") == std::string_view::npos) {
            if (auto plain = decodeBase64(text)) {
                decoded = std::move(*plain);
                text = decoded;
            }
        }
        for (std::string_view word : unicode::fields(text)) {
            shareLink link = outboundURI(word);
            if (!link.outbound) continue;
            accepted.accept(std::move(*link.outbound), link.name);
            if (accepted.nodes.size() > maxSubscriptionNodes) return fail(tooManyLinks);
        }
    }
    if (accepted.nodes.empty()) return fail(noNodes);
    return std::move(accepted.nodes);
}

Result<std::vector<config::node>> fetchSubscription(const config::subscription& s) {
    httpResult got = httpGet({.url = s.URL,
                              .timeLimit = subscriptionFetchLimit,
                              .maxBody = maxSubscriptionBody,
                              .userAgent = subscriptionUserAgent});
    switch (got.outcome) {
    case httpOutcome::ok:
        break;
    case httpOutcome::badURL:
        return fail("invalid subscription URL");
    case httpOutcome::transport:
        return fail("subscription fetch failed");
    case httpOutcome::status:
        return fail(fmt::format("subscription HTTP status {}", got.status));
    case httpOutcome::bodyFailed:
    case httpOutcome::bodyTooLarge:
        return fail("subscription response unreadable or too large");
    }
    return decodeSubscription(got.body, s.ID);
}

mergedNodes mergeSubscriptionNodes(std::string_view subscriptionID, const std::vector<config::node>& fetched,
                                   const config::config& c) {
    std::set<std::string_view> fetchedIDs;
    for (const auto& n : fetched) fetchedIDs.insert(n.ID);
    std::set<std::string, std::less<>> used;
    for (const auto& ref : config::exitReferences(c)) {
        if (!ref.node.empty()) used.insert(ref.node);
        if (!ref.pre.empty()) used.insert(ref.pre);
    }

    mergedNodes out;
    out.nodes.reserve(c.Nodes.size() + fetched.size());
    std::set<std::string_view> keptIDs;
    for (const auto& n : c.Nodes) {
        const bool isFetched = fetchedIDs.contains(n.ID);
        if (n.Subscription.empty() && n.Mode == "sbp" && isFetched) continue;
        if (n.Subscription == subscriptionID && (isFetched || !used.contains(n.ID))) continue;
        out.nodes.push_back(n);
    }
    for (const auto& n : out.nodes) keptIDs.insert(n.ID);
    for (const auto& n : fetched) {
        if (keptIDs.contains(n.ID)) continue;
        out.nodes.push_back(n);
        ++out.added;
    }
    return out;
}

bool sameNodes(const std::vector<config::node>& a, const std::vector<config::node>& b) {
    if (a.size() != b.size()) return false;
    auto byID = [](const std::vector<config::node>& list) {
        std::vector<const config::node*> out;
        out.reserve(list.size());
        for (const auto& n : list) out.push_back(&n);
        std::stable_sort(out.begin(), out.end(), [](const config::node* x, const config::node* y) { return x->ID < y->ID; });
        return out;
    };
    const auto x = byID(a), y = byID(b);
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!(*x[i] == *y[i])) return false;
    return true;
}

Result<refreshPlan> planRefresh(const config::config& current, const config::subscription& s,
                                const std::vector<config::node>& fetched, std::int64_t now) {
    mergedNodes merged = mergeSubscriptionNodes(s.ID, fetched, current);
    refreshPlan plan;
    plan.added = merged.added;
    plan.next = config::clone(current);
    // The merge moves this subscription's nodes behind the others: the same
    // nodes in another order are no change, and keep their stored order.
    plan.onlyTime = sameNodes(merged.nodes, current.Nodes);
    if (!plan.onlyTime) plan.next.Nodes = std::move(merged.nodes);
    for (auto& entry : plan.next.Subscriptions)
        if (entry.ID == s.ID) entry.Updated = now;
    if (auto valid = config::validate(plan.next); !valid) return fail(valid.error());
    return plan;
}

refreshOutcome refreshSubscription(const config::config& current, const config::subscription& s) {
    auto fetched = fetchSubscription(s);
    if (!fetched) return {0, fail(fetched.error())};
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto plan = planRefresh(current, s, *fetched, now);
    if (!plan) return {0, fail(plan.error())};
    if (plan->onlyTime) return {plan->added, guard::writeConfig(plan->next)};
    config::config before = config::clone(current);
    return {plan->added, config::saveConfig(before, plan->next)};
}

Result<json::Value> refreshSubscriptions(std::string_view id, const config::config& current) {
    const std::vector<config::subscription> listed = current.Subscriptions;
    if (!id.empty() && std::none_of(listed.begin(), listed.end(), [&](const auto& s) { return s.ID == id; }))
        return fail("subscription not found");

    std::optional<config::config> reread;
    json::Array items;
    for (const auto& s : listed) {
        if (!id.empty() && s.ID != id) continue;
        const config::config& now = reread ? *reread : current;
        refreshOutcome r = refreshSubscription(now, s);
        logSubscriptionResult(s.ID, r.count, r.status);
        json::Object item;
        item["id"] = json::Value(s.ID);
        item["ok"] = json::Value(bool(r.status));
        item["nodes"] = json::Value(r.count);
        if (!r.status) item["error"] = json::Value(r.status.error().text());
        items.emplace_back(std::move(item));
        if (r.status) {
            auto again = config::readConfig(config::installedConfigPath);
            if (!again) return fail(again.error());
            reread = std::move(*again);
        }
    }
    json::Object reply;
    reply["items"] = json::Value(std::move(items));
    return json::Value(std::move(reply));
}

std::string subscriptionResultText(std::string_view name, int count, const Status& result) {
    std::string_view kind = "订阅", unit = "个节点";
    if (name.starts_with("rules:")) {
        name.remove_prefix(6);
        kind = "规则集";
        unit = "份规则集";
    }
    if (result) return fmt::format("{} {} 更新成功，{} {}", kind, name, count, unit);
    return fmt::format("{} {} 更新失败: {}", kind, name, result.error().text());
}

void logSubscriptionResult(std::string_view name, int count, const Status& result) {
    const std::string text = subscriptionResultText(name, count, result);
    if (auto logged = system::command("", "logger", {"-t", subscriptionLogTag, text}); !logged) logLine(text);
}

}  // namespace ovelix::sources
