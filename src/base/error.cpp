/*
 * Builds and searches trees of error values. An Error is a shared pointer to a node that is not
 * modified once made, so copies are cheap and one cause may belong to several errors. The searches
 * go depth first, the error itself before its causes, and find nothing in a default-made Error,
 * which has no node. Wrapping puts a plain node above the cause, so kind() of the result says
 * plain while has() still finds the kind of the cause.
 */
#include "base/error.h"

#include <cstring>

namespace ovelix {

namespace {
// text() and causes() return references, so an Error without a node needs lasting objects to refer
// to.
const std::string emptyText;
const std::vector<Error> noCauses;
}  // namespace

const std::string& Error::text() const { return node_ ? node_->text : emptyText; }

const std::vector<Error>& Error::causes() const { return node_ ? node_->causes : noCauses; }

bool Error::has(ErrorKind k) const {
    if (!node_) return false;
    if (node_->kind == k) return true;
    for (const auto& c : node_->causes)
        if (c.has(k)) return true;
    return false;
}

bool Error::hasErrno(int e) const {
    if (!node_) return false;
    // The kind is tested as well because other kinds use code too: an exit status of 2 must not
    // pass for ENOENT, which is 2 on Linux.
    if (node_->kind == ErrorKind::errnoValue && node_->code == e) return true;
    for (const auto& c : node_->causes)
        if (c.hasErrno(e)) return true;
    return false;
}

std::optional<int> Error::errnoCode() const {
    if (!node_) return std::nullopt;
    if (node_->kind == ErrorKind::errnoValue) return node_->code;
    // Where several causes carry an errno, the earliest in the list wins.
    for (const auto& c : node_->causes)
        if (auto v = c.errnoCode()) return v;
    return std::nullopt;
}

std::optional<int> Error::exitStatus() const {
    if (!node_) return std::nullopt;
    if (node_->kind == ErrorKind::exitStatus) return node_->code;
    for (const auto& c : node_->causes)
        if (auto v = c.exitStatus()) return v;
    return std::nullopt;
}

bool Error::contains(std::string_view t) const {
    if (!node_) return false;
    if (node_->text == t) return true;
    for (const auto& c : node_->causes)
        if (c.contains(t)) return true;
    return false;
}

Error wrap(const Error& cause, std::string_view context) {
    std::string t;
    t.reserve(context.size() + 2 + cause.text().size());
    t.append(context).append(": ").append(cause.text());
    return Error(std::move(t), ErrorKind::plain, 0, {cause});
}

Error withCause(std::string text, const Error& cause) {
    return Error(std::move(text), ErrorKind::plain, 0, {cause});
}

std::optional<Error> join(const std::vector<Error>& parts) {
    std::vector<Error> kept;
    std::string t;
    for (const auto& p : parts) {
        if (!kept.empty()) t += '\n';
        t += p.text();
        kept.push_back(p);
    }
    if (kept.empty()) return std::nullopt;
    // A single part comes back as it is, keeping its kind and code.
    if (kept.size() == 1) return kept.front();
    return Error(std::move(t), ErrorKind::plain, 0, std::move(kept));
}

std::optional<Error> join(const std::vector<std::optional<Error>>& parts) {
    std::vector<Error> present;
    for (const auto& p : parts)
        if (p) present.push_back(*p);
    return join(present);
}

std::string errnoText(int e) {
    // Go's syscall texts are glibc's with the first letter lowered when the
    // second one is lower case ("No such file..." -> "no such file...").
    const char* d = strerrordesc_np(e);
    // glibc returns null for a number it does not know.
    if (d == nullptr) return "errno " + std::to_string(e);
    std::string s(d);
    // "Is a directory" is lowered, while "RFS specific error" keeps its capital.
    if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') s[0] = char(s[0] - 'A' + 'a');
    return s;
}

Error errnoError(int e) { return Error(errnoText(e), ErrorKind::errnoValue, e); }

Error pathError(std::string_view op, std::string_view path, int e) {
    // The result itself is plain; hasErrno finds e in the attached cause.
    return Error(fmt::format("{} {}: {}", op, path, errnoText(e)), ErrorKind::plain, 0, {errnoError(e)});
}

}  // namespace ovelix
