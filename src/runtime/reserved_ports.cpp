/*
 * Adds the port ranges of the slots to the kernel's reserved port list without dropping what is
 * there. The current text is parsed into ranges, joined with the wanted ones, and written back
 * only if that covers more ports than before. A text that does not parse ends the work before the
 * file is opened for writing, so such a list stays as it was.
 */
#include "runtime/reserved_ports.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/unicode.h"
#include "config/config.h"
#include "config/mark_plan.h"

namespace ovelix::runtime {

namespace {

// The list is a few hundred bytes at most; a bitmap of every port written
// out one by one would still fit.
constexpr std::size_t listLimit = 1 << 20;

// from_chars would take a leading minus, so the digit test comes first: "-5", " 80" and "" all
// give nothing. A number too large for int fails through ec, 70000 through the upper bound.
std::optional<int> portNumber(std::string_view s) {
    int n = 0;
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size() || n > 65535) return std::nullopt;
    return n;
}

Result<std::vector<portRange>> parseList(std::string_view text) {
    std::vector<portRange> out;
    text = unicode::trimSpace(text);
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        // A comma at the very end is accepted, as it leaves an empty rest, while an empty item
        // between two commas is an error.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const auto dash = item.find('-');
        auto first = portNumber(item.substr(0, dash));
        auto last = dash == std::string_view::npos ? first : portNumber(item.substr(dash + 1));
        if (!first || !last || *first > *last) return fail(errorf("unexpected reserved port list item \"{}\"", item));
        out.push_back({*first, *last});
    }
    return out;
}

// Sorted, with overlapping and adjacent ranges joined.
std::vector<portRange> normalized(std::vector<portRange> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const portRange& a, const portRange& b) { return a.first < b.first; });
    std::vector<portRange> out;
    for (const auto& r : ranges) {
        if (!out.empty() && r.first <= out.back().last + 1) {
            // The sort looks at first alone, so a range may end inside the one before it: 10-20
            // then 12-15 must stay 10-20. Adjacent ranges join too, 10-19 and 20-30 giving 10-30.
            out.back().last = std::max(out.back().last, r.last);
            continue;
        }
        out.push_back(r);
    }
    return out;
}

}  // namespace

std::vector<portRange> slotPortRanges() {
    const int last = config::slotCount - 1;
    // The DNS range runs from slot 0's dnsPort to the last slot's dnsPort6, so it relies on the
    // plan placing every slot's pair between those two.
    return {
        {config::port(0), config::port(last)},
        {config::dnsPort(0), config::dnsPort6(last)},
        {config::forwardBackendPort(0), config::forwardBackendPort(last)},
    };
}

Result<std::optional<std::string>> mergeReservedPorts(std::string_view current, const std::vector<portRange>& wanted) {
    auto present = parseList(current);
    if (!present) return fail(present.error());
    const std::vector<portRange> before = normalized(*present);
    std::vector<portRange> all = before;
    all.insert(all.end(), wanted.begin(), wanted.end());
    const std::vector<portRange> after = normalized(std::move(all));
    // Both sides are in joined form, so only coverage counts: a current "41000-41255,41256-41511"
    // with 41000-41511 wanted compares equal and is not rewritten.
    if (after == before) return std::optional<std::string>();
    std::string text;
    for (const auto& r : after) {
        if (!text.empty()) text += ',';
        text += r.first == r.last ? fmt::format("{}", r.first) : fmt::format("{}-{}", r.first, r.last);
    }
    return std::optional<std::string>(std::move(text));
}

Status reserveSlotPorts(const std::string& path) {
    auto wrapped = [](Error e) { return fail(wrap(std::move(e), "reserve slot ports")); };
    auto current = config::readWholeFile(path, listLimit);
    if (!current) return wrapped(current.error());
    auto merged = mergeReservedPorts(*current, slotPortRanges());
    if (!merged) return wrapped(merged.error());
    if (!*merged) return {};
    // The kernel replaces the whole list with what one write gives it.
    const std::string text = **merged + "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return wrapped(pathError("open", path, errno));
    ssize_t n;
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    // errno is taken before close can change it. A short write is an error and is not continued,
    // since a second write would replace the list with the remainder.
    const int writeErrno = n < 0 ? errno : (std::size_t(n) != text.size() ? EIO : 0);
    ::close(fd);
    if (writeErrno != 0) return wrapped(pathError("write", path, writeErrno));
    return {};
}

}  // namespace ovelix::runtime
