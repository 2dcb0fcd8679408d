#include "controller/leftovers.h"

#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/fields.h"
#include "base/log.h"
#include "base/process.h"
#include "config/config.h"
#include "config/mark_plan.h"
#include "render/nft_rules.h"
#include "runtime/process_registry.h"
#include "runtime/wireless_ingress.h"
#include "system/command.h"
#include "system/temp_dir.h"

namespace ovelix::controller {
namespace {

namespace fs = std::filesystem;

struct range {
    int first;
    int count;
    bool holds(int n) const { return n >= first && n < first + count; }
};

// Routing tables and rule preferences of the mark plan.
constexpr range ownTables[] = {
    {config::markTable(0), config::slotCount},       {config::pppAccessTable(0), config::slotCount},
    {config::forwardTable(0), config::slotCount},    {config::nestedL2TPTable(0), config::slotCount},
    {config::nestedPPTPTable(0), config::slotCount}, {config::probeTable, 1},
    {config::pppProbeTable, 1},
};
constexpr range ownPreferences[] = {
    {config::markPreference(0), config::slotCount},      {config::pppAccessPreference(0), config::slotCount},
    {config::forwardPreference(0), config::slotCount},   {config::nestedL2TPPreference(0), config::slotCount},
    {config::nestedPPTPPreference(0), config::slotCount}, {config::probePreference, 1},
    {config::pppProbePreference, 1},
};

template <std::size_t N>
bool within(const range (&ranges)[N], int n) {
    for (const auto& r : ranges)
        if (r.holds(n)) return true;
    return false;
}

std::optional<int> number(std::string_view s) {
    int n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return n;
}

void removeTables(std::vector<std::string>& removed) {
    struct table {
        std::string family, name;
    };
    for (const table& t : {table{"inet", std::string(render::nftTable)}, table{"netdev", std::string(runtime::wirelessTable)}}) {
        if (!system::command("", "nft", {"list", "table", t.family, t.name})) continue;
        if (auto deleted = system::command("", "nft", {"delete", "table", t.family, t.name}); !deleted) {
            removed.push_back(fmt::format("removing leftover table {} {}: {}", t.family, t.name, deleted.error().text()));
            continue;
        }
        removed.push_back(fmt::format("removed leftover table {} {}", t.family, t.name));
    }
}

// Rules whose preference and table both belong to the mark plan; the
// tables of the plan that still hold routes.
void removePolicies(std::vector<std::string>& removed) {
    for (const char* family : {"-4", "-6"}) {
        if (auto rules = system::command("", "ip", {family, "rule", "show"})) {
            std::istringstream in(*rules);
            for (std::string line; std::getline(in, line);) {
                auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                auto pref = number(std::string_view(line).substr(0, colon));
                auto words = fields(std::string_view(line).substr(colon + 1));
                std::optional<int> table;
                for (std::size_t i = 0; i + 1 < words.size(); ++i)
                    if (words[i] == "lookup" || words[i] == "table") table = number(words[i + 1]);
                if (!pref || !table || !within(ownPreferences, *pref) || !within(ownTables, *table)) continue;
                auto deleted = system::command(
                    "", "ip", {family, "rule", "del", "pref", std::to_string(*pref), "lookup", std::to_string(*table)});
                removed.push_back(deleted ? fmt::format("removed leftover policy rule {} pref {} lookup {}", family,
                                                        *pref, *table)
                                          : deleted.error().text());
            }
        }
        std::set<int> tables;
        if (auto routes = system::command("", "ip", {family, "route", "show", "table", "all"})) {
            auto words = fields(*routes);
            for (std::size_t i = 0; i + 1 < words.size(); ++i)
                if (words[i] == "table")
                    if (auto n = number(words[i + 1]); n && within(ownTables, *n)) tables.insert(*n);
        }
        for (int t : tables) {
            auto flushed = system::command("", "ip", {family, "route", "flush", "table", std::to_string(t)});
            removed.push_back(flushed ? fmt::format("removed leftover routes {} table {}", family, t)
                                      : flushed.error().text());
        }
    }
}


// The private directory of a worker's configuration argument, if it is one.
std::optional<fs::path> workerDirectory(pid_t pid) {
    // Read through a close-on-exec descriptor, as every file the controller opens.
    auto cmdline = config::readWholeFile(fmt::format("/proc/{}/cmdline", pid), 65536);
    if (!cmdline) return std::nullopt;
    std::istringstream in(*cmdline);
    for (std::string arg; std::getline(in, arg, '\0');) {
        fs::path p(arg);
        if (p.filename() != "sing-box.json") continue;
        fs::path dir = p.parent_path();
        if (dir.filename().string().starts_with("ov-listener-")) return dir;
    }
    return std::nullopt;
}

// The directory with a trailing separator dropped, for comparing paths.
fs::path plain(const fs::path& p) {
    std::string s = p.string();
    while (s.size() > 1 && s.ends_with('/')) s.pop_back();
    return s;
}

// A worker of a controller of this router: its private directory lies
// directly in our temporary directory and it shares our network namespace
// (the rules it served were ours). Workers of controllers in other network
// namespaces, such as other routers on one host, are not ours to stop.
bool ownWorker(pid_t pid, const fs::path& dir) {
    if (plain(dir.parent_path()) != plain(system::temporaryDirectory())) return false;
    struct stat own {}, theirs {};
    if (::stat("/proc/self/ns/net", &own) != 0) return false;
    if (::stat(fmt::format("/proc/{}/ns/net", pid).c_str(), &theirs) != 0) return false;
    return own.st_dev == theirs.st_dev && own.st_ino == theirs.st_ino;
}

bool waitExit(int pidfd, int ms) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

// Stops a leftover worker by its pidfd, opened while the PID still showed the
// start time it was found with.
bool stopWorker(pid_t pid, const std::string& started) {
    int fd = proc::pidfdOpen(pid);
    if (fd < 0) return false;
    bool stopped = false;
    if (runtime::processStarted(pid) == started) {
        (void)proc::pidfdSignal(fd, SIGTERM);
        if (!waitExit(fd, 4000)) {
            (void)proc::pidfdSignal(fd, SIGKILL);
            (void)waitExit(fd, 2000);
        }
        stopped = true;
    }
    ::close(fd);
    return stopped;
}

void removeWorkers(std::vector<std::string>& removed) {
    std::set<fs::path> used;  // directories of workers that are not ours
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        auto pid = number(entry.path().filename().string());
        if (!pid || *pid <= 1 || *pid == ::getpid()) continue;
        auto dir = workerDirectory(*pid);
        if (!dir) continue;
        if (!ownWorker(*pid, *dir)) {
            used.insert(plain(*dir));
            continue;
        }
        const std::string started = runtime::processStarted(*pid);
        if (started.empty()) continue;
        if (stopWorker(*pid, started)) {
            removed.push_back(fmt::format("stopped leftover worker {} ({})", *pid, dir->string()));
            std::error_code rec;
            fs::remove_all(*dir, rec);
        }
    }
    // Directories whose worker is gone already.
    for (const auto& entry : fs::directory_iterator(system::temporaryDirectory(), ec)) {
        if (!entry.path().filename().string().starts_with("ov-listener-")) continue;
        if (used.contains(plain(entry.path()))) continue;
        std::error_code rec;
        fs::remove_all(entry.path(), rec);
        if (!rec) removed.push_back(fmt::format("removed leftover worker directory {}", entry.path().string()));
    }
}

}  // namespace

std::vector<std::string> removeLeftovers() {
    std::vector<std::string> removed;
    // Workers first: nothing of theirs is served once the rules are gone.
    removeWorkers(removed);
    removeTables(removed);
    removePolicies(removed);
    for (const auto& line : removed) logLine(line);
    return removed;
}

}  // namespace ovelix::controller
