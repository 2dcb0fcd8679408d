// Named inter-process locks: /var/run/ovelix-<name>.lock.
//
// Module system (floor 1, beside base): the operating-system helpers every
// module shares. Includes only base and system.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ovelix::system {

// Releases the lock (closes its file). Safe to call once; the destructor of a
// scope guard is the usual caller.
using unlockFn = std::function<void()>;

// Takes the exclusive, non-blocking lock; a held lock gives "ovelix %s is busy".
Result<unlockFn> lockFile(std::string_view name);

// A taken lock, released when the scope that holds it ends.
struct heldLock {
    explicit heldLock(unlockFn f) : release(std::move(f)) {}
    heldLock(const heldLock&) = delete;
    heldLock& operator=(const heldLock&) = delete;
    ~heldLock() {
        if (release) release();
    }
    unlockFn release;
};

// The open descriptor of the "runtime" lock while held (-1 otherwise); the
// upgrade hand-over passes it to the next program image.
int runtimeLockDescriptor();

// Takes over the runtime lock through a descriptor inherited from the
// previous program image of this process: it becomes the lock's open file
// again, close-on-exec (a failure of setting that is ignored). A descriptor
// that is not open fails with its status error. The result releases it.
Result<unlockFn> adoptRuntimeLock(int fd);

}  // namespace ovelix::system
