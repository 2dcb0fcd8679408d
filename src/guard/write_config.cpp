#include "guard/write_config.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "system/file_restore.h"
#include "system/staged_file.h"
#include "guard/guard.h"

namespace ovelix::guard {

namespace {

// A file as it was before the write; one that could not be read is not put
// back.
struct previousFile {
    Result<system::fileBackup> backup;

    explicit previousFile(const std::string& path) : backup(system::backupFile(path, config::maxConfigFileBytes)) {}

    // Puts the file back: its old bytes, or no file when there was none.
    std::optional<Error> restore() const {
        if (!backup) return std::nullopt;
        if (auto put = system::restoreFile(*backup); !put) return put.error();
        return std::nullopt;
    }
};

// Removes a staged temporary file on every way out (a no-op once renamed).
struct stagedGuard {
    std::string temp;
    ~stagedGuard() {
        if (!temp.empty()) ::unlink(temp.c_str());
    }
};

}  // namespace

void removeAbandonedConfigStaging(bool unnamedToo) {
    for (const auto& path : system::removeAbandonedStaging(configDirectory, unnamedToo))
        logf("removed abandoned staging file {}", path);
}

Status writeConfig(const config::config& c) {
    const std::string mainPath = config::installedConfigPath;
    // What writers killed before their rename left on the flash. Every writer
    // of these files names itself in its staging files, so those of live
    // ones (the controller's own live update among them) stay.
    removeAbandonedConfigStaging();

    const std::string text = config::encodeConfigIndent(c) + "\n";
    auto snapshot = config::configurationSnapshot(c);
    if (!snapshot) return fail(snapshot.error());
    // The readers refuse a file above the limit, so one is never written: the
    // router would lose the configuration at its next read.
    for (const auto& [path, bytes] : {std::pair{mainPath, text.size()}, std::pair{std::string(validConfigPath), snapshot->valid.size()}})
        if (bytes > config::maxConfigFileBytes)
            return fail(errorf("configuration file {} would be larger than {} bytes", path, config::maxConfigFileBytes));

    auto mainStaged = system::stageFile(mainPath, text, true);
    if (!mainStaged) return fail(mainStaged.error());
    stagedGuard mainTemp{mainStaged->temp};
    auto validStaged = system::stageFile(validConfigPath, snapshot->valid, true);
    if (!validStaged) return fail(validStaged.error());
    stagedGuard validTemp{validStaged->temp};

    // The installed state before the change.
    auto before = config::readConfig(mainPath);
    const previousFile mainBefore{mainPath};
    const previousFile validBefore{validConfigPath};
    // Without a configuration to render the old guard from, the guard loaded
    // now is the last saved snapshot's (an earlier install or a recovery):
    // noted so that a failed write can load it again.
    const std::string previousSnapshotPath = std::string(guardSnapshotPath) + ".previous";
    const previousFile snapshotBefore{guardSnapshotPath};
    const previousFile previousSnapshotBefore{previousSnapshotPath};
    auto guardBefore = readGuardSnapshot(guardSnapshotPath);

    std::vector<Error> errors;
    if (auto installed = guardConfig(true, c); !installed) {
        errors.push_back(installed.error());
    } else if (auto committed = mainStaged->commit(); !committed) {
        errors.push_back(committed.error());
    } else {
        mainTemp.temp.clear();
        if (auto copied = validStaged->commit(); !copied) {
            errors.push_back(copied.error());
            // The main file shows the new configuration already: back to the
            // old bytes, or away when there was no file, so that a failed
            // write leaves the router as it was.
            for (const previousFile* f : {&mainBefore, &validBefore})
                if (auto e = f->restore()) errors.push_back(*e);
        } else {
            validTemp.temp.clear();
        }
    }
    if (errors.empty()) return {};
    if (before) {
        if (auto reinstalled = guardConfig(true, *before); !reinstalled) errors.push_back(reinstalled.error());
    } else if (guardBefore) {
        if (auto reloaded = loadScript(guardBefore->Rules); !reloaded) errors.push_back(reloaded.error());
        for (const previousFile* f : {&snapshotBefore, &previousSnapshotBefore})
            if (auto e = f->restore()) errors.push_back(*e);
    }
    return fail(*join(errors));
}

}  // namespace ovelix::guard
