#include <cerrno>
#include <cstdio>

#include "config/config.h"
#include "guard/guard.h"
#include "guard/write_config.h"
#include "runtime/reserved_ports.h"
#include "system/lock_file.h"

namespace ovelix::guard {

namespace {

void printError(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Installs the guard of the configuration at `path` and refreshes its valid
// copy; any failure is said and the last usable snapshot loaded instead.
void installOrRecover(const std::string& path) {
    auto c = config::readConfig(path);
    if (!c) {
        printError("Protection configuration unavailable: " + c.error().text());
        recoverGuard();
        return;
    }
    Status done = [&]() -> Status {
        if (auto installed = guardConfig(true, *c); !installed) return fail(installed.error());
        return config::rememberConfig(path, *c);
    }();
    if (!done) {
        printError(done.error().text());
        recoverGuard();
    }
}

}  // namespace

Status guardCommand(std::string_view word, const std::string& path) {
    // The firewall include runs this at boot, before the controller: the
    // slot ports are out of ephemeral use before any connection could take
    // them, whoever holds the lock.
    if (word != "guard-render")
        if (auto reserved = runtime::reserveSlotPorts(); !reserved) printError(reserved.error().text());
    auto unlock = system::lockFile("config");
    if (!unlock) {
        // The firewall hook runs while a writer may hold the lock; that
        // writer installs the guard itself.
        if (word == "guard-firewall") return {};
        return fail(unlock.error());
    }
    struct release {
        system::unlockFn& fn;
        ~release() { fn(); }
    } released{*unlock};
    if (word != "guard-render") removeAbandonedConfigStaging();

    if (word == "guard-fallback") {
        recoverGuard();
        return {};
    }
    if (word == "guard-render") {
        auto c = config::readConfig(path);
        if (!c) return fail(c.error());
        auto script = guardConfig(false, *c);
        if (!script) return fail(script.error());
        // A truncated script must not look like a complete one.
        errno = 0;
        if (std::fwrite(script->data(), 1, script->size(), stdout) != script->size() || std::fflush(stdout) != 0)
            return fail(pathError("write", "/dev/stdout", errno != 0 ? errno : EIO));
        return {};
    }
    installOrRecover(path);
    return {};
}

}  // namespace ovelix::guard
