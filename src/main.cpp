#include "config/cli.h"

int main(int argc, char** argv) { return ovelix::config::main(argc, argv); }
