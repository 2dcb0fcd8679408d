// The hidden "nested-pptp" sub-command: the body of a nested PPTP worker,
// started by the controller with its request on standard input.
//
// Module upgrade (floor 8): includes the modules below it; never cli.
#pragma once

namespace ovelix::upgrade {

// Reads one request (at most 1 MiB) from standard input and runs the tunnel
// until it ends or SIGTERM or SIGINT stops it. 0 on an orderly end; 1 with
// the error on standard error.
int nestedPPTPCommand();

}  // namespace ovelix::upgrade
