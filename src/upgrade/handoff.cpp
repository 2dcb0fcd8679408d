/*
 * Turns the controller's live records into plain saved records with a JSON form, and such a
 * document back into live records. On the way out captureRuntime copies the state and
 * encodeHandoff makes the text; on the way in decodeHandoff checks and parses the file and
 * restoreRuntime rebuilds from the result. Functions and worker handles cannot be saved, so the
 * restore helpers make the clean-ups anew from the saved routes and from workers found by key in
 * the process registry. The registry must therefore be refilled before any rule, listener or
 * nested binding is restored.
 */
#include "upgrade/handoff.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/fields.h"
#include "base/json_time.h"
#include "config/config.h"
#include "config/config_json.h"
#include "config/derived.h"
#include "config/mark_plan.h"
#include "runtime/wireless_ingress.h"
#include "system/command.h"
#include "system/staged_file.h"
#include "system/whole_file.h"

namespace ovelix::upgrade {

using json::member;
using json::nullEmptyMember;

// The pointer argument is unnamed and unused: its type alone selects the overload. The table is
// built on the first call and shared afterwards. The quoted names are the keys in the file, so
// renaming one breaks the exchange with a controller that uses the present name.
const json::recordTable<savedPolicy>& jsonTable(const savedPolicy*) {
    static const auto t = json::makeTable<savedPolicy>("upgrade.savedPolicy", {{
        member("Family", &savedPolicy::Family),
        member("Mark", &savedPolicy::Mark),
        member("Table", &savedPolicy::Table),
        member("Pref", &savedPolicy::Pref),
        member("Prefix", &savedPolicy::Prefix),
        member("Network", &savedPolicy::Network),
        member("Device", &savedPolicy::Device),
        member("BlockOnly", &savedPolicy::BlockOnly),
    }});
    return t;
}

// Routes is a nullEmptyMember because an empty list has to appear as null in the fixed file form.
const json::recordTable<savedAccess>& jsonTable(const savedAccess*) {
    static const auto t = json::makeTable<savedAccess>("upgrade.savedAccess", {{
        member("Exit", &savedAccess::Exit),
        member("Pre", &savedAccess::Pre),
        member("Source", &savedAccess::Source),
        member("Transparent", &savedAccess::Transparent),
        member("ListMask", &savedAccess::ListMask),
        member("ListRules", &savedAccess::ListRules),
        member("Slot", &savedAccess::Slot, false, "int"),
        nullEmptyMember("Routes", &savedAccess::Routes),
        member("RetiredAt", &savedAccess::RetiredAt),
        member("Stopped", &savedAccess::Stopped),
        member("HotLists", &savedAccess::HotLists),
        member("Core", &savedAccess::Core),
    }});
    return t;
}

// Data and Signature are std::string fields that hold raw bytes, hence bytesMember: as plain
// members they would be treated as text instead of Base64.
const json::recordTable<savedForward>& jsonTable(const savedForward*) {
    static const auto t = json::makeTable<savedForward>("upgrade.savedForward", {{
        member("ID", &savedForward::ID),
        member("Address", &savedForward::Address),
        member("Public", &savedForward::Public),
        member("Slot", &savedForward::Slot, false, "int"),
        json::bytesMember("Data", &savedForward::Data),
        nullEmptyMember("Routes", &savedForward::Routes),
        member("RetryAt", &savedForward::RetryAt),
        member("RetiredAt", &savedForward::RetiredAt),
        member("Stopped", &savedForward::Stopped),
        json::bytesMember("Signature", &savedForward::Signature),
        member("HotLists", &savedForward::HotLists),
        member("Core", &savedForward::Core),
    }});
    return t;
}

const json::recordTable<savedNested>& jsonTable(const savedNested*) {
    static const auto t = json::makeTable<savedNested>("upgrade.savedNested", {{
        member("Inner", &savedNested::Inner),
        member("Outer", &savedNested::Outer),
        member("Route", &savedNested::Route),
        member("Fingerprint", &savedNested::Fingerprint),
        member("RetryAt", &savedNested::RetryAt),
        member("Mark", &savedNested::Mark),
    }});
    return t;
}

// Sets the outer document, whose lists and maps use the record tables above. A field added to
// runtimeHandoff without an entry here would not be carried over.
const json::recordTable<runtimeHandoff>& jsonTable(const runtimeHandoff*) {
    static const auto t = json::makeTable<runtimeHandoff>("upgrade.runtimeHandoff", {{
        member("Protocol", &runtimeHandoff::Protocol, false, "int"),
        member("PID", &runtimeHandoff::PID, false, "int"),
        member("LockFD", &runtimeHandoff::LockFD, false, "int"),
        member("Config", &runtimeHandoff::Config),
        member("Sets", &runtimeHandoff::Sets),
        member("WirelessNFT", &runtimeHandoff::WirelessNFT),
        nullEmptyMember("Access", &runtimeHandoff::Access),
        nullEmptyMember("RetiredAccess", &runtimeHandoff::RetiredAccess),
        nullEmptyMember("Forwards", &runtimeHandoff::Forwards),
        nullEmptyMember("RetiredForwards", &runtimeHandoff::RetiredForwards),
        nullEmptyMember("Nested", &runtimeHandoff::Nested),
        nullEmptyMember("EndingNested", &runtimeHandoff::EndingNested),
        nullEmptyMember("Processes", &runtimeHandoff::Processes),
        member("PreviousFD", &runtimeHandoff::PreviousFD, false, "int"),
    }});
    return t;
}

// The final newline does not matter to decodeOpen, which takes the first JSON value and does not
// look at what follows it.
std::string encodeHandoff(const runtimeHandoff& h) {
    std::string out = json::marshal(h);
    out += '\n';
    return out;
}

// This must give the same key under which the worker stands in the registry, since checkWorkers
// and restoreAccess look it up there. Forward listeners need no such helper: their Address is the
// key.
std::string accessWorkerKey(int slot) { return fmt::format("[::1]:{}", config::port(slot)); }

std::string nestedWorkerKey(const config::rule& inner) { return "pptp:" + config::networkName(inner); }

// The values are matched by position, so their order must follow the declaration of savedPolicy.
// Its first seven fields are all strings, and two of them swapped here would go unnoticed by the
// type system.
savedPolicy savePolicy(const runtime::policy& p) {
    return {p.family, p.mark, p.table, p.pref, p.prefix, p.network, p.device, p.blockOnly};
}

// The inverse of savePolicy, positional too: this order has to follow the fields of
// runtime::policy.
runtime::policy restorePolicy(const savedPolicy& p) {
    return {p.Family, p.Mark, p.Table, p.Pref, p.Prefix, p.Network, p.Device, p.BlockOnly};
}

namespace {

// The order is kept because the clean-ups are later rebuilt in the order of this list.
std::vector<savedPolicy> savePolicies(const std::vector<runtime::policy>& routes) {
    std::vector<savedPolicy> out;
    out.reserve(routes.size());
    for (const auto& p : routes) out.push_back(savePolicy(p));
    return out;
}

// The rule's key is spread over Source, Exit, Transparent, ListMask and ListRules, and
// restoreAccess puts it together again. The clean-up list is left out, as functions cannot be
// written to a file.
savedAccess saveAccess(const controller::runningAccessRule& r) {
    savedAccess s;
    s.Exit = r.key.exit;
    s.Pre = r.pre;
    s.Source = r.key.Source;
    s.Transparent = r.key.transparent;
    // The mask travels in one byte, so it has to fit in bits 0 to 7: a mask of 5 comes back as 5.
    s.ListMask = std::uint8_t(r.key.listMask);
    s.ListRules = r.key.listRules;
    s.Slot = r.slot;
    s.Routes = savePolicies(r.routes);
    s.RetiredAt = r.retiredAt;
    s.Stopped = r.stopped;
    s.HotLists = r.hotLists;
    s.Core = r.core;
    return s;
}

// The listener's cleanup and done are not saved; restoreForward derives both from Routes and the
// worker registered under Address.
savedForward saveForward(const controller::forwardListener& l) {
    savedForward s;
    s.ID = l.id;
    s.Address = l.address;
    s.Public = l.Public;
    s.Slot = l.slot;
    s.Data = l.data;
    s.Routes = savePolicies(l.routes);
    s.RetryAt = l.retryAt;
    s.RetiredAt = l.retiredAt;
    s.Stopped = l.stopped;
    s.Signature = l.signature;
    s.HotLists = l.hotLists;
    s.Core = l.core;
    return s;
}

// The binding's outer goes to Fingerprint and its pptpMark to Mark. Mark also decides in restore
// which clean-up the binding gets, so zero must stay zero.
savedNested saveNested(const ppp::runningNestedAccess& n) {
    savedNested s;
    s.Inner = n.config.inner;
    s.Outer = n.config.outer;
    s.Route = savePolicy(n.route);
    s.Fingerprint = n.outer;
    s.RetryAt = n.retryAt;
    s.Mark = n.pptpMark;
    return s;
}

Error unsafeFile() { return Error("unsafe handoff file"); }

// The permission bits must be exactly 0600: 0640 is refused, and so is the stricter 0400. Given
// the result of lstat, S_ISREG also rules out a symbolic link.
bool safeMode(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600; }

std::string temporaryDirectory() {
    // An empty TMPDIR counts as unset.
    const char* t = std::getenv("TMPDIR");
    return t && *t ? std::string(t) : std::string("/tmp");
}

// The private directory of a listener worker: directly in the temporary
// directory, named "ov-listener-" and something.
bool listenerDirectory(const std::string& directory) {
    // With /tmp as the temporary directory, /tmp/ov-listener-a splits into /tmp and ov-listener-a
    // and is accepted, while /tmp/x/ov-listener-a has the parent /tmp/x and is not. A path without
    // a slash gets the parent "." and one directly below the root gets "/".
    const std::string dir = system::cleanPath(directory);
    const auto slash = dir.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    const std::string base = slash == std::string::npos ? dir : dir.substr(slash + 1);
    return parent == system::cleanPath(temporaryDirectory()) && base.starts_with("ov-listener-");
}

// A registered worker whose process changed since the registry recorded it:
// no start time recorded, or the PID shows another one now. A process that
// is gone shows none and so has not changed.
bool workerChanged(const runtime::runtimeProcess& p) {
    if (p.Started.empty()) return true;
    const std::string now = runtime::processStarted(p.PID);
    return !now.empty() && now != p.Started;
}

// The worker still is the process the handoff names: registered with a
// start time that the PID shows now.
bool workerAlive(const std::map<std::string, runtime::runtimeProcess>& processes, const std::string& key) {
    auto it = processes.find(key);
    if (it == processes.end() || it->second.Started.empty()) return false;
    // A process that is gone gives an empty start time, which cannot equal the recorded one. It
    // thus counts as not alive here, although workerChanged reports it as unchanged.
    return runtime::processStarted(it->second.PID) == it->second.Started;
}

// A changed worker ends the upgrade unless its directory is a listener's or its key is used by
// retired entries alone. A key in both sets counts as active. Nested PPTP keys are put in neither
// set, so a changed worker of that kind is refused as well.
Status checkWorkers(runtimeHandoff& h) {
    std::set<std::string> active, retired;
    for (const auto& a : h.Access) active.insert(accessWorkerKey(a.Slot));
    for (const auto& f : h.Forwards) active.insert(f.Address);
    for (const auto& a : h.RetiredAccess) retired.insert(accessWorkerKey(a.Slot));
    for (const auto& f : h.RetiredForwards) retired.insert(f.Address);
    for (auto it = h.Processes.begin(); it != h.Processes.end();) {
        // Both names refer into the map's node and must not be used once it is erased.
        const auto& [key, p] = *it;
        if (!workerChanged(p)) {
            ++it;
            continue;
        }
        const bool onlyRetired = retired.contains(key) && !active.contains(key);
        if (!listenerDirectory(p.Directory) && !onlyRetired)
            return fail(errorf("worker {} changed during upgrade", key));
        // erase returns the next entry, which is why the loop header has no increment: stepping
        // again would skip an entry.
        it = h.Processes.erase(it);
    }
    return {};
}

// The decoded document of at most handoffLimit bytes of an open file, read
// in chunks: a small file costs what it holds. One byte past the limit tells
// an oversized file, which decodes as its first handoffLimit bytes (a
// truncated document).
Result<runtimeHandoff> decodeOpen(int fd) {
    auto read = system::readAtMost(fd, handoffLimit + 1);
    if (!read) return fail(read.error());
    std::string& text = *read;
    if (text.size() > handoffLimit) text.resize(handoffLimit);
    // Blank input gets its own error, "EOF", while a value that breaks off midway is reported as
    // "unexpected EOF".
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return fail(Error("EOF"));
    std::size_t pos = 0;
    auto raw = json::rawValue(text, pos, "unexpected EOF");
    if (!raw) return fail(raw.error());
    runtimeHandoff h;
    if (auto decoded = json::decodeChecked(*raw, h); !decoded) return fail(decoded.error());
    return h;
}

// Reaps children of this process that have exited but were never waited
// for: workers that ended just before the image was replaced, or short-lived
// commands the previous image still had running. Their waiters were lost
// with the old image, so nothing else ever would. PIDs with a live waiter of
// the registry are left to it.
void reapZombieChildren() {
    // The registry has to be refilled before this runs, or a PID that one of its waiters is about
    // to collect would be missing here and reaped from under it.
    std::set<int> watched;
    for (const auto& [key, p] : runtime::registeredProcesses())
        if (p.done && !p.done->fired()) watched.insert(p.PID);
    DIR* d = ::opendir("/proc");
    if (!d) return;
    const pid_t self = ::getpid();
    std::vector<pid_t> zombies;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Names that are not numbers drop out: "self" gives 0 and "12x" leaves a rest at end. PID
        // 1 is skipped too.
        if (pid <= 1 || *end != '\0' || watched.contains(int(pid))) continue;
        auto stat = config::readWholeFile(fmt::format("/proc/{}/stat", pid), 65536);
        if (!stat) continue;
        // The command name stands in parentheses and may itself hold spaces and parentheses, so
        // the fields are counted from the last one. For "42 (a) b) Z 7 ..." the rest starts with
        // Z, the state, and 7, the parent's PID.
        const auto close = stat->rfind(')');
        if (close == std::string::npos) continue;
        auto f = fields(std::string_view(*stat).substr(close + 1));
        // Only a direct child can be waited for, hence the test of the parent.
        if (f.size() < 2 || f[0] != "Z" || f[1] != std::to_string(self)) continue;
        zombies.push_back(pid_t(pid));
    }
    ::closedir(d);
    // A zombie is final: waiting for exactly that PID cannot block or take
    // another child.
    for (pid_t pid : zombies) {
        int status = 0;
        // Only an interrupted call is repeated. Any other failure, such as ECHILD for a child
        // already collected, ends the loop.
        while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
        }
    }
}

// A saved rule or listener's clean-ups: the removal of each of its policies
// in order, then the stop of its worker when the registry has one, so that
// closing (last-first) stops the worker before the routes go.
void rebuildCleanup(const std::vector<runtime::policy>& routes, const runtime::adoptedWorker& worker,
                    std::vector<std::function<void()>>& cleanup) {
    // Each function holds its own copy of the policy and so does not depend on the vector passed
    // in.
    for (const auto& p : routes) cleanup.push_back([p] { p.remove(); });
    // An empty function in the list would throw when the clean-ups are run.
    if (worker.stop) cleanup.push_back(worker.stop);
}

std::vector<runtime::policy> restorePolicies(const std::vector<savedPolicy>& saved) {
    std::vector<runtime::policy> out;
    out.reserve(saved.size());
    for (const auto& p : saved) out.push_back(restorePolicy(p));
    return out;
}

// Works from two sources: the saved record for the rule's data, and the refilled process registry
// for its worker. No new worker is started.
controller::accessRulePtr restoreAccess(const savedAccess& s, const runtimeHandoff& h) {
    auto r = std::make_shared<controller::runningAccessRule>();
    r->key = {s.Source, s.Exit, s.Transparent, int(s.ListMask), s.ListRules};
    r->pre = s.Pre;
    r->slot = s.Slot;
    r->retiredAt = s.RetiredAt;
    r->stopped = s.Stopped;
    const std::string key = accessWorkerKey(s.Slot);
    // A worker that vanished or was replaced must not be kept by the next
    // update: without the flag a rule running a proxy core is restarted.
    r->hotLists = s.HotLists && workerAlive(h.Processes, key);
    r->core = s.Core;
    r->routes = restorePolicies(s.Routes);
    // Route removals first, the adopted worker's stop last, as a started rule.
    for (const auto& p : r->routes) r->cleanup.push_back([p] { p.remove(); });
    controller::adoptAccessWorker(*r);
    return r;
}

// Fails only when a missing signature cannot be computed again; a worker that is no longer there
// is not an error.
Result<controller::forwardListenerPtr> restoreForward(const savedForward& s, const runtimeHandoff& h) {
    auto l = std::make_shared<controller::forwardListener>();
    l->id = s.ID;
    l->address = s.Address;
    l->Public = s.Public;
    l->slot = s.Slot;
    l->data = s.Data;
    l->signature = s.Signature;
    l->retryAt = s.RetryAt;
    l->retiredAt = s.RetiredAt;
    l->stopped = s.Stopped;
    l->hotLists = s.HotLists && workerAlive(h.Processes, s.Address);
    l->core = s.Core;
    // A record without a signature gets the one a new listener with the same slot, configuration
    // and public part would have. The prepared listener serves only for that and is dropped.
    if (l->signature.empty()) {
        auto prepared = controller::newForwardListener(s.Slot, h.Config, s.Public);
        if (!prepared) return fail(prepared.error());
        l->signature = (*prepared)->signature;
    }
    l->routes = restorePolicies(s.Routes);
    auto worker = runtime::adoptedProcess(s.Address);
    rebuildCleanup(l->routes, worker, l->cleanup);
    // rebuildCleanup takes over just the worker's stop, so its end signal is handed on separately.
    l->done = worker.done;
    return l;
}

}  // namespace

runtimeHandoff captureRuntime(const controller::liveAccess& access, const controller::liveForwards& forwards) {
    runtimeHandoff h;
    h.Protocol = 1;
    // Replacing the process image keeps the PID, so restoreRuntime can compare this number with
    // its own to recognise its own handoff.
    h.PID = int(::getpid());
    // A descriptor number means something only inside this process, and the descriptor must stay
    // open across the replacement for the new image to adopt the lock.
    h.LockFD = system::runtimeLockDescriptor();
    h.Config = access.config;
    h.Sets = access.sets;
    // Only the text is saved; the bindings that belong to it are worked out again on restore.
    h.WirelessNFT = access.wirelessNFT.text;
    for (const auto& r : access.rules) h.Access.push_back(saveAccess(*r));
    for (const auto& r : access.retired) h.RetiredAccess.push_back(saveAccess(*r));
    for (const auto& l : forwards.listeners) h.Forwards.push_back(saveForward(*l));
    for (const auto& l : forwards.retired) h.RetiredForwards.push_back(saveForward(*l));
    for (const auto& [key, n] : access.nested) h.Nested.emplace(key, saveNested(*n));
    for (const auto& n : access.endingNested) h.EndingNested.push_back(saveNested(*n));
    h.Processes = runtime::registeredProcesses();
    return h;
}

Result<runtimeHandoff> decodeHandoff(const std::string& path, bool workerCheck) {
    struct stat named{};
    // lstat describes a link itself, not its target, so safeMode can refuse it.
    if (::lstat(path.c_str(), &named) != 0) return fail(pathError("lstat", path, errno));
    if (!safeMode(named)) return fail(unsafeFile());
    // The checks hold for the file actually read: a link or another file put
    // in its place after the status query is refused as well.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        // O_NOFOLLOW reports a link as the last part of the path with ELOOP, which gets the same
        // error as a link found by lstat.
        if (e == ELOOP) return fail(unsafeFile());
        return fail(pathError("open", path, e));
    }
    struct stat opened{};
    // Equal device and inode numbers show that the opened file is the one checked by name. A FIFO
    // put in its place cannot hold up the open, thanks to O_NONBLOCK, and fails safeMode here.
    bool same = ::fstat(fd, &opened) == 0 && safeMode(opened) && opened.st_dev == named.st_dev &&
                opened.st_ino == named.st_ino;
    // A refusal is stored rather than returned, so that the descriptor is closed on either path.
    auto decoded = same ? decodeOpen(fd) : Result<runtimeHandoff>(fail(unsafeFile()));
    ::close(fd);
    if (!decoded) return decoded;
    runtimeHandoff& h = *decoded;
    // Descriptors 0 to 2 are the standard streams, so a lock descriptor of 2 is refused and 3 is
    // the lowest accepted.
    if (h.Protocol != 1 || h.PID <= 1 || h.LockFD < 3) return fail(Error("unsupported runtime handoff"));
    // checkWorkers erases from the decoded document itself, so the caller gets it without the
    // dropped workers.
    if (workerCheck)
        if (auto checked = checkWorkers(h); !checked) return fail(checked.error());
    return decoded;
}

std::shared_ptr<ppp::runningNestedAccess> restore(const savedNested& saved) {
    auto n = std::make_shared<ppp::runningNestedAccess>();
    n->config = {saved.Inner, saved.Outer};
    n->route = restorePolicy(saved.Route);
    n->outer = saved.Fingerprint;
    n->retryAt = saved.RetryAt;
    n->pptpMark = saved.Mark;
    // The functions below capture a copy of the route, not n: a shared pointer to n inside its own
    // remove would keep the binding alive forever.
    const runtime::policy route = n->route;
    // A binding without a mark has an nft table of its own, named by the inner's local port: 5000
    // gives ov_nested_5000. With a mark there is just the route to remove.
    if (saved.Mark == 0) {
        const std::string table = fmt::format("ov_nested_{}", saved.Inner.LocalPort);
        // The result of the nft command is ignored so that the route is removed even when the
        // table is already gone.
        n->remove = [route, table] {
            (void)system::command("", "nft", {"delete", "table", "inet", table});
            route.remove();
        };
    } else {
        n->remove = [route] { route.remove(); };
    }
    // The lookup is made for both kinds of binding; without a registered worker the stop function
    // stays empty.
    auto worker = runtime::adoptedProcess(nestedWorkerKey(saved.Inner));
    n->stopPPTP = worker.stop;
    n->pptpDone = worker.done;
    return n;
}

Result<restoredRuntime> restoreRuntime(const runtimeHandoff& h) {
    // Checked before anything is changed: the descriptor number and the child processes in the
    // document belong to the process that wrote it.
    if (h.PID != int(::getpid())) return fail(Error("handoff belongs to another controller"));
    // This comes first because reaping reads the registry for PIDs to leave alone, and the restore
    // helpers look up their workers in it.
    if (auto refilled = runtime::restoreProcesses(h.Processes); !refilled) return fail(refilled.error());
    reapZombieChildren();
    auto unlock = system::adoptRuntimeLock(h.LockFD);
    if (!unlock) return fail(unlock.error());

    restoredRuntime out;
    out.unlockRuntime = std::move(*unlock);
    out.access = std::make_unique<controller::liveAccess>();
    auto& access = *out.access;
    access.config = h.Config;
    access.sets = h.Sets;
    // The devices the loaded chains bind, as they are now: the next upkeep
    // pass loads the table again only when one of them changes later.
    access.wirelessNFT = {h.WirelessNFT, runtime::wirelessBindings(h.WirelessNFT)};
    for (const auto& s : h.Access) access.rules.push_back(restoreAccess(s, h));
    for (const auto& s : h.RetiredAccess) access.retired.push_back(restoreAccess(s, h));

    out.forwards = std::make_unique<controller::liveForwards>();
    auto& forwards = *out.forwards;
    // One listener that cannot be restored fails the whole call, so the caller never gets a
    // partial runtime.
    for (const auto& s : h.Forwards) {
        auto l = restoreForward(s, h);
        if (!l) return fail(l.error());
        forwards.listeners.push_back(std::move(*l));
    }
    for (const auto& s : h.RetiredForwards) {
        auto l = restoreForward(s, h);
        if (!l) return fail(l.error());
        forwards.retired.push_back(std::move(*l));
    }

    for (const auto& [key, s] : h.Nested) access.nested.emplace(key, restore(s));
    for (const auto& s : h.EndingNested) access.endingNested.push_back(restore(s));
    return out;
}

}  // namespace ovelix::upgrade
