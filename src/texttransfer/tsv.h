// The list text file: one list of the configuration as tab-separated text,
// each record one line whose cells are the leaves of the record's JSON object
// flattened into typed columns ("port:number", "lists/rules:array", ...).
// encodeTSV writes such a file from records; parseTextRows reads one back
// into one compact JSON object text per data line. Neither touches the
// configuration: the export and import around them decode and merge.
//
// Both sides take text from outside, so both are bounded: at most 4 MiB of
// text each way, 256 data lines, array indexes up to 16383, and a budget of
// elements one data line may create or walk through.
//
// Module floor 3 (texttransfer): uses base and config.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "texttransfer/text_tree.h"

namespace ovelix::texttransfer {

inline constexpr std::size_t maxTextBytes = 4194304;
inline constexpr std::size_t maxImportRows = 256;
inline constexpr std::size_t maxArrayIndex = 16383;
// Elements one data line's cells may create or step through. A real record
// needs a few hundred; without a bound one 4 MiB line of "aN/16383" columns
// could ask for more than a billion.
inline constexpr std::size_t lineElementBudget = 65536;
// All decoded records of one file together. Cells are written once per line
// but the column names are repeated in every record, so without a bound a
// few long names over 256 short lines would multiply the text's size.
inline constexpr std::size_t maxDecodedBytes = 32u << 20;

// The lists that take part in list text transfer, in this order.
inline constexpr std::array<std::string_view, 7> textTransferResources = {
    "nodes", "vpn", "forwards", "users", "access", "wireless", "subscriptions"};

bool isTextTransferResource(std::string_view list);

// The list's base columns, written first and in this order; empty for a list
// that takes no part in text transfer.
std::span<const std::string_view> baseColumns(std::string_view list);

// "# ovelix " + list + " tsv"
std::string tsvHeader(std::string_view list);

struct tsvColumn {
    std::vector<std::string> path;  // unescaped segments, at least one
    std::string kind;               // bool, null, array, number, object or string
    friend bool operator==(const tsvColumn&, const tsvColumn&) = default;
};

struct textRow {
    std::size_t number = 0;  // line number in the file, counted from 1 over every line
    std::string value;       // the record as compact JSON object text
    friend bool operator==(const textRow&, const textRow&) = default;
};

// "第<line>行：" and the error's text, keeping it as the cause.
Error atLine(std::size_t line, const Error& e);

// Segments to column path text: "~" as "~0", "/" as "~1", ":" as "~2",
// joined by "/".
std::string tsvPath(std::span<const std::string> segments);
// Cell text of a string: backslash, TAB, LF and CR escaped.
std::string tsvEscape(std::string_view text);
// The reverse; a stray or trailing backslash is an error.
Result<std::string> tsvUnescape(std::string_view cell);

// The cells of the value at `at` under the column path `path` (escaped path
// text, a top-level member's being its escaped name), appended to `cells` as
// (column name, cell). The tree is walked without recursion. `room` is the
// text the cells may still take (names and cells counted); false when they
// would take more, with `cells` then incomplete.
bool flattenTSV(const textTree& tree, textTree::index at, std::string path,
                std::vector<std::pair<std::string, std::string>>& cells, std::size_t& room);

// Column name to path and kind.
Result<tsvColumn> parseTSVColumn(std::string_view name);

// Puts `value` at `path` in the object tree rooted at `root`. `budget` is
// what the line may still spend on elements (each step of the walk and each
// array element appended costs one); running out is an error.
Status setTSVValue(textTree& tree, textTree::index root, std::span<const std::string> path,
                   textTree::index value, std::size_t& budget);

// One data line under the parsed columns to the record's compact JSON text.
Result<std::string> decodeTSVRow(std::span<const tsvColumn> columns, std::string_view line);

// The list's file text from its records, each given as its JSON object text
// (as the configuration file holds it).
Result<std::string> encodeTSV(std::string_view list, std::span<const std::string> records);
// The same from the configuration records of each list kind.
Result<std::string> encodeTSV(std::string_view list, const std::vector<config::node>& records);
Result<std::string> encodeTSV(std::string_view list, const std::vector<config::rule>& records);
Result<std::string> encodeTSV(std::string_view list, const std::vector<config::forward>& records);
Result<std::string> encodeTSV(std::string_view list, const std::vector<config::forwardUser>& records);
Result<std::string> encodeTSV(std::string_view list, const std::vector<config::wirelessRule>& records);
Result<std::string> encodeTSV(std::string_view list, const std::vector<config::subscription>& records);

// A whole file for the named list to its data lines, in file order.
Result<std::vector<textRow>> parseTextRows(std::string_view list, std::string_view text);

}  // namespace ovelix::texttransfer
