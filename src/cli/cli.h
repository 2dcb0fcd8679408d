// The command-line entry of /usr/bin/ovelix: one executable, every role.
//
// Module cli (the top floor): the command-word tables, each row calling into
// its module. It is the one module that knows every other and may include any
// of them; no module includes cli. src/main.cpp only hands over to it.
#pragma once

namespace ovelix::cli {

// Dispatches the command words; returns the process exit status.
int main(int argc, char** argv);

}  // namespace ovelix::cli
