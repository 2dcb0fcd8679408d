/*
 * Answers only the lone word version, with status 0; anything else prints the usage text and
 * returns 2.
 */
#include "config/cli.h"

#include <cstdio>
#include <string_view>

namespace ovelix::config {

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "version") {
        std::fputs("0.10.1\n", stdout);
        return 0;
    }
    std::fputs("usage: ovelix validate|render|check|run CONFIG.json\n", stderr);
    return 2;
}

}  // namespace ovelix::config
