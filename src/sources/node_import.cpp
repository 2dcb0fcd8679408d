#include "sources/node_import.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/random.h"
#include "base/unicode.h"
#include "config/config.h"
#include "config/outbound.h"
#include "config/save_hooks.h"
#include "sources/share_link.h"

namespace ovelix::sources {

namespace {

constexpr std::size_t nodeIDBytes = 7;

Result<std::string> newNodeID() {
    std::array<std::uint8_t, nodeIDBytes> bytes{};
    if (auto drawn = randomBytes(bytes); !drawn) return fail(drawn.error());
    // Appended piece by piece: g++ 12 at -O3 warns falsely on "n" + text.
    std::string id;
    id.reserve(1 + 2 * nodeIDBytes);
    id.push_back('n');
    id.append(hexLower(bytes.data(), bytes.size()));
    return id;
}

bool blank(std::string_view line) { return unicode::trimSpace(line).empty(); }

}  // namespace

Result<nodeOutbound> nodeInput(std::string_view text) {
    text = unicode::trimSpace(text);
    shareLink link = outboundURI(text);
    std::string name = std::move(link.name);
    if (text.starts_with('{')) {
        auto parsed = json::parse(text);
        if (!parsed || !parsed->isObject()) return fail("invalid outbound JSON");
        json::Object& object = parsed->asObject();
        auto tag = object.find("tag");
        name = tag != object.end() && tag->second.isString() ? tag->second.asString() : std::string();
        if (!link.outbound) link.outbound.emplace();
        for (auto& [key, value] : object) (*link.outbound)[key] = std::move(value);
    }
    if (!link.outbound) return fail("unsupported node input");

    auto normalised = config::parseOutbound(json::encode(json::Value(std::move(*link.outbound))));
    if (!normalised) return fail(normalised.error());
    if (name.empty()) {
        auto server = normalised->find("server");
        if (server != normalised->end() && server->second.isString()) name = server->second.asString();
    }
    nodeOutbound out;
    out.outboundJSON = json::encode(json::Value(*normalised));
    out.outbound = std::move(*normalised);
    // A fragment is percent-decoded bytes; the file holds each invalid byte
    // as U+FFFD, so the name is taken in that form before any limit sees it.
    out.name = unicode::replaceInvalidUTF8(name);
    return out;
}

Result<std::vector<config::node>> parseNodeBatch(std::string_view text) {
    if (text.size() > maxNodeBatchBytes) return fail("节点内容最多 64 KiB");

    std::vector<std::string_view> lines;
    if (unicode::trimSpace(text).starts_with('{') && json::checkValid(text)) {
        lines.push_back(text);
    } else {
        for (std::size_t pos = 0;;) {
            std::size_t end = text.find('\n', pos);
            lines.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
            if (end == std::string_view::npos) break;
            pos = end + 1;
        }
    }

    std::vector<config::node> nodes;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t number = i + 1;
        if (blank(lines[i])) continue;
        auto input = nodeInput(lines[i]);
        if (!input) return fail(withCause(fmt::format("第 {} 行：{}", number, input.error().text()), input.error()));
        if (nodes.size() >= maxBatchNodes || input->name.size() > maxNodeNameBytes)
            return fail(fmt::format("第 {} 行：最多导入 256 个节点，名称最多 120 字节", number));
        auto id = newNodeID();
        if (!id) return fail(id.error());
        config::node n;
        n.ID = std::move(*id);
        n.Name = std::move(input->name);
        n.Mode = "sbp";
        n.Outbound = std::move(input->outboundJSON);
        nodes.push_back(std::move(n));
    }
    if (nodes.empty()) return fail("请填写至少一条节点");
    return nodes;
}

json::Value importReply(const std::vector<config::node>& nodes) {
    json::Array items;
    items.reserve(nodes.size());
    for (const auto& n : nodes) {
        json::Object item;
        item["id"] = json::Value(n.ID);
        item["label"] = json::Value(n.Name);
        item["outbound_json"] = json::Value(n.Outbound);
        items.emplace_back(std::move(item));
    }
    json::Object reply;
    reply["count"] = json::Value(nodes.size());
    reply["items"] = json::Value(std::move(items));
    return json::Value(std::move(reply));
}

Result<json::Value> importNodes(std::string_view text, const config::config& current) {
    auto nodes = parseNodeBatch(text);
    if (!nodes) return fail(nodes.error());
    if (nodes->size() + current.Nodes.size() > maxConfigNodes) return fail("导入后节点总数不能超过 256");
    config::config next = config::clone(current);
    next.Nodes.insert(next.Nodes.end(), nodes->begin(), nodes->end());
    if (auto saved = config::commitSection(next, "nodes", current); !saved) return fail(saved.error());
    return importReply(*nodes);
}

}  // namespace ovelix::sources
