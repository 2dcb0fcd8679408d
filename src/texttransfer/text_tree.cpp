/*
 * Parses JSON into a textTree and writes a tree, or the part below one node, back as compact text.
 * Both walks keep their open containers on an explicit stack instead of recursing, so deep nesting
 * grows the heap and not the call stack. parseTextTree runs json::checkValid first, and treeReader
 * depends on that: it indexes and skips characters without testing the grammar.
 */
#include "texttransfer/text_tree.h"

#include <utility>

#include "base/json.h"

namespace ovelix::texttransfer {

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNumberByte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Walks a document that json::checkValid has accepted, so the grammar is not
// checked again here.
struct treeReader {
    std::string_view s;
    std::size_t pos = 0;
    textTree& tree;

    // `key` names the member whose value comes next; it stays empty for an array.
    struct frame {
        textTree::index container;
        bool object;
        std::string key;
    };
    std::vector<frame> open;
    textTree::index root = textTree::nullSlot;

    void skipSpace() {
        while (pos < s.size() && isJSONSpace(s[pos])) ++pos;
    }

    // Expects pos before a member name, just after '{' or ',', and leaves it just after the colon.
    std::string readKey() {
        skipSpace();
        std::string key = json::detail::readString(s, pos);
        skipSpace();
        ++pos;  // ':'
        return key;
    }

    void attach(textTree::index id) {
        if (open.empty()) {
            root = id;
            return;
        }
        frame& top = open.back();
        textTree::node& c = tree.at(top.container);
        // A repeated name keeps its last value: {"a":1,"a":2} ends with a as 2. Moving the key out
        // is fine because readKey sets it again after the next comma.
        if (top.object)
            c.members.insert_or_assign(std::move(top.key), id);
        else
            c.elements.push_back(id);
    }

    // Reads the value at pos; a container that has members is left open
    // (true), its first member or element next.
    bool value() {
        skipSpace();
        char c = s[pos];
        if (c == '{' || c == '[') {
            bool object = c == '{';
            textTree::index id = tree.add(object ? textTree::kind::object : textTree::kind::array);
            // Attached before its own frame is pushed, while the top of the stack is still its
            // parent.
            attach(id);
            ++pos;
            skipSpace();
            if (s[pos] == (object ? '}' : ']')) {
                ++pos;
                return false;
            }
            // The first member's name is read now, so that attach finds it when the value arrives.
            open.push_back(frame{id, object, object ? readKey() : std::string()});
            return true;
        }
        if (c == '"') {
            attach(tree.add(textTree::kind::string, json::detail::readString(s, pos)));
        } else if (c == 't' || c == 'f') {
            attach(tree.add(textTree::kind::boolean, {}, c == 't'));
            // Steps over the literal: four characters for true, five for false.
            pos += c == 't' ? 4 : 5;
        } else if (c == 'n') {
            attach(tree.add(textTree::kind::null));
            pos += 4;
        } else {
            std::size_t start = pos;
            while (pos < s.size() && isNumberByte(s[pos])) ++pos;
            // The number is kept as written, so 1.0 or 1e3 is encoded again with the same spelling
            // and no rounding.
            attach(tree.add(textTree::kind::number, std::string(s.substr(start, pos - start))));
        }
        return false;
    }

    void run() {
        // Descends to the first value that opens nothing further: for [[1,2],3] this opens two
        // arrays and attaches 1.
        while (value()) {
        }
        while (!open.empty()) {
            skipSpace();
            // A value has just ended, so valid text has a comma or the closing bracket here.
            // Closing a container ends a value of its parent, which the next round continues.
            char c = s[pos++];
            if (c == ',') {
                if (open.back().object) open.back().key = readKey();
                while (value()) {
                }
            } else {
                open.pop_back();  // '}' or ']'
            }
        }
    }
};

}  // namespace

Result<textTree::index> parseTextTree(textTree& tree, std::string_view json) {
    // Checked before anything is added, so rejected text leaves the tree unchanged.
    if (auto ok = json::checkValid(json); !ok) return fail(ok.error());
    treeReader reader{json, 0, tree, {}, textTree::nullSlot};
    reader.run();
    return reader.root;
}

void appendCompact(std::string& out, const textTree& tree, textTree::index at) {
    // Arrays advance `next` and objects advance `member`. The node pointer stays valid because the
    // tree is const during the walk.
    struct frame {
        const textTree::node* container;
        std::size_t next = 0;
        std::map<std::string, textTree::index, std::less<>>::const_iterator member;
    };
    std::vector<frame> open;

    // Writes a scalar, or opens a container and leaves it on the stack.
    auto start = [&](textTree::index i) {
        // The empty slot is no node, so it must not reach tree.at.
        if (i == textTree::nullSlot) {
            out += "null";
            return;
        }
        const textTree::node& n = tree.at(i);
        switch (n.type) {
        case textTree::kind::null: out += "null"; break;
        case textTree::kind::boolean: out += n.flag ? "true" : "false"; break;
        case textTree::kind::number: out += n.text; break;
        case textTree::kind::string: json::appendEncodedString(out, n.text); break;
        case textTree::kind::array:
            out += '[';
            open.push_back(frame{&n, 0, {}});
            break;
        case textTree::kind::object:
            out += '{';
            open.push_back(frame{&n, 0, n.members.begin()});
            break;
        }
    };

    // A scalar leaves the stack empty, and the loop below does not run.
    start(at);
    while (!open.empty()) {
        frame& f = open.back();
        if (f.container->type == textTree::kind::array) {
            if (f.next == f.container->elements.size()) {
                out += ']';
                open.pop_back();
                continue;
            }
            if (f.next > 0) out += ',';
            // The position moves on before start, whose push_back may relocate the frames and
            // leave f dangling.
            textTree::index child = f.container->elements[f.next++];
            start(child);
        } else {
            if (f.member == f.container->members.end()) {
                out += '}';
                open.pop_back();
                continue;
            }
            // Members come out in the map's key order, not the order read: {"b":1,"a":2} is
            // written as {"a":2,"b":1}.
            if (f.member != f.container->members.begin()) out += ',';
            json::appendEncodedString(out, f.member->first);
            out += ':';
            textTree::index child = f.member->second;
            ++f.member;
            start(child);  // may push: f is not used after this
        }
    }
}

std::string encodeCompact(const textTree& tree, textTree::index at) {
    std::string out;
    appendCompact(out, tree, at);
    return out;
}

}  // namespace ovelix::texttransfer
