/*
 * Turns the effective access rules and the forwards of a configuration into one JSON document held
 * as text. singBoxConfig compiles the destination policy, then accessRow and forwardRow append
 * each row's inbounds, outbounds, DNS servers and rules to a shared parts value, and at the end
 * those already encoded lists are joined into the document. Tags built from the slot or the
 * forward's ID tie the pieces of one row together. proxyOutbound, proxyChain, forwardDNSServer and
 * sbpDNSServer build the single objects and keep no state between calls. The first row that fails
 * ends the rendering with its error.
 */
#include "render/sing_box.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/netaddr.h"
#include "base/quote.h"
#include "config/derived.h"
#include "config/dns_words.h"
#include "config/init.h"
#include "config/mark_plan.h"
#include "config/outbound.h"
#include "render/rule_sets.h"

namespace ovelix::render {

namespace {

// substr clamps its length, so an s shorter than prefix compares unequal and needs no check of its
// own.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

constexpr std::string_view proxyResolverAddress = "1.1.1.1";
constexpr std::string_view proxyResolverTLSName = "cloudflare-dns.com";

// The result points into c.Nodes and is valid only while that vector stays unchanged. An empty id
// means no node, and the first match wins.
const config::node* findNode(const config::config& c, std::string_view id) {
    if (id.empty()) return nullptr;
    for (const auto& n : c.Nodes)
        if (n.ID == id) return &n;
    return nullptr;
}

// Same contract as findNode, with the pointer going into c.Users.
const config::forwardUser* findUser(const config::config& c, std::string_view id) {
    if (id.empty()) return nullptr;
    for (const auto& u : c.Users)
        if (u.ID == id) return &u;
    return nullptr;
}

// The elements of one array of the document, written as they come: a large
// configuration's document is tens of megabytes, and its parts held as
// values would cost many times that.
struct encodedList {
    std::string text;  // compact elements joined by commas
    std::size_t count = 0;

    void push_back(const json::Value& v) {
        // The count is tested before it is raised, so the first element gets no comma and each
        // later one is preceded by one.
        if (count++) text += ',';
        json::appendEncoded(text, v);
    }
    bool empty() const { return count == 0; }
};

void append(encodedList& to, const json::Array& from) {
    for (const auto& v : from) to.push_back(v);
}

// The sets some row that reaches the proxy core actually binds: only these
// are compiled.
std::set<std::string> boundRuleSets(const config::config& c, const std::vector<config::rule>& effective) {
    std::set<std::string> bound;
    auto collect = [&bound](const std::optional<config::listSelection>& lists) {
        if (!lists) return;
        for (const auto& b : lists->Rules) bound.insert(b.ID);
    };
    for (const auto& r : effective)
        if (config::transparentAccess(r)) collect(r.Lists);
    // Bypassed forwards are left out because forwardRow replaces their lists with an empty
    // selection.
    for (const auto& f : c.Forwards)
        if (!f.Disabled && !f.Bypass) collect(f.Lists);
    return bound;
}

// Everything the rows contribute, in the order the document lists it.
struct parts {
    encodedList inbounds;
    encodedList outbounds;
    encodedList servers;
    encodedList hijacks;         // route rules that hand DNS to the DNS module
    encodedList inboundDNS;      // per-inbound DNS rules
    encodedList listRouteRules;  // from the rows' destination lists
    encodedList listDNSRules;
    encodedList finals;          // one per row
    bool listDirect = false;     // some list rule goes out through "list-direct"
};

// The list rules cover all of the row's inbound tags, but the closing rule names only the first.
// The vector must therefore not be empty and must start with the inbound that carries the row's
// traffic.
void addListRules(parts& p, const destinationPolicy& policy, const std::vector<std::string>& inbounds,
                  const std::optional<config::listSelection>& lists, const std::string& outTag,
                  const std::string& dnsTag) {
    auto [route, dns] = rowRules(policy, inbounds, lists, outTag, dnsTag);
    for (const auto& r : route) {
        // Only notes that the shared "list-direct" outbound is wanted. singBoxConfig adds it once,
        // after all rows.
        const json::Value* out = r.find("outbound");
        if (out && out->isString() && out->asString() == "list-direct") p.listDirect = true;
    }
    append(p.listRouteRules, route);
    append(p.listDNSRules, dns);
    p.finals.push_back(json::Object{{"inbound", json::Array{inbounds.front()}}, {"outbound", outTag}});
}

// "[" + the lists' elements in order + "]".
void appendArray(std::string& out, std::initializer_list<const encodedList*> lists) {
    out += '[';
    bool first = true;
    for (const encodedList* l : lists) {
        // An empty list must not leave a stray comma: lists holding "a,b", nothing and "c" give
        // [a,b,c].
        if (l->empty()) continue;
        if (!first) out += ',';
        first = false;
        out += l->text;
    }
    out += ']';
}

Error unknownDNS(std::string_view word) { return errorf("unsupported DNS setting {}", quote(word)); }

// The slot alone sets the row's tags, ports and marks, so two rows must not share one: slot 3
// gives client-in-3 and client-out-3. On failure the elements already appended stay in p, which is
// fine only because the caller then drops the whole document.
Status accessRow(parts& p, const destinationPolicy& policy, const config::config& c, const config::rule& r,
                 int slot) {
    const std::string inTag = fmt::format("client-in-{}", slot);
    const std::string outTag = fmt::format("client-out-{}", slot);
    p.inbounds.push_back(json::Object{{"tag", inTag}, {"type", "tproxy"}, {"listen", "::"},
                                      {"listen_port", config::port(slot)}});

    // A PPP rule needs no proxy chain: its traffic leaves directly, and the slot's mark selects
    // the tunnel.
    if (config::ppp(r)) {
        p.outbounds.push_back(json::Object{{"type", "direct"}, {"tag", outTag},
                                           {"routing_mark", config::pppAccessMark(slot)}});
    } else {
        const config::node* pre = findNode(c, r.PreNode);
        // The mark is set only for a PPP pre-node, where proxyChain uses it in place of a detour.
        // Zero means that no mark is written.
        std::uint32_t mark = pre && config::managedPPP(*pre) ? config::pppAccessMark(slot) : 0;
        auto chain = proxyChain(outTag, fmt::format("client-pre-{}", slot), mark, r, pre);
        if (!chain) return fail(chain.error());
        append(p.outbounds, std::move(*chain));
    }

    std::vector<std::string> inbounds{inTag};
    // "system" is the local server singBoxConfig puts into each document. It stays the row's DNS
    // tag when DNS is not intercepted.
    std::string dnsTag = "system";
    if (config::dnsIntercept(r)) {
        // A Source starting with "wifi:" never gets the IPv6 resolver address, a PPP rule follows
        // its own IPv6 field, and the remaining rules get it.
        const bool ipv6 = startsWith(r.Source, "wifi:") ? false : config::ppp(r) ? r.IPv6 : true;
        struct pass {
            std::string_view suffix;
            std::string_view listen;
            int port;
            bool ipv6;
        };
        // Both listeners are made in either case; the flag only chooses the resolver address used
        // behind the -v6 one. The -v4 pass comes first, so the inbound tags end up as the
        // transparent one, then -v4, then -v6.
        const pass passes[] = {{"-v4", "0.0.0.0", config::dnsPort(slot), false},
                               {"-v6", "::", config::dnsPort6(slot), ipv6}};
        for (const auto& ps : passes) {
            auto server = sbpDNSServer(inTag + std::string(ps.suffix), r.DNS, outTag, ps.ipv6);
            if (!server) return fail(unknownDNS(r.DNS));
            // The tag has to be copied before the server object is moved into the list. For slot 3
            // and the -v4 pass it is "dns-client-in-3-v4".
            const std::string serverTag = (*server)["tag"].asString();
            p.servers.push_back(std::move(*server));
            const std::string dnsIn = "dns-in-" + inTag + std::string(ps.suffix);
            p.inbounds.push_back(json::Object{{"type", "direct"}, {"tag", dnsIn}, {"listen", ps.listen},
                                              {"listen_port", ps.port}});
            inbounds.push_back(dnsIn);
            p.hijacks.push_back(json::Object{{"inbound", json::Array{dnsIn}}, {"action", "hijack-dns"}});
            p.inboundDNS.push_back(
                json::Object{{"inbound", json::Array{dnsIn}}, {"action", "route"}, {"server", serverTag}});
            // DNS that arrives on the transparent inbound itself is hijacked as well. Doing this
            // in one pass only gives that inbound a single pair of rules, and its server also
            // becomes the one the row's list rules use.
            if (ps.suffix == "-v4") {
                p.hijacks.push_back(json::Object{
                    {"inbound", json::Array{inTag}}, {"action", "hijack-dns"}, {"protocol", "dns"}});
                p.inboundDNS.push_back(
                    json::Object{{"inbound", json::Array{inTag}}, {"action", "route"}, {"server", serverTag}});
                dnsTag = serverTag;
            }
        }
    }
    addListRules(p, policy, inbounds, r.Lists, outTag, dnsTag);
    return {};
}

// The forward is taken by value because its DNS word, nodes and lists are rewritten below, and the
// configuration must not change. A disabled forward, or one whose user is disabled, adds nothing
// and still counts as success.
Status forwardRow(parts& p, const destinationPolicy& policy, const config::config& c, config::forward f,
                  int slot, std::uint32_t probeMark) {
    const config::forwardUser* user = findUser(c, f.User);
    if (f.Disabled || (user && user->Disabled)) return {};
    // A forward without a node is handled as a bypass. Clearing the nodes and lists here lets the
    // code below test Bypass alone.
    if (f.Bypass || f.Node.empty()) {
        f.Bypass = true;
        f.Node.clear();
        f.PreNode.clear();
        f.DNS = "ali_udp";
        f.Lists = config::listSelection{};
    }
    // One list that sends traffic to the proxy is enough to replace a DNS word whose queries would
    // not use the exit. With a "proxy" binding, "direct" becomes "cloudflare_https", while a word
    // outside these four is kept. A bypass has no bindings left and keeps "ali_udp".
    if (f.Lists) {
        for (const auto& b : f.Lists->Rules) {
            if (b.Action != "proxy") continue;
            if (f.DNS.empty() || f.DNS == "default" || f.DNS == "direct" || f.DNS == "system")
                f.DNS = "cloudflare_https";
            break;
        }
    }

    const std::string inTag = "forward-in-" + f.ID;
    const std::string outTag = "forward-out-" + f.ID;
    const std::string serverTag = "dns-" + f.ID;

    json::Object inbound{{"tag", inTag}, {"type", "mixed"},
                         {"listen", f.Listen.empty() ? std::string("0.0.0.0") : f.Listen},
                         {"listen_port", f.Port}};
    if (user && !user->Username.empty())
        inbound["users"] =
            json::Array{json::Object{{"username", user->Username}, {"password", user->Password}}};
    p.inbounds.push_back(std::move(inbound));

    const config::node* target = findNode(c, f.Node);
    json::Array chain;
    // Remembers that the last outbound of the chain is a direct one, which is later given the
    // row's own resolver.
    bool directOut = false;
    if (f.Bypass) {
        chain.push_back(json::Object{{"type", "direct"}, {"tag", outTag}});
        directOut = true;
    } else if (target && config::managedPPP(*target)) {
        chain.push_back(json::Object{{"type", "direct"}, {"tag", outTag},
                                     {"routing_mark", config::forwardMark(slot)}});
        directOut = true;
    } else {
        const config::node* pre = findNode(c, f.PreNode);
        // A PPP pre-node needs the slot's mark to be reached, so it takes precedence over
        // probeMark.
        std::uint32_t mark = pre && config::managedPPP(*pre) ? config::forwardMark(slot) : probeMark;
        // A node id that names nothing is an empty exit, which its outbound check refuses.
        const config::rule exit = target ? static_cast<const config::rule&>(*target) : config::rule{};
        auto made = proxyChain(outTag, "forward-pre-" + f.ID, mark, exit, pre);
        if (!made) return fail(made.error());
        chain = std::move(*made);
    }

    // This call checks the word and tells whether a server is needed at all. Its object is used as
    // built only for "direct" and "system"; for other words sbpDNSServer builds one that goes
    // through the exit. Both carry the tag "dns-" plus the ID, so serverTag fits either.
    auto choice = forwardDNSServer(outTag, f);
    if (!choice.ok) return fail(unknownDNS(f.DNS));
    std::string dnsTag = "system";
    if (choice.server) {
        json::Object server;
        if (f.DNS == "direct" || f.DNS == "system") {
            server = std::move(*choice.server);
        } else {
            auto made = sbpDNSServer(f.ID, f.DNS, outTag, false);
            if (!made) return fail(unknownDNS(f.DNS));
            server = std::move(*made);
            // sbpDNSServer always sets a detour, but a bypass has no exit for its queries to pass
            // through.
            if (f.Bypass) server.erase("detour");
            // Only these words have the client's DNS hijacked. With "direct" and "system" the
            // server is defined but gets no hijack rule.
            p.hijacks.push_back(
                json::Object{{"inbound", json::Array{inTag}}, {"action", "hijack-dns"}, {"protocol", "dns"}});
            p.inboundDNS.push_back(
                json::Object{{"inbound", json::Array{inTag}}, {"action", "route"}, {"server", serverTag}});
        }
        p.servers.push_back(std::move(server));
        dnsTag = serverTag;
        // The outbound tagged outTag is the last in the chain. It must be completed before append,
        // which turns the chain into text.
        if (directOut) chain.back().asObject()["domain_resolver"] = serverTag;
    }
    append(p.outbounds, std::move(chain));

    addListRules(p, policy, {inTag}, f.Lists, outTag, dnsTag);
    return {};
}

}  // namespace

// Mode "socks" is built from the fields of r; every other mode is read from its outbound JSON, and
// a parse error goes to the caller.
Result<json::Object> proxyOutbound(std::string_view tag, const config::rule& r) {
    if (r.Mode == "socks") {
        json::Object out{{"tag", tag}, {"type", "socks"}, {"version", "5"}, {"server", r.Server},
                         {"server_port", r.Port}};
        // Without a user name no credentials are written, even if a password is set.
        if (!r.Username.empty()) {
            out["username"] = r.Username;
            out["password"] = r.Password;
        }
        return out;
    }
    auto out = config::parseOutbound(r.Outbound);
    if (!out) return fail(out.error());
    (*out)["tag"] = tag;
    return out;
}

Result<json::Array> proxyChain(std::string_view outTag, std::string_view preTag, std::uint32_t mark,
                               const config::rule& r, const config::rule* preNode) {
    // The exit is last in both result shapes, and forwardRow relies on that when it edits the back
    // of the chain.
    auto out = proxyOutbound(outTag, r);
    if (!out) return fail(out.error());
    if (mark != 0) (*out)["routing_mark"] = mark;
    // A PPP pre-node has no outbound of its own, so the exit stands alone and the mark does the
    // steering.
    if (!preNode || config::managedPPP(*preNode)) return json::Array{std::move(*out)};
    auto pre = proxyOutbound(preTag, *preNode);
    if (!pre) return fail(pre.error());
    (*out)["detour"] = preTag;
    return json::Array{std::move(*pre), std::move(*out)};
}

// There are three outcomes: an unknown word gives ok false, a word that asks for nothing gives ok
// without a server, and the others give a server. Callers must test ok before they read a missing
// server as "use the default".
dnsServerChoice forwardDNSServer(std::string_view detour, const config::forward& f) {
    const std::string tag = "dns-" + f.ID;
    const auto word = config::parseDNSWord(f.DNS);
    if (!word) return {std::nullopt, false};
    switch (word->kind) {
    case config::dnsWordKind::none:
        return {std::nullopt, true};
    case config::dnsWordKind::proxy: {
        // The server is given as an address, so reaching it needs no lookup, and the TLS name is
        // what the certificate is checked against.
        json::Object server{{"tag", tag}, {"type", "https"}, {"server", proxyResolverAddress},
                            {"tls", json::Object{{"server_name", proxyResolverTLSName}}}};
        if (!f.Node.empty()) server["detour"] = detour;
        return {std::move(server), true};
    }
    case config::dnsWordKind::local:
        return {json::Object{{"tag", tag}, {"type", "local"}}, true};
    case config::dnsWordKind::resolver:
        break;
    }
    // Only the resolver kind gets here; the word supplies the transport, and TLS settings are
    // written for "https" alone.
    json::Object server{{"tag", tag}, {"type", word->transport}, {"server", word->via->address}};
    if (word->transport == "https") server["tls"] = json::Object{{"server_name", word->via->tlsName}};
    return {std::move(server), true};
}

std::optional<json::Object> sbpDNSServer(std::string_view id, std::string_view word, std::string_view detour,
                                         bool ipv6) {
    if (word.empty() || word == "default") word = "proxy";
    // A temporary forward carries the id and the word, so that access rules and forwards share one
    // reading of DNS words.
    config::forward f;
    f.ID = id;
    f.Node = detour;
    f.DNS = word;
    auto choice = forwardDNSServer(detour, f);
    if (!choice.server) return std::nullopt;
    json::Object server = std::move(*choice.server);
    // Set for each kind of server, since forwardDNSServer adds a detour to the proxy kind only.
    server["detour"] = detour;
    // Only the address changes; transport and TLS name stay as the word set them. "google_https"
    // gets the second address, and a word with neither prefix, "proxy" included, gets the last.
    if (ipv6) {
        server["server"] = startsWith(word, "ali_")      ? "2400:3200::1"
                           : startsWith(word, "google_") ? "2001:4860:4860::8888"
                                                         : "2606:4700:4700::1111";
    }
    return server;
}

Result<singBoxDocument> singBoxConfig(const std::optional<std::vector<int>>& accessSlots,
                                      const std::optional<std::vector<int>>& forwardSlots,
                                      std::uint32_t probeMark, const config::config& c) {
    const std::vector<config::rule> effective = config::effectiveRules(c);
    const std::set<std::string> bound = boundRuleSets(c, effective);
    // With encodeDefinitions the policy supplies the rule-set definitions as text, which goes into
    // the document without being parsed again.
    auto policy = compileDestinationPolicy(c, {.sets = &bound, .encodeDefinitions = true});
    if (!policy) return fail(policy.error());

    // With slots {4, 7}, index 1 gives 7 and index 2 gives nothing, which callers report as an
    // error. Without a list, index 2 gives slot 2.
    auto slotOf = [](const std::optional<std::vector<int>>& slots, std::size_t index) -> std::optional<int> {
        if (!slots) return int(index);
        if (index < slots->size()) return (*slots)[index];
        return std::nullopt;
    };

    parts p;
    for (std::size_t k = 0; k < effective.size(); ++k) {
        // The index counts all effective rules, so a skipped rule still uses up its position in
        // accessSlots.
        if (!config::transparentAccess(effective[k])) continue;
        auto slot = slotOf(accessSlots, k);
        if (!slot) return fail(errorf("no slot for access rule {}", k));
        if (auto st = accessRow(p, *policy, c, effective[k], *slot); !st) return fail(st.error());
    }
    for (std::size_t m = 0; m < c.Forwards.size(); ++m) {
        // The slot is looked up before forwardRow tests for a disabled forward, so disabled ones
        // need an entry too.
        auto slot = slotOf(forwardSlots, m);
        if (!slot) return fail(errorf("no slot for forward {}", m));
        if (auto st = forwardRow(p, *policy, c, c.Forwards[m], *slot, probeMark); !st) return fail(st.error());
    }
    // Each row that is rendered adds exactly one final rule, so no finals means that no row needs
    // the core.
    if (p.finals.empty()) return singBoxDocument{};

    if (p.listDirect)
        p.outbounds.push_back(json::Object{{"type", "direct"}, {"tag", "list-direct"}, {"domain_resolver", "system"}});
    encodedList systemServer, sniff, definitions;
    systemServer.push_back(json::Object{{"type", "local"}, {"tag", "system"}});
    sniff.push_back(json::Object{{"action", "sniff"}, {"timeout", "1s"}});
    definitions.text = std::move(policy->encodedDefinitions);
    // appendArray only asks whether the list is empty, so 1 stands for any number of definitions.
    definitions.count = definitions.text.empty() ? 0 : 1;

    // The document as encoding it as one object writes it, keys in bytewise
    // order at every level, assembled from the parts in one buffer.
    std::string doc;
    // An estimate that leaves room for the fixed text and one comma per list. It saves regrowing a
    // large buffer and does not limit the size.
    std::size_t size = 512 + definitions.text.size();
    for (const encodedList* l : {&p.inbounds, &p.outbounds, &p.servers, &p.hijacks, &p.inboundDNS, &p.listRouteRules,
                                 &p.listDNSRules, &p.finals})
        size += l->text.size() + 1;
    doc.reserve(size);
    doc += R"({"dns":{"final":"system","reverse_mapping":)";
    doc += p.inboundDNS.empty() ? "false" : "true";
    doc += R"(,"rules":)";
    // The first matching rule decides, and an inbound rule matches every query of its inbound, so
    // the list rules must come before it.
    appendArray(doc, {&p.listDNSRules, &p.inboundDNS});
    doc += R"(,"servers":)";
    appendArray(doc, {&systemServer, &p.servers});
    doc += R"(,"strategy":"prefer_ipv4"},"inbounds":)";
    appendArray(doc, {&p.inbounds});
    doc += R"(,"log":{"timestamp":true},"outbounds":)";
    appendArray(doc, {&p.outbounds});
    doc += R"(,"route":{"default_domain_resolver":"system","default_mark":)";
    json::appendEncoded(doc, json::Value(config::coreMark));
    doc += R"(,"rule_set":)";
    appendArray(doc, {&definitions});
    doc += R"(,"rules":)";
    // Order matters here. Sniffing must run first for the rules on protocol "dns" to match, and
    // the finals take all that is left of an inbound, so anything after them would not be reached.
    appendArray(doc, {&sniff, &p.hijacks, &p.listRouteRules, &p.finals});
    doc += "}}";
    return singBoxDocument{std::move(doc), true};
}

Result<singBoxDocument> singBox(const config::config& c) { return singBoxConfig(std::nullopt, std::nullopt, 0, c); }

}  // namespace ovelix::render
