#include "texttransfer/tsv.h"

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/unicode.h"
#include "config/config_json.h"

namespace ovelix::texttransfer {

namespace {

// The list column table: each list's base columns. Built by the compiler, so
// it exists before anything runs and nothing can change it.
constexpr std::string_view nodesColumns[] = {"id",       "name",     "mode",        "server",
                                             "port:number", "username", "password", "subscription"};
constexpr std::string_view vpnColumns[] = {"id",       "name",     "mode", "network",    "server",   "port:number",
                                           "username", "password", "psk",  "encryption", "auto:bool", "ipv6:bool"};
constexpr std::string_view forwardsColumns[] = {
    "id",   "name",          "listen",      "port:number",       "node",             "pre_node",         "dns",
    "user", "disabled:bool", "bypass:bool", "lists/direct:bool", "lists/block:bool", "lists/rules:array"};
constexpr std::string_view usersColumns[] = {"id", "username", "password", "disabled:bool"};
constexpr std::string_view accessColumns[] = {"source",      "remark",            "mode",
                                              "node",        "pre_node",          "dns",
                                              "bypass:bool", "lists/direct:bool", "lists/block:bool",
                                              "lists/rules:array"};
constexpr std::string_view wirelessColumns[] = {"id",         "ssid", "radio",         "bridge",          "address",
                                                "encryption", "key",  "disabled:bool", "independent:bool"};
constexpr std::string_view subscriptionsColumns[] = {"id",        "name",        "url",
                                                     "auto:bool", "update_time", "updated:number"};

struct listColumns {
    std::string_view list;
    std::span<const std::string_view> columns;
};
constexpr listColumns listColumnTable[] = {
    {"nodes", nodesColumns},     {"vpn", vpnColumns},           {"forwards", forwardsColumns},
    {"users", usersColumns},     {"access", accessColumns},     {"wireless", wirelessColumns},
    {"subscriptions", subscriptionsColumns},
};

constexpr std::string_view kindWords[] = {"bool", "null", "array", "number", "object", "string"};

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view missingCell = "\\N";

const char* const textTooLong = "文本文件不能超过4MiB";
const char* const budgetExceeded = "一行的字段和数组元素不能超过65536个";

std::string escapeSegment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (char c : segment) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else if (c == ':')
            out += "~2";
        else
            out += c;
    }
    return out;
}

std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            out.push_back(line.substr(start));
            return out;
        }
        out.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

// strconv.ParseBool.
std::optional<bool> parseBool(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    return std::nullopt;
}

enum class numberText { valid, notNumber, trailing };

// What a JSON decoder makes of the text: one number and nothing else, a
// number followed by more text, or anything else (other values and syntax
// errors alike).
numberText checkNumber(std::string_view t) {
    auto digit = [&](std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
    std::size_t i = 0;
    if (i < t.size() && t[i] == '-') ++i;
    if (!digit(i)) return numberText::notNumber;
    if (t[i] == '0')
        ++i;
    else
        while (digit(i)) ++i;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digit(i)) return numberText::notNumber;
        while (digit(i)) ++i;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digit(i)) return numberText::notNumber;
        while (digit(i)) ++i;
    }
    return i == t.size() ? numberText::valid : numberText::trailing;
}

// An array index as strconv.Atoi reads it, within 0..maxArrayIndex.
std::optional<std::size_t> arrayIndex(std::string_view seg) {
    std::size_t i = 0;
    bool negative = false;
    if (!seg.empty() && (seg[0] == '+' || seg[0] == '-')) {
        negative = seg[0] == '-';
        i = 1;
    }
    if (i == seg.size()) return std::nullopt;
    std::size_t v = 0;
    for (; i < seg.size(); ++i) {
        if (seg[i] < '0' || seg[i] > '9') return std::nullopt;
        v = v * 10 + std::size_t(seg[i] - '0');
        if (v > maxArrayIndex) return std::nullopt;
    }
    if (negative && v != 0) return std::nullopt;
    return v;
}

// The columns of a file prepared once for all of its data lines.
struct columnPlan {
    std::span<const tsvColumn> columns;
    std::vector<std::uint32_t> order;     // shortest path first, then column-line order
    std::vector<std::uint32_t> pathId;    // columns that differ only in kind share one
    std::vector<std::string> pathText;    // path without suffix, for the messages
    std::size_t paths = 0;
};

columnPlan planColumns(std::span<const tsvColumn> columns) {
    columnPlan plan;
    plan.columns = columns;
    plan.order.resize(columns.size());
    std::iota(plan.order.begin(), plan.order.end(), 0u);
    std::stable_sort(plan.order.begin(), plan.order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return columns[a].path.size() < columns[b].path.size();
    });
    std::map<std::string, std::uint32_t, std::less<>> ids;
    plan.pathId.reserve(columns.size());
    plan.pathText.reserve(columns.size());
    for (const tsvColumn& c : columns) {
        std::string text = tsvPath(c.path);
        auto [it, added] = ids.try_emplace(text, std::uint32_t(ids.size()));
        plan.pathId.push_back(it->second);
        plan.pathText.push_back(std::move(text));
    }
    plan.paths = ids.size();
    return plan;
}

Result<std::string> decodeRow(const columnPlan& plan, std::string_view line) {
    std::vector<std::string_view> cells = splitTabs(line);
    if (cells.size() != plan.columns.size())
        return fail(errorf("应有{}列，实际{}列；列之间必须使用制表符", plan.columns.size(), cells.size()));

    textTree tree;
    textTree::index root = tree.add(textTree::kind::object);
    std::vector<bool> filled(plan.paths, false);
    std::size_t budget = lineElementBudget;

    for (std::uint32_t i : plan.order) {
        std::string_view cell = cells[i];
        if (cell == missingCell) continue;
        if (filled[plan.pathId[i]]) return fail("同一字段填写了多种类型");
        filled[plan.pathId[i]] = true;

        auto text = tsvUnescape(cell);
        if (!text) return fail(text.error());
        const tsvColumn& column = plan.columns[i];
        const std::string& p = plan.pathText[i];
        textTree::index value;
        if (column.kind == "string") {
            value = tree.add(textTree::kind::string, std::move(*text));
        } else if (column.kind == "bool") {
            auto b = parseBool(unicode::trimSpace(*text));
            if (!b) return fail(errorf("{}必须为true/false或1/0", p));
            value = tree.add(textTree::kind::boolean, {}, *b);
        } else if (column.kind == "number") {
            std::string_view t = unicode::trimSpace(*text);
            switch (checkNumber(t)) {
            case numberText::notNumber: return fail(errorf("{}必须为数字", p));
            case numberText::trailing: return fail(errorf("{}数字无效", p));
            case numberText::valid: break;
            }
            value = tree.add(textTree::kind::number, std::string(t));
        } else {
            if (*text != "1") return fail(errorf("{}类型标记必须为1", p));
            value = tree.add(column.kind == "null"    ? textTree::kind::null
                             : column.kind == "array" ? textTree::kind::array
                                                      : textTree::kind::object);
        }
        if (auto ok = setTSVValue(tree, root, column.path, value, budget); !ok) return fail(ok.error());
    }

    // A nested outbound travels as columns but is stored as JSON text.
    auto& members = tree.at(root).members;
    if (auto it = members.find("outbound"); it != members.end() && tree.at(it->second).type != textTree::kind::string) {
        std::string compact = encodeCompact(tree, it->second);
        textTree::index text = tree.add(textTree::kind::string, std::move(compact));
        tree.at(root).members.find("outbound")->second = text;
    }
    return encodeCompact(tree, root);
}

Result<std::string> encodeRecords(std::string_view list, auto const& records) {
    std::vector<std::string> texts;
    texts.reserve(records.size());
    for (const auto& r : records) texts.push_back(json::marshal(r));
    return encodeTSV(list, texts);
}

}  // namespace

Error atLine(std::size_t line, const Error& e) {
    return withCause(fmt::format("第{}行：{}", line, e.text()), e);
}

bool isTextTransferResource(std::string_view list) {
    return std::find(textTransferResources.begin(), textTransferResources.end(), list) != textTransferResources.end();
}

std::span<const std::string_view> baseColumns(std::string_view list) {
    for (const listColumns& l : listColumnTable)
        if (l.list == list) return l.columns;
    return {};
}

std::string tsvHeader(std::string_view list) { return fmt::format("# ovelix {} tsv", list); }

std::string tsvPath(std::span<const std::string> segments) {
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) out += '/';
        out += escapeSegment(segments[i]);
    }
    return out;
}

std::string tsvEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

Result<std::string> tsvUnescape(std::string_view cell) {
    std::string out;
    out.reserve(cell.size());
    for (std::size_t i = 0; i < cell.size(); ++i) {
        char c = cell[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 1 == cell.size()) return fail("末尾反斜线必须写为\\\\");
        switch (cell[++i]) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        default: return fail("无效的转义，请将反斜线写为\\\\");
        }
    }
    return out;
}

bool flattenTSV(const textTree& tree, textTree::index at, std::string path,
                std::vector<std::pair<std::string, std::string>>& cells, std::size_t& room) {
    using member = std::map<std::string, textTree::index, std::less<>>::const_iterator;
    struct frame {
        const textTree::node* container;
        std::size_t next;
        member it;
        std::size_t pathLength;
    };
    std::vector<frame> open;

    auto emit = [&](std::string name, std::string cell) {
        std::size_t cost = name.size() + cell.size() + 2;
        if (cost > room) return false;
        room -= cost;
        cells.emplace_back(std::move(name), std::move(cell));
        return true;
    };
    auto visit = [&](textTree::index i) {
        if (tree.isNull(i)) return emit(path + ":null", "1");
        const textTree::node& n = tree.at(i);
        switch (n.type) {
        case textTree::kind::null: return emit(path + ":null", "1");
        case textTree::kind::boolean: return emit(path + ":bool", n.flag ? "true" : "false");
        case textTree::kind::number: return emit(path + ":number", n.text);
        case textTree::kind::string: return emit(path, tsvEscape(n.text));
        case textTree::kind::object:
            if (n.members.empty()) return emit(path + ":object", "1");
            open.push_back(frame{&n, 0, n.members.begin(), path.size()});
            return true;
        case textTree::kind::array:
            if (!emit(path + ":array", "1")) return false;
            if (!n.elements.empty()) open.push_back(frame{&n, 0, {}, path.size()});
            return true;
        }
        return true;
    };

    if (!visit(at)) return false;
    while (!open.empty()) {
        frame& f = open.back();
        path.resize(f.pathLength);
        textTree::index child;
        if (f.container->type == textTree::kind::array) {
            if (f.next == f.container->elements.size()) {
                open.pop_back();
                continue;
            }
            path += '/';
            path += std::to_string(f.next);
            child = f.container->elements[f.next++];
        } else {
            if (f.it == f.container->members.end()) {
                open.pop_back();
                continue;
            }
            path += '/';
            path += escapeSegment(f.it->first);
            child = f.it->second;
            ++f.it;
        }
        if (!visit(child)) return false;  // may push: f is not used after this
    }
    return true;
}

Result<tsvColumn> parseTSVColumn(std::string_view name) {
    tsvColumn column;
    std::string_view pathText = name;
    std::size_t colon = name.rfind(':');
    if (colon == std::string_view::npos) {
        column.kind = "string";
    } else {
        std::string_view kind = name.substr(colon + 1);
        if (std::find(std::begin(kindWords), std::end(kindWords), kind) == std::end(kindWords))
            return fail(errorf("不支持的列类型 {}", kind));
        column.kind = std::string(kind);
        pathText = name.substr(0, colon);
    }
    if (pathText.empty()) return fail("列名不能为空");

    std::string segment;
    for (std::size_t i = 0;; ++i) {
        if (i == pathText.size() || pathText[i] == '/') {
            column.path.push_back(std::move(segment));
            segment.clear();
            if (i == pathText.size()) break;
            continue;
        }
        char c = pathText[i];
        if (c != '~') {
            segment += c;
            continue;
        }
        char next = i + 1 < pathText.size() ? pathText[i + 1] : '\0';
        if (next == '0')
            segment += '~';
        else if (next == '1')
            segment += '/';
        else if (next == '2')
            segment += ':';
        else
            return fail("列名路径转义无效");
        ++i;
    }
    return column;
}

Status setTSVValue(textTree& tree, textTree::index root, std::span<const std::string> path,
                   textTree::index value, std::size_t& budget) {
    textTree::index cur = root;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (budget == 0) return fail(budgetExceeded);
        --budget;
        const std::string& segment = path[i];
        bool last = i + 1 == path.size();
        textTree::node& c = tree.at(cur);
        switch (c.type) {
        case textTree::kind::null:
            c.type = textTree::kind::object;
            [[fallthrough]];
        case textTree::kind::object: {
            auto it = c.members.find(segment);
            if (last) {
                if (it == c.members.end())
                    c.members.emplace(segment, value);
                else
                    it->second = value;
                return {};
            }
            if (it != c.members.end()) {
                cur = it->second;
                break;
            }
            textTree::index created = tree.add(textTree::kind::object);  // c is stale from here
            tree.at(cur).members.emplace(segment, created);
            cur = created;
            break;
        }
        case textTree::kind::array: {
            auto index = arrayIndex(segment);
            if (!index) return fail("数组列下标无效");
            if (*index >= c.elements.size()) {
                std::size_t grow = *index + 1 - c.elements.size();
                if (grow > budget) return fail(budgetExceeded);
                budget -= grow;
                c.elements.resize(*index + 1, textTree::nullSlot);
            }
            if (last) {
                c.elements[*index] = value;
                return {};
            }
            if (c.elements[*index] != textTree::nullSlot) {
                cur = c.elements[*index];
                break;
            }
            textTree::index created = tree.add(textTree::kind::object);  // c is stale from here
            tree.at(cur).elements[*index] = created;
            cur = created;
            break;
        }
        default: return fail("列路径与已有字段冲突");
        }
    }
    return {};
}

Result<std::string> decodeTSVRow(std::span<const tsvColumn> columns, std::string_view line) {
    return decodeRow(planColumns(columns), line);
}

Result<std::string> encodeTSV(std::string_view list, std::span<const std::string> records) {
    std::span<const std::string_view> base = baseColumns(list);
    if (base.empty()) return fail("不支持该列表的文本导出");

    // Column names in discovery order; the base ones first.
    std::vector<std::string> names;
    std::map<std::string, std::uint32_t, std::less<>> known;
    const std::string header = tsvHeader(list);
    // A lower bound of the text's size, kept while the records are read so
    // that an oversized export stops before it is built.
    std::size_t least = header.size() + 1;
    for (std::string_view b : base) {
        known.emplace(std::string(b), std::uint32_t(names.size()));
        names.emplace_back(b);
        least += b.size() + 1;
    }

    std::vector<std::vector<std::pair<std::uint32_t, std::string>>> rows;
    rows.reserve(records.size());
    for (const std::string& record : records) {
        textTree tree;
        auto root = parseTextTree(tree, record);
        if (!root) return fail(root.error());
        if (tree.isNull(*root) || tree.at(*root).type != textTree::kind::object)
            return fail("list record is not a JSON object");
        if (list == "nodes") {
            auto it = tree.at(*root).members.find("outbound");
            if (it != tree.at(*root).members.end() && tree.at(it->second).type == textTree::kind::string) {
                std::string text = tree.at(it->second).text;
                auto outbound = parseTextTree(tree, text);
                if (!outbound) return fail(outbound.error());
                tree.at(*root).members.find("outbound")->second = *outbound;
            }
        }

        std::vector<std::pair<std::string, std::string>> cells;
        std::size_t room = maxTextBytes;
        for (const auto& [name, child] : tree.at(*root).members)
            if (!flattenTSV(tree, child, escapeSegment(name), cells, room)) return fail(textTooLong);

        auto& row = rows.emplace_back();
        row.reserve(cells.size());
        for (auto& [name, cell] : cells) {
            auto [it, added] = known.try_emplace(name, std::uint32_t(names.size()));
            if (added) {
                least += name.size() + 1;
                names.push_back(std::move(name));
            }
            least += cell.size();
            row.emplace_back(it->second, std::move(cell));
        }
        least += 1;
        if (least > maxTextBytes) return fail(textTooLong);
    }

    // Base columns in their order, then the extra ones in byte order.
    std::vector<std::uint32_t> order(names.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin() + std::ptrdiff_t(base.size()), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return names[a] < names[b]; });
    std::vector<std::uint32_t> position(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) position[order[i]] = std::uint32_t(i);

    const std::size_t width = names.size();
    std::size_t size = header.size() + 1 + width;
    for (const std::string& n : names) size += n.size();
    for (const auto& row : rows) {
        size += width + (width - row.size()) * missingCell.size();
        for (const auto& [id, cell] : row) size += cell.size();
    }
    if (size > maxTextBytes) return fail(textTooLong);

    std::string out;
    out.reserve(size);
    out += header;
    out += '\n';
    for (std::size_t i = 0; i < width; ++i) {
        if (i > 0) out += '\t';
        out += names[order[i]];
    }
    out += '\n';
    std::vector<const std::string*> line(width);
    for (const auto& row : rows) {
        std::fill(line.begin(), line.end(), nullptr);
        for (const auto& [id, cell] : row) line[position[id]] = &cell;
        for (std::size_t i = 0; i < width; ++i) {
            if (i > 0) out += '\t';
            if (line[i])
                out += *line[i];
            else
                out += missingCell;
        }
        out += '\n';
    }
    return out;
}

Result<std::string> encodeTSV(std::string_view list, const std::vector<config::node>& records) {
    return encodeRecords(list, records);
}
Result<std::string> encodeTSV(std::string_view list, const std::vector<config::rule>& records) {
    return encodeRecords(list, records);
}
Result<std::string> encodeTSV(std::string_view list, const std::vector<config::forward>& records) {
    return encodeRecords(list, records);
}
Result<std::string> encodeTSV(std::string_view list, const std::vector<config::forwardUser>& records) {
    return encodeRecords(list, records);
}
Result<std::string> encodeTSV(std::string_view list, const std::vector<config::wirelessRule>& records) {
    return encodeRecords(list, records);
}
Result<std::string> encodeTSV(std::string_view list, const std::vector<config::subscription>& records) {
    return encodeRecords(list, records);
}

Result<std::vector<textRow>> parseTextRows(std::string_view list, std::string_view text) {
    if (!isTextTransferResource(list)) return fail("不支持该列表的文本导入");
    if (text.size() > maxTextBytes || !unicode::validUTF8(text)) return fail("请选择不超过4MiB的UTF-8文本文件");
    if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());

    const std::string header = tsvHeader(list);
    std::vector<tsvColumn> columns;
    std::optional<columnPlan> plan;
    std::vector<textRow> rows;
    std::size_t decoded = 0;
    std::size_t number = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        std::string_view line;
        if (lf == std::string_view::npos) {
            // The line buffer holds at most 4 MiB; only a last line without
            // its LF can fill it, and that one does not fit.
            if (text.size() - pos >= maxTextBytes) return fail("读取文本失败：一行不能超过4MiB");
            line = text.substr(pos);
            pos = text.size();
        } else {
            line = text.substr(pos, lf - pos);
            pos = lf + 1;
        }
        ++number;
        for (int i = 0; i < 2 && line.ends_with('\r'); ++i) line.remove_suffix(1);

        std::string_view trimmed = unicode::trimSpace(line);
        if (trimmed.starts_with("# ovelix ")) {
            if (trimmed != header) return fail(atLine(number, Error("文件所属列表与当前页面不一致")));
            continue;
        }
        if (trimmed.empty() || trimmed.starts_with('#')) continue;

        if (!plan) {
            std::map<std::string_view, bool, std::less<>> seen;
            for (std::string_view name : splitTabs(line)) {
                if (!seen.emplace(name, true).second) return fail(atLine(number, Error("列名重复")));
                auto column = parseTSVColumn(name);
                if (!column) return fail(atLine(number, column.error()));
                columns.push_back(std::move(*column));
            }
            plan = planColumns(columns);
            continue;
        }

        auto value = decodeRow(*plan, line);
        if (!value) return fail(atLine(number, value.error()));
        if (rows.size() == maxImportRows) return fail("最多导入256行记录");
        decoded += value->size();
        if (decoded > maxDecodedBytes) return fail(atLine(number, Error("记录过大，全部记录合计不能超过32MiB")));
        rows.push_back(textRow{number, std::move(*value)});
    }
    if (!plan) return fail("缺少制表符分隔的列名行");
    return rows;
}

}  // namespace ovelix::texttransfer
