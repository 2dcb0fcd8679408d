#include "cli/cli.h"

int main(int argc, char** argv) { return ovelix::cli::main(argc, argv); }
