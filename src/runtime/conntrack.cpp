/*
 * Runs the conntrack command once per address family, either to collect the slot marks in use or
 * to delete the flows of one slot. Listing fails as a whole if one family fails, while deletion
 * logs the problem and goes on.
 */
#include "runtime/conntrack.h"

#include <charconv>

#include <fmt/format.h>

#include "base/fields.h"
#include "base/log.h"
#include "system/command.h"
#include "config/mark_plan.h"

namespace ovelix::runtime {

namespace {
constexpr const char* families[] = {"ipv4", "ipv6"};
}

Result<std::set<std::uint32_t>> trackedSlots() {
    std::set<std::uint32_t> marks;
    for (const char* family : families) {
        auto out = system::command("", "conntrack", {"-L", "-f", family, "-o", "extended"});
        if (!out) return fail(out.error());
        for (std::string_view field : fields(*out)) {
            if (field.size() < 5 || !field.starts_with("mark=")) continue;
            std::string_view digits = field.substr(5);
            // strconv.ParseUint(s, 10, 32) takes digits only.
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
            std::uint32_t value = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // A number too large for 32 bits ends here and is skipped.
            if (ec != std::errc() || p != digits.data() + digits.size()) continue;
            // With the low 12 bits cleared, marks 20481 and 20482 both count as slot mark 20480.
            marks.insert(value & config::flowSlotMask);
        }
    }
    return marks;
}

void clearRuleFlows(std::uint32_t mark) {
    std::string text = fmt::format("0x{:08x}/0x{:08x}", mark, config::flowSlotMask);
    for (const char* family : families) {
        auto out = system::command("", "conntrack", {"-D", "-f", family, "--mark", text});
        // Finding nothing to delete also comes back as an error, but it is the wanted state and is
        // not logged.
        if (!out && out.error().text().find("0 flow entries") == std::string::npos) {
            logf("清理分流规则旧连接 {} {}: {}", family, text, out.error().text());
        }
    }
}

}  // namespace ovelix::runtime
