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
#include "guard/write_config.h"
#include "ppp/nested_pptp_client.h"
#include "render/nft_rules.h"
#include "runtime/nested_pptp.h"
#include "runtime/policy.h"
#include "runtime/process_registry.h"
#include "runtime/wireless_ingress.h"
#include "system/command.h"
#include "system/staged_file.h"
#include "system/temp_dir.h"

namespace ovelix::controller {
namespace {

namespace fs = std::filesystem;

struct range {
    int first;
    int count;
    bool holds(int n) const { return n >= first && n < first + count; }
};

// Routing tables and rule preferences of the controller's marks. The
// probes' table and preference are not among them: the router RPC's probes
// use them without the runtime lock, and one may be under way right now.
constexpr range ownTables[] = {
    {config::markTable(0), config::slotCount},       {config::pppAccessTable(0), config::slotCount},
    {config::forwardTable(0), config::slotCount},    {config::nestedL2TPTable(0), config::slotCount},
    {config::nestedPPTPTable(0), config::slotCount},
};
constexpr range ownPreferences[] = {
    {config::markPreference(0), config::slotCount},      {config::pppAccessPreference(0), config::slotCount},
    {config::forwardPreference(0), config::slotCount},   {config::nestedL2TPPreference(0), config::slotCount},
    {config::nestedPPTPPreference(0), config::slotCount},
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
            for (const auto [pref, table] : runtime::ruleLookups(*rules)) {
                if (!within(ownPreferences, pref) || !within(ownTables, table)) continue;
                auto deleted = system::command(
                    "", "ip", {family, "rule", "del", "pref", std::to_string(pref), "lookup", std::to_string(table)});
                removed.push_back(deleted ? fmt::format("removed leftover policy rule {} pref {} lookup {}", family,
                                                        pref, table)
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
    for (const auto& arg : runtime::processArguments(pid)) {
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

// Whether the process shares our network namespace.
bool sameNetwork(pid_t pid) {
    struct stat own {}, theirs {};
    if (::stat("/proc/self/ns/net", &own) != 0) return false;
    if (::stat(fmt::format("/proc/{}/ns/net", pid).c_str(), &theirs) != 0) return false;
    return own.st_dev == theirs.st_dev && own.st_ino == theirs.st_ino;
}

// A worker of a controller of this router: its private directory lies
// directly in our temporary directory and it shares our network namespace
// (the rules it served were ours). Workers of controllers in other network
// namespaces, such as other routers on one host, are not ours to stop.
bool ownWorker(pid_t pid, const fs::path& dir) {
    return plain(dir.parent_path()) == plain(system::temporaryDirectory()) && sameNetwork(pid);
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

// Nested PPTP workers ("/proc/self/exe nested-pptp", started by a controller
// that is gone, since this one holds the runtime lock), then the pppd named
// by a nested PPTP PID file that is still running: a worker stopped by a
// signal winds its tunnel down itself, a killed one leaves its pppd to the
// PID file.
void removeNestedPPTP(std::vector<std::string>& removed) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        auto pid = number(entry.path().filename().string());
        if (!pid || *pid <= 1 || *pid == ::getpid()) continue;
        if (runtime::processArguments(*pid) != std::vector<std::string>{"/proc/self/exe", "nested-pptp"}) continue;
        // Workers of other routers on one host are not ours.
        if (!sameNetwork(*pid)) continue;
        const std::string started = runtime::processStarted(*pid);
        if (!started.empty() && stopWorker(*pid, started))
            removed.push_back(fmt::format("stopped leftover nested PPTP worker {}", *pid));
    }
    const fs::path prefix(runtime::nestedPPTPStatusPrefix);
    for (const auto& entry : fs::directory_iterator(prefix.parent_path(), ec)) {
        const std::string file = entry.path().filename().string();
        if (!file.starts_with(prefix.filename().string())) continue;
        const std::string network = file.substr(prefix.filename().string().size());
        // Only the pppd the file names: the PID may have been reused.
        if (auto named = runtime::readNestedPPTPPid(entry.path().string());
            named && runtime::nestedPPTPAlive(*named, network)) {
            const pid_t pid = named->pid;
            const std::string started = runtime::processStarted(pid);
            if (sameNetwork(pid) && !started.empty() && stopWorker(pid, started))
                removed.push_back(fmt::format("stopped leftover nested PPTP pppd {} ({})", pid, network));
        }
        std::error_code rec;
        if (fs::remove(entry.path(), rec))
            removed.push_back(fmt::format("removed leftover nested PPTP PID file {}", entry.path().string()));
    }
}

// The nested dial tables of L2TP ("ov_nested_<port>") and PPTP
// ("ov_nested_pptp_<network>") inners, and the nested PPTP input rules of fw4.
void removeNestedTables(std::vector<std::string>& removed) {
    if (auto tables = system::command("", "nft", {"list", "tables", "inet"})) {
        std::istringstream in(*tables);
        for (std::string line; std::getline(in, line);) {
            auto words = fields(line);
            if (words.size() != 3 || words[0] != "table" || words[1] != "inet") continue;
            const std::string name(words[2]);
            const bool l2tp = name.starts_with("ov_nested_") &&
                              number(std::string_view(name).substr(std::string_view("ov_nested_").size()));
            if (!l2tp && !name.starts_with("ov_nested_pptp_")) continue;
            auto deleted = system::command("", "nft", {"delete", "table", "inet", name});
            removed.push_back(deleted ? fmt::format("removed leftover table inet {}", name) : deleted.error().text());
        }
    }
    if (auto handles = ppp::nestedPPTPInputHandles("")) {
        for (const std::string& handle : *handles) {
            auto deleted =
                system::command("", "nft", {"delete", "rule", "inet", "fw4", "input", "handle", handle});
            removed.push_back(deleted ? fmt::format("removed leftover nested PPTP input rule {}", handle)
                                      : deleted.error().text());
        }
    }
}

// Handoff files a hand-over left: a resume that failed keeps its file, and
// so does an image that ended between writing and removing one.
void removeHandoffFiles(std::vector<std::string>& removed) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(handoffDirectory, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(handoffPrefix) || !name.ends_with(handoffSuffix)) continue;
        if (::unlink(entry.path().c_str()) == 0)
            removed.push_back(fmt::format("removed leftover handoff file {}", entry.path().string()));
    }
}

}  // namespace

std::vector<std::string> removeLeftovers() {
    std::vector<std::string> removed;
    // Workers first: nothing of theirs is served once the rules are gone.
    removeWorkers(removed);
    removeNestedPPTP(removed);
    removeTables(removed);
    removeNestedTables(removed);
    removePolicies(removed);
    // Staging files of the configuration's writers that are gone; and those
    // that do not name their writer, which only an earlier version wrote
    // (one of its writers still at work in the middle of a package upgrade
    // would see its rename fail: a failed write, never a torn file).
    for (const auto& path : system::removeAbandonedStaging(guard::configDirectory, true))
        removed.push_back(fmt::format("removed abandoned staging file {}", path));
    removeHandoffFiles(removed);
    for (const auto& line : removed) logLine(line);
    return removed;
}

}  // namespace ovelix::controller
