// The process registry: every long-lived child the controller keeps (listener
// workers of access rules and forward listeners, nested PPTP workers), by
// worker key. A child is identified by PID plus start time, so a stop never
// signals a PID that now belongs to another process; the table is what an
// in-place upgrade hands to the next image. This file also starts the
// proxy-core listener worker and reads the kernel's socket tables.
//
// Lock order: the registry mutex is a leaf, taken after the liveForwards and
// liveAccess mutexes and held only for one store, lookup or delete.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "core/core_commands.h"

namespace ovelix::runtime {

// One-shot completion event of a child's exit, with the exit error (none for
// a clean exit). It may also hold a pidfd that pins the child's identity: one
// opened while the child was known to be the recorded process (an unreaped
// child of ours, or an adopted one whose start time had just been checked).
class childExit {
public:
    childExit() = default;
    explicit childExit(int pidfd) : pidfd_(pidfd) {}
    ~childExit();
    childExit(const childExit&) = delete;
    childExit& operator=(const childExit&) = delete;

    // Fires the event once; later calls are ignored.
    void fire(std::optional<Error> exitError = std::nullopt);
    bool fired() const;
    // True when the event fired within the limit.
    bool waitFor(std::chrono::milliseconds limit) const;
    // The exit error stored when the event fired.
    std::optional<Error> exitError() const;
    // The pinned pidfd, or -1.
    int pidfd() const { return pidfd_; }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool fired_ = false;
    std::optional<Error> error_;
    int pidfd_ = -1;
};
using doneEvent = std::shared_ptr<childExit>;

// An event that has not fired yet and pins nothing.
doneEvent newDoneEvent();
// An event that has already fired (an entry whose process is gone).
doneEvent firedDoneEvent();

// Takes over the waiting for a child of this process that nobody has reaped
// yet: pins it with a pidfd, then a waiter task reaps exactly this child, runs
// onExit with its exit error and fires the returned event.
Result<doneEvent> watchChild(pid_t pid, std::function<void(const std::optional<Error>&)> onExit = {});

// One registry entry.
struct runtimeProcess {
    int PID = 0;
    std::string Started;    // /proc/PID/stat field 22 as read; empty when unreadable
    std::string Directory;  // private directory removed at stop; may be empty
    doneEvent done;         // not part of the saved form
};

// The saved form (the handoff file's table of workers): {"PID", "Started",
// "Directory"} under each worker key; the completion event is not saved.
const json::recordTable<runtimeProcess>& jsonTable(const runtimeProcess*);

// Runs once; takes no arguments and returns nothing.
using stopFunction = std::function<void()>;

// The start time of a process (field 22 of /proc/PID/stat), or empty when it
// is gone, unreadable or a zombie.
std::string processStarted(pid_t pid);

// The arguments a process was started with (/proc/PID/cmdline, read through
// a close-on-exec descriptor); empty when it is gone or unreadable.
std::vector<std::string> processArguments(pid_t pid);

// Registers a child that was just started, with its current start time.
stopFunction rememberProcess(const std::string& key, pid_t pid, const std::string& directory,
                             const doneEvent& done);

// Stores the entry (replacing one under the same key) and returns the stop of
// exactly this PID, start time, directory and event: SIGTERM while the PID
// shows the start time, up to 4 s for the event, then SIGKILL on the same
// condition and a bounded wait, removal of the directory, and deletion of the
// entry only while it still names this process.
stopFunction manageProcess(const std::string& key, pid_t pid, const std::string& started,
                           const std::string& directory, const doneEvent& done);

struct adoptedWorker {
    stopFunction stop;  // empty when the key is not registered
    doneEvent done;     // null when the key is not registered
};
// After a resume: the stop and event of a registered child, stored again
// through manageProcess; both empty when the key is not registered.
adoptedWorker adoptedProcess(const std::string& key);

// Refills the registry from the handoff file's table. Entries whose PID (>1)
// still shows the recorded start time get a fresh event fired by a waiter on
// that process; every other entry gets an event that has already fired.
Status restoreProcesses(const std::map<std::string, runtimeProcess>& saved);

// A copy of the whole registry, taken under its mutex (the handoff capture).
std::map<std::string, runtimeProcess> registeredProcesses();
// The entry under a key, if any.
std::optional<runtimeProcess> registeredProcess(const std::string& key);

// The proxy core as the router links it.
inline constexpr std::string_view coreLink = core::coreLink;
inline constexpr std::chrono::milliseconds listenerReadyLimit{10000};

struct listenerWorker {
    stopFunction stop;
    doneEvent done;
};
// Starts a proxy-core listener worker on its configuration in a private
// directory and returns once the worker itself listens on the address's TCP
// port (and is still running 60 ms later). The worker is registered under the
// address. readyLimit exists for tests.
Result<listenerWorker> startBoxListener(std::string_view configuration, std::string_view address,
                                        std::chrono::milliseconds readyLimit = listenerReadyLimit);

// Whether the process owns a listening TCP socket on the port.
bool processListensTCP(pid_t pid, std::uint16_t port);
// Whether one of the process's descriptors is one of these sockets
// ("socket:[INODE]", as /proc/PID/fd links read).
bool ownsSocket(pid_t pid, const std::set<std::string>& inodes);

// Every local port in the kernel's TCP and UDP tables, both families, any
// state. Errors: "检查监听端口: %w".
Result<std::set<std::uint16_t>> localPortsInUse();
// The same over the given tables (files in the format of /proc/net/tcp; a
// missing one whose path ends in "6" counts as empty). Each is read line by
// line, so that a table of any length costs no more than its ports.
Result<std::set<std::uint16_t>> localPortsInUse(const std::vector<std::string>& tables);

}  // namespace ovelix::runtime
