// Error values in the style of Go's error chains: a rendered text, the causes
// it wraps (so a caller can test for an errno or an exit status anywhere in
// the chain), and an optional kind.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ovelix {

enum class ErrorKind {
    plain,
    errnoValue,   // code = errno
    exitStatus,   // code = exit status of a child
    signal,       // code = signal number that ended a child
    timeout,      // a time limit ran out
    notFound,     // an executable or entry was not found
};

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), ErrorKind::plain, 0, {}})) {}
    Error(std::string text, ErrorKind kind, int code, std::vector<Error> causes = {})
        : node_(std::make_shared<Node>(Node{std::move(text), kind, code, std::move(causes)})) {}

    // The whole text, as Go's err.Error() prints it.
    const std::string& text() const;
    // Direct causes (one for a wrapped error, several for a joined one).
    const std::vector<Error>& causes() const;
    ErrorKind kind() const { return node_ ? node_->kind : ErrorKind::plain; }
    int code() const { return node_ ? node_->code : 0; }

    // errors.Is / errors.As over the whole chain.
    bool has(ErrorKind kind) const;
    bool hasErrno(int e) const;
    std::optional<int> errnoCode() const;
    std::optional<int> exitStatus() const;
    // True when some error in the chain has exactly this text.
    bool contains(std::string_view text) const;

private:
    struct Node {
        std::string text;
        ErrorKind kind;
        int code;
        std::vector<Error> causes;
    };
    std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

// A plain error with a formatted text.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "context: cause", keeping the cause testable.
Error wrap(const Error& cause, std::string_view context);
template <class... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    return wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}
// An error whose text is formatted freely around the cause (Go's "%w" in the
// middle of a format); the text must already contain the cause's text.
Error withCause(std::string text, const Error& cause);

// errors.Join: the parts one per line, empty parts skipped; no parts gives none.
std::optional<Error> join(const std::vector<Error>& parts);
std::optional<Error> join(const std::vector<std::optional<Error>>& parts);

// Go's lower-case errno texts ("no such file or directory").
std::string errnoText(int e);
Error errnoError(int e);
// "op path: errno text", as Go's *PathError.
Error pathError(std::string_view op, std::string_view path, int e);

}  // namespace ovelix

template <>
struct fmt::formatter<ovelix::Error> : fmt::formatter<std::string_view> {
    auto format(const ovelix::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
