// A piece of work that outlives the process that asked for it.
//
// rpcd and uhttpd give a plugin or CGI program a time limit and then send
// SIGKILL to its PID alone. A write under the configuration lock cut off
// there would leave the files, UCI and the running controller half-changed.
// So the work runs in a forked child that leads a session (and process group)
// of its own: the caller waits for its answer and hands it on, but when the
// caller is killed the child still finishes, or rolls back, and releases what
// it holds.
//
// Module system (floor 1, beside base): the operating-system helpers every
// module shares. Includes only base and system.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace ovelix::system {

// Forks a child that calls setsid() and then `work`, and returns the bytes
// `work` returned once the child has exited.
//
// The child keeps this process's standard input and error; its standard
// output is /dev/null, so that nothing but the answer reaches the caller's
// reader (and rpcd, which waits for its plugin's output to end, is not kept
// waiting by a child that outlives the plugin). SIGPIPE is ignored in the
// child: an answer nobody waits for any more is dropped quietly. The child
// ends with _exit, so this process's buffered standard streams are flushed
// before the fork and never written twice.
//
// Call it from a single-threaded process (the one-request processes rpc and
// api): only the calling thread exists in the child.
//
// Errors: the fork or pipe failure; "work ended without an answer: <cause>"
// when the child was killed or failed before answering.
Result<std::string> runInOwnSession(const std::function<std::string()>& work);

}  // namespace ovelix::system
