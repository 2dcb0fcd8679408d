// The save pipeline as a command, for tests and benchmarks inside a
// sandboxed router:
//
//   save-config [--wireless] CURRENT NEXT
//
// reads both configuration files (each as the controller reads one: the file,
// else its valid copy with the recovery text), takes the configuration lock
// without waiting, runs saveConfig from CURRENT to NEXT and prints its error
// on standard error with status 1; status 0 and nothing printed on success.
// With --wireless it saves as a save of the wireless section does: NEXT's
// rows prepared against CURRENT, then the wireless save, which ends in
// saveConfig.
#include <cstdio>
#include <string>

#include "config/config.h"
#include "config/save_hooks.h"
#include "store/save_config.h"
#include "system/lock_file.h"
#include "wireless/prepare.h"
#include "wireless/wireless_save.h"

namespace {

int failed(const ovelix::Error& e) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ovelix;
    const bool wirelessSave = argc == 4 && std::string(argv[1]) == "--wireless";
    if (argc != 3 && !wirelessSave) {
        std::fputs("usage: save-config [--wireless] CURRENT NEXT\n", stderr);
        return 2;
    }
    if (wirelessSave) ++argv;
    config::setSaveHooks({.saveConfig = store::saveConfig});
    auto unlock = system::lockFile("config");
    if (!unlock) return failed(unlock.error());
    const system::heldLock held{std::move(*unlock)};
    auto current = config::readConfig(argv[1]);
    if (!current) return failed(current.error());
    auto next = config::readConfig(argv[2]);
    if (!next) return failed(next.error());
    if (wirelessSave) {
        if (auto prepared = wireless::prepareWireless(*next, *current); !prepared) return failed(prepared.error());
        if (auto saved = wireless::saveWirelessConfig(*current, *next); !saved) return failed(saved.error());
        return 0;
    }
    if (auto saved = store::saveConfig(*current, *next); !saved) return failed(saved.error());
    return 0;
}
