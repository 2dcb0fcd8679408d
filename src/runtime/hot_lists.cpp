/*
 * Renders the destination lists into rule files, stages those whose bytes changed, has the core
 * check the result and then replaces the files. initializeHotLists shows the required order:
 * create missing files, prepare, commit, restore if the commit fails, and clean up in the end. A
 * hotListUpdate carries the staged files and the old bytes between these steps, and its holder
 * must call cleanup. When prepareHotLists fails it removes its staged files itself.
 */
#include "runtime/hot_lists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/json.h"
#include "base/quote.h"
#include "core/core_commands.h"
#include "system/temp_dir.h"
#include "core/files.h"
#include "config/config.h"
#include "config/init.h"
#include "config/destination_sets.h"
#include "render/rule_sets.h"

namespace ovelix::runtime {

namespace fs = std::filesystem;

namespace {

// Puts newlines between lines only: a and b give "a\nb", and an empty list gives an empty string.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// {"rules":[...],"version":3}, compact with sorted keys.
std::string fileBytes(json::Array rules) {
    json::Object file;
    file["rules"] = json::Value(std::move(rules));
    file["version"] = 3;
    return json::encode(file);
}


// Writes data through a staged replacement and always removes the temporary file.
Status replaceNow(const std::string& path, const std::string& data) {
    auto staged = system::stageFile(path, data, false);
    if (!staged) return fail(staged.error());
    auto done = staged->commit();
    unlink(staged->temp.c_str());
    return done;
}

void removeStaged(const std::vector<system::stagedFile>& staged) {
    for (const auto& s : staged) unlink(s.temp.c_str());
}


}  // namespace

Result<std::map<std::string, std::string>> hotDestinationFiles(const config::config& c) {
    std::map<std::string, std::string> files;
    auto add = [&](const config::destinationSet& set, const std::string& rulesName,
                   const std::string& dnsName) -> Status {
        auto rules = config::destinationSetRules(set);
        if (!rules) return fail(rules.error());
        std::string dir(render::ruleSetDirectory);
        // The DNS file must be made first, because the next line moves the rules away.
        files[dir + "/" + dnsName] = fileBytes(render::domainOnlyRules(*rules));
        files[dir + "/" + rulesName] = fileBytes(std::move(*rules));
        return {};
    };
    for (const auto& set : c.RuleSets) {
        // The ID becomes part of a file name, so it is checked before a path is built from it.
        if (!config::validIdentifier(set.ID)) return fail(errorf("invalid rule-set ID {}", quote(set.ID)));
        if (auto done = add(set, "dest-" + set.ID + ".json", "destdns-" + set.ID + ".json"); !done) {
            return fail(done.error());
        }
    }
    // The two built-in lists are wrapped as destination sets to go through the same rendering. The
    // first gives fixed-direct.json and dns-fixed-direct.json.
    const std::pair<const char*, const std::vector<std::string>*> fixed[] = {{"fixed-direct", &c.DirectList},
                                                                            {"fixed-block", &c.BlockList}};
    for (const auto& [id, lines] : fixed) {
        config::destinationSet set;
        set.ID = id;
        set.Content = joinLines(*lines);
        if (auto done = add(set, std::string(id) + ".json", "dns-" + std::string(id) + ".json"); !done) {
            return fail(done.error());
        }
    }
    return files;
}

Status ensureHotListFiles(const config::config& c) {
    auto files = hotDestinationFiles(c);
    if (!files) return fail(files.error());
    if (auto made = core::makeDirectories(std::string(render::ruleSetDirectory), 0700); !made) return made;
    for (const auto& [path, bytes] : *files) {
        struct stat st;
        // An existing file is left alone even if its content is outdated; prepareHotLists does the
        // comparing. Only a missing file gets the placeholder, and any other stat error ends the
        // run.
        if (stat(path.c_str(), &st) == 0) continue;
        if (errno != ENOENT) return fail(pathError("stat", path, errno));
        if (auto done = replaceNow(path, hotListPlaceholder); !done) return fail(done.error());
    }
    return {};
}

Result<hotListUpdate> prepareHotLists(const config::config& c) {
    auto files = hotDestinationFiles(c);
    if (!files) return fail(files.error());
    hotListUpdate update;
    // std::map iterates in bytewise key order.
    for (const auto& [path, bytes] : *files) {
        // Read whole: these bytes are what a failed update puts back.
        auto current = config::readWholeFile(path, hotListFileLimit);
        if (!current) {
            removeStaged(update.staged);
            return fail(current.error());
        }
        // An unchanged file is neither staged nor remembered, so commit and restore do not touch
        // it.
        if (*current == bytes) continue;
        auto staged = system::stageFile(path, bytes, false);
        if (!staged) {
            removeStaged(update.staged);
            return fail(staged.error());
        }
        update.staged.push_back(*staged);
        // Filled together with staged, so restore has the old bytes of each file that commit may
        // replace.
        update.before[path] = std::move(*current);
    }
    // Nothing changed, so the core is not run.
    if (update.staged.empty()) return update;

    json::Array ruleSets;
    // The check covers all files, changed or not, as inline sets of a single document, so the core
    // judges the lists as they will stand together. Files without rules are left out.
    for (const auto& [path, bytes] : *files) {
        auto decoded = json::parse(bytes);
        if (!decoded) {
            removeStaged(update.staged);
            return fail(decoded.error());
        }
        const json::Value* rules = decoded->find("rules");
        if (!rules || !rules->isArray() || rules->asArray().empty()) continue;
        json::Value& set = ruleSets.emplace_back();
        set["type"] = "inline";
        set["tag"] = fs::path(path).filename().string();
        set["rules"] = *rules;
    }
    json::Object route;
    route["rule_set"] = std::move(ruleSets);
    json::Object check;
    check["route"] = std::move(route);
    std::string document = json::encode(check);

    auto checkFailed = [&](const Error& cause) -> Result<hotListUpdate> {
        removeStaged(update.staged);
        return fail(wrap(cause, "规则文件校验失败，保留原列表"));
    };
    std::string checkPath;
    int fd = -1;
    std::random_device seed;
    std::mt19937_64 random(seed());
    // O_EXCL makes open fail on a name already taken, and only then is another random name tried.
    // Any other error ends the search at once.
    for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
        checkPath = system::temporaryDirectory() + "/ovelix-list-check-" + std::to_string(random() % 4294967296u) + ".json";
        fd = open(checkPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return checkFailed(pathError("open", checkPath, errno));
    }
    if (fd < 0) return checkFailed(pathError("open", checkPath, EEXIST));
    // Removes the check file on every return below, whether the check passes or not.
    struct removeCheck {
        const std::string& path;
        ~removeCheck() { unlink(path.c_str()); }
    } removeOnExit{checkPath};
    std::optional<Error> writeError;
    std::size_t written = 0;
    while (written < document.size()) {
        // write may take only part of the data, so the loop goes on from the count reached and
        // repeats an interrupted call.
        ssize_t n = write(fd, document.data() + written, document.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            writeError = pathError("write", checkPath, errno);
            break;
        }
        written += std::size_t(n);
    }
    std::optional<Error> closeError;
    // The file is closed before the core reads it, and a close error counts as much as a write
    // error.
    if (close(fd) != 0) closeError = pathError("close", checkPath, errno);
    if (auto joined = join(std::vector<std::optional<Error>>{writeError, closeError})) return checkFailed(*joined);
    if (auto checked = core::checkConfigFile(core::coreLink, checkPath); !checked) {
        return checkFailed(checked.error());
    }
    return update;
}

// Stops at the first failure and leaves the files already replaced as they are; the caller has to
// call restore.
Status hotListUpdate::commit() const {
    for (const auto& s : staged) {
        if (auto done = s.commit(); !done) return done;
    }
    return {};
}

// Writes back every remembered file, including those commit did not reach. One failure does not
// stop the others, and all are reported together.
Status hotListUpdate::restore() const {
    std::vector<Error> failures;
    for (const auto& [path, bytes] : before) {
        if (auto done = replaceNow(path, bytes); !done) failures.push_back(done.error());
    }
    if (auto joined = join(failures)) return fail(*joined);
    return {};
}

void hotListUpdate::cleanup() const { removeStaged(staged); }

Status initializeHotLists(const config::config& c) {
    if (auto ensured = ensureHotListFiles(c); !ensured) return ensured;
    auto update = prepareHotLists(c);
    if (!update) return fail(update.error());
    // Runs on success and on failure alike, after any restore, so no staged file is left behind.
    struct cleanupOnExit {
        const hotListUpdate& u;
        ~cleanupOnExit() { u.cleanup(); }
    } cleanup{*update};
    if (auto committed = update->commit(); !committed) {
        auto restored = update->restore();
        // The commit error comes first, and a failed restore is added to it instead of hiding it.
        std::vector<Error> parts{committed.error()};
        if (!restored) parts.push_back(restored.error());
        return fail(*join(parts));
    }
    return {};
}

}  // namespace ovelix::runtime
