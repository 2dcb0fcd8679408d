#include "guard/passwall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "guard/text.h"
#include "base/unicode.h"
#include "system/command.h"
#include "config/config.h"
#include "config/mark_plan.h"
#include "system/staged_file.h"

namespace ovelix::guard {

namespace {

// PassWall's firewall script and the files restored next to it are shell
// scripts of some kilobytes; anything this size is not one.
constexpr std::size_t maxPasswallFileBytes = 4194304;

constexpr std::string_view passwallChains[] = {"dstnat", "mangle_prerouting"};

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < line.size()) {
        while (i < line.size() && space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !space(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Stages `data` next to `destination` with the given permission bits, lets
// `check` look at the temporary file, and renames it into place. The
// temporary file is gone on every way out.
Status replaceWithMode(const std::string& destination, std::string_view data, bool durable, mode_t mode,
                       const std::function<Status(const std::string&)>& check = {}) {
    auto staged = system::stageFile(destination, data, durable);
    if (!staged) return fail(staged.error());
    struct removeTemp {
        std::string path;
        ~removeTemp() {
            if (!path.empty()) ::unlink(path.c_str());
        }
    } cleanup{staged->temp};
    if (::chmod(staged->temp.c_str(), mode) != 0) return fail(pathError("chmod", staged->temp, errno));
    if (check)
        if (auto checked = check(staged->temp); !checked) return checked;
    if (auto committed = staged->commit(); !committed) return committed;
    cleanup.path.clear();
    return {};
}

struct fileState {
    bool exists = false;
    std::string bytes;
    mode_t mode = 0644;
};

Result<fileState> readOptional(const std::string& path) {
    fileState s;
    auto data = config::readWholeFile(path, maxPasswallFileBytes);
    if (!data) {
        if (data.error().hasErrno(ENOENT)) return s;
        return fail(data.error());
    }
    s.exists = true;
    s.bytes = std::move(*data);
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) s.mode = st.st_mode & 07777;
    return s;
}

// The live priority rules: one batch line per chain that needs a change.
Result<std::string> liveChanges(bool install) {
    std::string batch;
    const std::string marker = "comment " + quote(passwallPriorityComment);
    for (std::string_view chain : passwallChains) {
        auto listed = system::command("", "nft", {"-a", "list", "chain", "inet", "passwall", std::string(chain)});
        if (!listed) {
            if (listed.error().text().find("No such file or directory") != std::string::npos) continue;
            return fail(listed.error());
        }
        bool present = false;
        for (std::string_view line : splitLines(*listed)) {
            if (line.find(marker) == std::string_view::npos) continue;
            present = true;
            if (install) continue;
            constexpr std::string_view handleMark = "# handle ";
            std::size_t at = line.rfind(handleMark);
            if (at == std::string_view::npos) return fail("PassWall priority rule has no handle");
            std::string_view handle = unicode::trimSpace(line.substr(at + handleMark.size()));
            // Only a handle number goes back into a batch.
            if (handle.empty() || !std::ranges::all_of(handle, [](char c) { return c >= '0' && c <= '9'; }))
                return fail("PassWall priority rule has no handle");
            batch += fmt::format("delete rule inet passwall {} handle {}\n", chain, handle);
        }
        if (install && !present)
            batch += fmt::format("insert rule inet passwall {} ct label & {} == {} counter return comment {}\n", chain,
                                 config::classifiedLabel, config::classifiedLabel, quote(passwallPriorityComment));
    }
    return batch;
}

}  // namespace

Result<std::string> patchPasswallScript(std::string_view input, bool install) {
    std::string text(input);
    if (install && (text.find("NFTABLE_NAME=\"inet passwall\"") == std::string::npos ||
                    text.find("chain dstnat {") == std::string::npos ||
                    text.find("chain mangle_prerouting {") == std::string::npos))
        return fail("unsupported PassWall nftables entry layout");
    const std::string skip = fmt::format("ct label & {} != {} ", config::classifiedLabel, config::classifiedLabel);
    for (std::string_view chain : passwallChains) {
        bool found = false;
        for (std::string_view verb : {"add", "insert"}) {
            const std::string plain = fmt::format("{} rule $NFTABLE_NAME {} ", verb, chain);
            const std::string patched = plain + skip;
            if (text.find(plain) != std::string::npos) found = true;
            replaceAll(text, patched, plain);
            if (!install) continue;
            if (text.find(plain + "position ") != std::string::npos || text.find(plain + "handle ") != std::string::npos)
                return fail(fmt::format("unsupported positioned PassWall entry: {}", chain));
            replaceAll(text, plain, patched);
        }
        if (install && !found) return fail(fmt::format("PassWall entry not found: {}", chain));
    }
    return text;
}

Status protectPasswall(bool install) {
    auto original = config::readWholeFile(passwallScriptPath, maxPasswallFileBytes);
    if (!original) {
        if (original.error().hasErrno(ENOENT)) return {};
        return fail(original.error());
    }
    auto patched = patchPasswallScript(*original, install);
    if (!patched) return fail(patched.error());
    if (*patched != *original) {
        struct stat st{};
        if (::stat(passwallScriptPath, &st) != 0) return fail(pathError("stat", passwallScriptPath, errno));
        const mode_t mode = st.st_mode & 07777;
        struct stat backup{};
        if (::lstat(passwallBackupPath, &backup) != 0) {
            if (errno != ENOENT) return fail(pathError("lstat", passwallBackupPath, errno));
            if (auto kept = replaceWithMode(passwallBackupPath, *original, true, mode); !kept) return kept;
        }
        // The script is replaced only once the shell accepts the new text.
        auto syntax = [](const std::string& temp) -> Status {
            auto checked = system::command("", "sh", {"-n", temp});
            if (!checked) return fail(checked.error());
            return {};
        };
        if (auto replaced = replaceWithMode(passwallScriptPath, *patched, true, mode, syntax); !replaced)
            return replaced;
    }
    auto batch = liveChanges(install);
    if (!batch) return fail(batch.error());
    if (!batch->empty())
        if (auto loaded = system::command(*batch, "nft", {"-f", "-"}); !loaded) return fail(loaded.error());
    if (install) return {};
    return clearAccessOwnership();
}

Status clearAccessOwnership() {
    auto before = readOptional(connlabelPath);
    if (!before) return fail(before.error());
    std::set<std::string, std::less<>> names;
    std::string label;
    for (std::string_view line : splitLines(before->bytes)) {
        auto f = fields(line);
        if (f.size() < 2 || f[0].starts_with('#')) continue;
        names.emplace(f[1]);
        if (f[0] == std::to_string(config::classifiedLabel)) label = std::string(f[1]);
    }

    // conntrack knows labels only by name: give bit 126 one for the length
    // of this call when the file names none.
    std::optional<Error> cleanupError;
    std::string written, tempLine;
    bool madeDirectory = false;
    if (label.empty()) {
        label = "ovelix-priority";
        while (names.contains(label)) label += 'x';
        const std::string dir = "/etc/xtables";
        struct stat st{};
        if (::stat(dir.c_str(), &st) != 0) {
            if (errno != ENOENT) return fail(pathError("stat", dir, errno));
            if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(pathError("mkdir", dir, errno));
            madeDirectory = true;
        }
        tempLine = fmt::format("\n{} {}\n", config::classifiedLabel, label);
        written = before->bytes + tempLine;
        if (auto added = replaceWithMode(connlabelPath, written, false, before->mode); !added) {
            if (madeDirectory) ::rmdir(dir.c_str());
            return added;
        }
    }
    auto restore = [&]() -> std::optional<Error> {
        if (tempLine.empty()) return std::nullopt;
        std::optional<Error> failed;
        auto now = readOptional(connlabelPath);
        if (!now) {
            failed = now.error();
        } else if (now->exists) {
            std::string back;
            if (now->bytes == written) {
                back = before->bytes;
            } else {
                back = now->bytes;
                // One '\n' as a character: replacing with the literal trips
                // g++ 12's -Wrestrict false positive under -O3.
                if (auto at = back.find(tempLine); at != std::string::npos) back.replace(at, tempLine.size(), 1, '\n');
            }
            if (!before->exists && back.empty()) {
                if (::unlink(connlabelPath) != 0 && errno != ENOENT) failed = pathError("remove", connlabelPath, errno);
            } else if (auto put = replaceWithMode(connlabelPath, back, false, now->mode); !put) {
                failed = put.error();
            }
        }
        if (madeDirectory) ::rmdir("/etc/xtables");  // only when empty
        return failed;
    };

    std::optional<Error> result;
    for (std::string_view family : {"ipv4", "ipv6"}) {
        auto deleted = system::command("", "conntrack", {"-D", "-f", std::string(family), "-l", label});
        if (!deleted && deleted.error().text().find("0 flow entries") == std::string::npos) {
            result = deleted.error();
            break;
        }
    }
    cleanupError = restore();
    if (auto joined = join(std::vector<std::optional<Error>>{result, cleanupError})) return fail(*joined);
    return {};
}

}  // namespace ovelix::guard
