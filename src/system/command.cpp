#include "system/command.h"

#include <signal.h>
#include <sys/wait.h>

#include "base/process.h"

namespace ovelix::system {

namespace {

// Length of the white-space character (Unicode White_Space, as Go's
// strings.TrimSpace knows it) that starts at s[i], or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    auto rest = s.substr(i);
    auto starts = [&](std::string_view p) { return rest.starts_with(p); };
    if (starts("\xc2\x85") || starts("\xc2\xa0")) return 2;
    if (starts("\xe1\x9a\x80") || starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") || starts("\xe2\x80\xaf") ||
        starts("\xe2\x81\x9f") || starts("\xe3\x80\x80"))
        return 3;
    if (rest.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(rest[1]) == 0x80 &&
        static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8a)
        return 3;  // U+2000..U+200A
    return 0;
}

std::string_view trimSpace(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t n = spaceAt(s, start);
        if (n == 0) break;
        start += n;
    }
    s.remove_prefix(start);
    // From the end: a white-space character ends at the last byte; try each
    // possible length.
    for (;;) {
        bool trimmed = false;
        for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
            if (spaceAt(s, s.size() - len) == len) {
                s.remove_suffix(len);
                trimmed = true;
                break;
            }
        }
        if (!trimmed) break;
    }
    return s;
}

Error causeOf(const proc::runOutcome& r) {
    auto exit = proc::exitError(r.waitStatus);
    if (!r.timedOut) return *exit;
    if (exit && exit->kind() == ErrorKind::signal && exit->code() == SIGKILL)
        return Error(exit->text(), ErrorKind::signal, SIGKILL, {Error("context deadline exceeded", ErrorKind::timeout, 0)});
    if (exit) return *exit;
    // It ended well, but what it left behind kept the output open past the limit.
    return Error("exec: WaitDelay expired before I/O complete", ErrorKind::timeout, 0);
}

// The one run behind every form below.
commandOutcome run(std::string_view input, std::string_view program, const std::vector<std::string>& args,
                   const commandLimits& limits) {
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) joined += ' ';
        joined += args[i];
    }
    auto failure = [&](const Error& cause, std::string output) {
        Error e = withCause(fmt::format("{} {}: {}: {}", program, joined, cause.text(), trimSpace(output)), cause);
        return commandOutcome{std::move(output), std::move(e)};
    };

    proc::runOptions o;
    o.program = std::string(program);
    o.args = args;
    o.input = std::string(input);
    o.limit = limits.time;
    o.fileSizeLimit = limits.fileSize;
    auto r = proc::runCaptured(o);
    if (!r) return failure(r.error(), "");
    if (!r->timedOut && WIFEXITED(r->waitStatus) && WEXITSTATUS(r->waitStatus) == 0)
        return commandOutcome{std::move(r->output), std::nullopt};
    return failure(causeOf(*r), std::move(r->output));
}

}  // namespace

commandOutcome commandWithOutput(std::string_view input, std::string_view program,
                                 const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    return run(input, program, args, commandLimits{.time = limit});
}

Result<std::string> command(std::string_view input, std::string_view program, const std::vector<std::string>& args,
                            const commandLimits& limits) {
    auto r = run(input, program, args, limits);
    if (r.error) return fail(std::move(*r.error));
    return std::move(r.output);
}

Result<std::string> command(std::string_view input, std::string_view program, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit) {
    return command(input, program, args, commandLimits{.time = limit});
}

}  // namespace ovelix::system
