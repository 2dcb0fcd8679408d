// What a probe sets up besides its requests: the routes and rule of a probe
// through a PPP device, and the removal of what a killed probe left.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fields.h"
#include "base/log.h"
#include "base/process.h"
#include "base/unicode.h"
#include "config/mark_plan.h"
#include "core/files.h"
#include "runtime/policy.h"
#include "store/probe.h"
#include "system/command.h"
#include "system/temp_dir.h"
#include "system/whole_file.h"

namespace ovelix::store {

namespace {

namespace fs = std::filesystem;

using args = std::vector<std::string>;

template <class T>
std::optional<T> number(std::string_view s) {
    T n{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return n;
}

Status ip(const args& a) {
    if (auto out = system::command("", "ip", a); !out) return fail(out.error());
    return {};
}

// Ends the core an earlier probe recorded, when that process still runs
// with the start time it was recorded with; waits a little for it to go.
void endRecordedCore(const std::string& dir) {
    const std::string path = dir + "/" + std::string(corePidFile);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat st {};
    bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    auto text = own ? system::readAtMost(fd, 64) : Result<std::string>("");
    ::close(fd);
    if (!text) return;
    auto words = fields(*text);
    if (words.size() != 2) return;
    auto pid = number<pid_t>(words[0]);
    auto start = number<std::uint64_t>(words[1]);
    if (!pid || *pid <= 1 || !start) return;
    int pidfd = proc::pidfdOpen(*pid);
    if (pidfd < 0) return;
    // Checked after the pidfd is open: the pidfd now names exactly the
    // process that showed this start time.
    if (proc::processStartTime(*pid) == start) {
        if (proc::pidfdSignal(pidfd, SIGKILL)) {
            logf("probe: ended the proxy core {} that an earlier probe left", *pid);
            pollfd p{pidfd, POLLIN, 0};
            (void)::poll(&p, 1, 2000);
        }
    }
    ::close(pidfd);
}

void removeLeftoverDirectories() {
    const std::string root = system::temporaryDirectory();
    std::error_code ec;
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(coreDirPrefix) && !name.starts_with(curlDirPrefix)) continue;
        struct stat st {};
        // Only directories this user made: another local user could plant
        // one with a PID file naming any process.
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        found.push_back(entry.path().string());
    }
    for (const auto& dir : found) {
        if (fs::path(dir).filename().string().starts_with(coreDirPrefix)) endRecordedCore(dir);
        if (auto removed = core::removeTree(dir); !removed)
            logf("probe: removing leftover {}: {}", dir, removed.error().text());
    }
}

void removeLeftoverRoutes() {
    const struct {
        int pref, table;
    } pairs[] = {{config::probePreference, config::probeTable}, {config::pppProbePreference, config::pppProbeTable}};
    for (const char* family : {"-4", "-6"}) {
        if (auto rules = system::command("", "ip", {family, "rule", "show"})) {
            for (const auto [pref, table] : runtime::ruleLookups(*rules)) {
                for (const auto& p : pairs) {
                    if (pref != p.pref || table != p.table) continue;
                    if (auto deleted = ip({family, "rule", "del", "pref", std::to_string(p.pref), "lookup",
                                           std::to_string(p.table)});
                        !deleted)
                        logf("probe: {}", deleted.error().text());
                }
            }
        }
        for (const auto& p : pairs) {
            auto routes = system::command("", "ip", {family, "route", "show", "table", std::to_string(p.table)});
            if (!routes || unicode::trimSpace(*routes).empty()) continue;
            if (auto flushed = ip({family, "route", "flush", "table", std::to_string(p.table)}); !flushed)
                logf("probe: {}", flushed.error().text());
        }
    }
}

}  // namespace

Result<std::function<void()>> addPPPProbeRoutes(const std::string& device) {
    std::vector<args> reverses;
    auto undo = [](std::vector<args> steps) {
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) (void)ip(*it);
    };
    const std::string table = std::to_string(config::pppProbeTable);
    const std::string pref = std::to_string(config::pppProbePreference);
    const std::string blackholeMetric = std::to_string(config::blackholeMetric);
    const std::string deviceMetric = std::to_string(config::pppDeviceMetric);
    for (const std::string family : {"-4", "-6"}) {
        struct step {
            args add, del;
            bool tolerated;
        };
        const step steps[] = {
            {{family, "route", "add", "table", table, "blackhole", "default", "metric", blackholeMetric},
             {family, "route", "del", "table", table, "blackhole", "default", "metric", blackholeMetric},
             false},
            // The device may lack IPv6; the probe then runs over IPv4 alone.
            {{family, "route", "add", "table", table, "default", "dev", device, "metric", deviceMetric},
             {family, "route", "del", "table", table, "default", "dev", device, "metric", deviceMetric},
             family == "-6"},
            {{family, "rule", "add", "pref", pref, "oif", device, "lookup", table},
             {family, "rule", "del", "pref", pref, "oif", device, "lookup", table},
             false},
        };
        for (const auto& s : steps) {
            if (auto added = ip(s.add); !added) {
                if (s.tolerated) continue;
                undo(std::move(reverses));
                return fail(added.error());
            }
            reverses.push_back(s.del);
        }
    }
    return std::function<void()>([undo, reverses]() mutable { undo(std::move(reverses)); });
}

void clearStaleProbes() {
    removeLeftoverDirectories();
    removeLeftoverRoutes();
}

}  // namespace ovelix::store
