// The command-line entry of /usr/bin/ovelix: one executable, every role.
#pragma once

namespace ovelix::cli {

// Dispatches the command words; returns the process exit status.
int main(int argc, char** argv);

}  // namespace ovelix::cli
