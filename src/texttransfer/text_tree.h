// A generic JSON tree for the list text codec: numbers keep the text they
// were written with (1.5e3 stays 1.5e3, 443 never turns into 443.0), objects
// keep their members in bytewise order as Go maps are written.
//
// The nodes live in one arena and refer to each other by index, so walking,
// copying and freeing a tree never recurse: outside input may nest as deep as
// the JSON reader allows, and a thread on the router has a small stack.
//
// Module floor 3 (texttransfer): uses base only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovelix::texttransfer {

struct textTree {
    enum class kind : std::uint8_t { null, boolean, number, string, array, object };
    using index = std::uint32_t;
    // An array slot that holds null without a node of its own, so padding an
    // array costs four bytes an element.
    static constexpr index nullSlot = UINT32_MAX;

    struct node {
        kind type = kind::null;
        bool flag = false;                           // the boolean's value
        std::string text;                            // number text or string
        std::vector<index> elements;                 // array
        std::map<std::string, index, std::less<>> members;  // object
    };

    std::vector<node> nodes;

    index add(kind type, std::string text = {}, bool flag = false) {
        nodes.push_back(node{type, flag, std::move(text), {}, {}});
        return index(nodes.size() - 1);
    }
    const node& at(index i) const { return nodes[i]; }
    node& at(index i) { return nodes[i]; }
    // True for nullSlot and for a node of kind null.
    bool isNull(index i) const { return i == nullSlot || nodes[i].type == kind::null; }
};

// Reads one JSON document (white space around it allowed) into the tree and
// returns the index of its value. A text that is not JSON fails with the JSON
// reader's own error. Repeated object keys keep the last value, as decoding
// into a Go map does; strings are unescaped with invalid UTF-8 as U+FFFD.
Result<textTree::index> parseTextTree(textTree& tree, std::string_view json);

// The compact JSON text of the value at `at`: members in bytewise order,
// numbers as their text, strings with encoding/json's escapes.
void appendCompact(std::string& out, const textTree& tree, textTree::index at);
std::string encodeCompact(const textTree& tree, textTree::index at);

}  // namespace ovelix::texttransfer
