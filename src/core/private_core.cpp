/*
 * Unpacks a compressed proxy core, checks it, puts it behind a symbolic link and restores the old
 * link when the caller's callback fails. Control runs from the command words through
 * withPrivateCore, which takes the lock and reads the configuration, into usePrivateCore, which
 * does the steps in order. That order carries the guarantees: the link changes after the new core
 * has passed its check, and other digest directories go after the callback has succeeded. Each
 * unpacked core lives in a directory named by its own digest, so a later run can find it, hash it
 * again and skip the unpacking.
 */
#include "core/private_core.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <zlib.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/fields.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/log.h"
#include "config/config.h"
#include "core/core_commands.h"
#include "core/files.h"
#include "system/lock_file.h"

namespace ovelix::core {

namespace {

constexpr std::int64_t spaceMargin = 8388608;    // 8 MiB beyond the executable
constexpr std::int64_t memoryMargin = 25165824;  // 24 MiB beyond the executable
// Bounds of the small files read whole: far more than either ever holds.
constexpr std::size_t manifestLimit = 1048576;
constexpr std::size_t meminfoLimit = 1048576;

// Owns one descriptor, with -1 for none. It must not be copied, since both copies would close the
// same number.
struct fileCloser {
    int fd = -1;
    ~fileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// One generator per thread, seeded once. The result is 1 to 10 decimal digits without padding; two
// calls may return the same number, which createTemporary handles by trying again.
std::string randomDigits() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    return std::to_string(std::uniform_int_distribution<std::uint32_t>{}(random));
}

// "core" gives ".", "/core" gives "/" and "/a/core" gives "/a". A trailing slash is not stripped,
// so "/a/b/" gives "/a/b".
std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path with every symbolic link resolved, or nothing.
std::optional<std::string> resolved(const std::string& path) {
    // realpath needs a buffer of PATH_MAX bytes and fails when a component of the path does not
    // exist, so a dangling link gives nothing.
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
    return std::string(buf);
}

// Go's *LinkError: "op old new: cause".
Error linkError(std::string_view op, std::string_view from, std::string_view to, int e) {
    return Error(fmt::format("{} {} {}: {}", op, from, to, errnoText(e)), ErrorKind::errnoValue, e);
}

// A new file prefix + random digits (mode 0600) in the directory.
Result<std::pair<int, std::string>> createTemporary(const std::string& dir, std::string_view prefix) {
    // O_EXCL refuses a name that exists, even as a symbolic link, so an existing file is not
    // opened. Such a collision draws new digits; other errors end the search at once. The caller
    // gets the open descriptor and has to close it and deal with the file.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::string path = dir + "/" + std::string(prefix) + randomDigits();
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return std::pair{fd, path};
        if (errno != EEXIST) return fail(pathError("open", path, errno));
    }
    return fail(pathError("open", dir + "/" + std::string(prefix) + "*", EEXIST));
}

// The memory test: every "MemAvailable:" line with a value must leave room
// for the executable and its check; a value that does not parse counts as 0.
Status memoryCheck(std::int64_t size) {
    auto info = config::readWholeFile("/proc/meminfo", meminfoLimit);
    // An unreadable meminfo passes the test, and so does one without a "MemAvailable:" line: only
    // a value that was found can refuse the core.
    if (!info) return {};
    std::string_view text = *info;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        auto f = fields(line);
        if (f.size() < 2 || f[0] != "MemAvailable:") continue;
        // For an executable of 41943040 bytes the sum with the margin is 67108864, so the line
        // must show at least 65536 KiB. A value left at 0 fails the test.
        std::int64_t kib = 0;
        auto [p, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), kib);
        if (ec != std::errc() || p != f[1].data() + f[1].size()) kib = 0;
        // More KiB than a signed 64-bit byte count holds is plenty.
        bool enough = kib > INT64_MAX / 1024 || (kib >= 0 && kib * 1024 >= size + memoryMargin);
        if (!enough) return fail("可用内存不足以安全验证独立核心，保留原运行环境");
    }
    return {};
}

// A gzip stream (members one after another, as one stream) read from a file.
class gzipReader {
public:
    // inflateEnd may run only on a stream that inflateInit2 has set up, which started_ records.
    ~gzipReader() {
        if (started_) inflateEnd(&z_);
    }

    // Opens the file and reads the first member's header.
    Status open(const std::string& path) {
        file_.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file_.fd < 0) return fail(pathError("open", path, errno));
        path_ = path;
        // The header's fixed part: magic, method.
        while (input_.size() < 10) {
            // One read may bring fewer than 10 bytes, hence the loop. The bytes stay in input_
            // because inflate parses the header again itself. An empty file ends in "EOF", one of
            // 5 bytes in "unexpected EOF".
            auto got = readInput();
            if (!got) return fail(got.error());
            if (*got == 0) return fail(input_.empty() ? "EOF" : "unexpected EOF");
        }
        if (std::uint8_t(input_[0]) != 0x1f || std::uint8_t(input_[1]) != 0x8b || input_[2] != 8)
            return fail("gzip: invalid header");
        // 15 is the largest window, 32 KiB. Adding 16 makes zlib expect a gzip header and trailer,
        // so it compares the checksum and length of each member itself.
        if (inflateInit2(&z_, 15 + 16) != Z_OK) return fail("gzip: cannot start decompression");
        started_ = true;
        return {};
    }

    // Up to n decompressed bytes; 0 at the end of the last member.
    Result<std::size_t> read(char* out, std::size_t n) {
        if (ended_) return std::size_t(0);
        z_.next_out = reinterpret_cast<Bytef*>(out);
        z_.avail_out = uInt(n);
        // Repeats until inflate has delivered at least one byte, so that a result of 0 can mean
        // the end and not "nothing yet". For the same reason n must be at least 1;
        // extractPrivateCore asks for 1 to 65536 bytes.
        while (z_.avail_out == n) {
            if (offset_ == input_.size()) {
                input_.clear();
                offset_ = 0;
                auto got = readInput();
                if (!got) return fail(got.error());
                if (*got == 0) {
                    // The end of the file is the end of the data only between members. A file cut
                    // off inside a member is an error.
                    if (memberDone_) {
                        ended_ = true;
                        return std::size_t(0);
                    }
                    return fail("unexpected EOF");
                }
            }
            // Bytes are left after a finished member, so they must begin another one. The reset
            // keeps the window size and the gzip mode. Trailing bytes that are no gzip header
            // therefore end in "gzip: invalid header".
            if (memberDone_) {
                // Another member follows.
                inflateReset(&z_);
                memberDone_ = false;
            }
            // Set again before each inflate because input_ may have been refilled or moved in
            // memory. Afterwards offset_ counts the bytes used: with 65536 buffered and 1000 left
            // over it becomes 64536.
            z_.next_in = reinterpret_cast<Bytef*>(input_.data() + offset_);
            z_.avail_in = uInt(input_.size() - offset_);
            int rc = inflate(&z_, Z_NO_FLUSH);
            offset_ = input_.size() - z_.avail_in;
            if (rc == Z_STREAM_END) {
                memberDone_ = true;
                // Goes back to the loop condition: output that came together with the end of the
                // member is returned now, and the next member waits for the next call.
                continue;
            }
            if (rc == Z_DATA_ERROR) {
                std::string msg = z_.msg ? z_.msg : "corrupt input";
                if (msg == "incorrect data check" || msg == "incorrect length check") return fail("gzip: invalid checksum");
                if (msg == "incorrect header check" || msg == "unknown compression method") return fail("gzip: invalid header");
                return fail("flate: " + msg);
            }
            // Z_BUF_ERROR says only that inflate could make no progress with these buffers; the
            // next round fetches more input.
            if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(fmt::format("gzip: decompression failed ({})", rc));
        }
        return n - z_.avail_out;
    }

private:
    Result<std::size_t> readInput() {
        char chunk[65536];
        for (;;) {
            ssize_t n = ::read(file_.fd, chunk, sizeof chunk);
            if (n >= 0) {
                input_.append(chunk, std::size_t(n));
                return std::size_t(n);
            }
            if (errno != EINTR) return fail(pathError("read", path_, errno));
        }
    }

    fileCloser file_;
    std::string path_;
    z_stream z_{};
    bool started_ = false;
    // The last inflate finished a member and nothing of a following one has been decoded.
    bool memberDone_ = false;
    // Set at a proper end of the file; later reads then return 0 without touching the file.
    bool ended_ = false;
    std::string input_;
    // How much of input_ inflate has used; equal to its size, it means the buffer must be
    // refilled.
    std::size_t offset_ = 0;
};

// Removes the digest directories of the run directory other than the kept
// one; a core that still runs keeps its open file.
void removeOtherCores(const std::string& runDirectory, const std::string& kept) {
    DIR* d = ::opendir(runDirectory.c_str());
    // Cleaning up is best effort: a directory that cannot be opened is skipped, and failed
    // removals are only logged.
    if (!d) return;
    // Paths are collected first and removed after closedir, so the directory does not change while
    // it is being read.
    std::vector<std::string> others;
    while (dirent* ent = ::readdir(d)) {
        std::string name = ent->d_name;
        // A candidate has exactly 64 lower-case hexadecimal digits as its name; whatever else lies
        // in the run directory stays.
        if (name.size() != 64 || name == kept) continue;
        bool hex = true;
        for (char c : name) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (!hex) continue;
        struct stat st{};
        std::string path = runDirectory + "/" + name;
        // lstat does not follow links, so a symbolic link with a digest-like name is left alone.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) others.push_back(path);
    }
    ::closedir(d);
    for (const auto& path : others)
        if (auto removed = removeTree(path); !removed) logf("remove unused private core {}: {}", path, removed.error());
}

}  // namespace

// Hashes in pieces of 64 KiB, so memory use does not grow with the file. An interrupted read is
// repeated and loses nothing.
Result<std::string> coreDigest(const std::string& path) {
    fileCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return fail(pathError("open", path, errno));
    sha256Stream hash;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(pathError("read", path, errno));
        }
        hash.update(chunk, std::size_t(n));
    }
    return hash.hex();
}

Result<std::string> coreVersion(std::string_view core) {
    auto out = versionOutput(core);
    if (!out) return fail(out.error());
    auto words = fields(*out);
    // The first three words decide and later output is ignored. Because the output is merged, a
    // warning printed before the version line makes the core fail here.
    if (words.size() >= 3 && words[0] == "sing-box" && words[1] == "version" && corebundle::SupportedVersion(words[2]))
        return std::string(words[2]);
    return fail(fmt::format("sing-box 核心版本低于已验证最低版本 {}，或不是稳定版本", corebundle::minimumVersion));
}

// Stops at the first failure, so the reload probe runs only on a core that has accepted the
// configuration. usePrivateCore passes an empty expectedVersion for the linked core, whose digest
// already ties it to the manifest, and the manifest's version for the unpacked one.
Status checkCore(std::string_view core, std::string_view expectedVersion, const config::config& c,
                 const reloadProbeLimits& limits) {
    auto version = coreVersion(core);
    if (!version) return fail(version.error());
    if (!expectedVersion.empty() && *version != expectedVersion)
        return fail(fmt::format("核心版本与清单不符: {}", *version));
    if (auto checked = checkSingBoxWithCore(core, c); !checked)
        return fail(wrap(checked.error(), "核心不支持现有配置"));
    return probeCoreReload(core, limits);
}

Result<std::string> extractPrivateCore(const std::string& runDirectory, const std::string& bundleFile,
                                       const corebundle::Manifest& manifest) {
    if (auto made = makeDirectories(runDirectory, 0700); !made) return fail(made.error());
    const std::string digestDirectory = runDirectory + "/" + manifest.BinarySHA256;
    const std::string target = digestDirectory + "/sing-box";
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) {
        // The directory name alone proves nothing, so the content is hashed again. A damaged or
        // unreadable file falls through and is replaced by the rename at the end.
        if (auto digest = coreDigest(target); digest && *digest == manifest.BinarySHA256) return target;
    }

    struct statfs fs{};
    if (::statfs(runDirectory.c_str(), &fs) != 0) return fail(errnoError(errno));
    // f_bavail leaves out blocks reserved for root. With 10000 blocks of 4096 bytes, 40960000
    // bytes are available; a core of 31457280 bytes needs 39845888 with the margin and passes.
    const std::int64_t available = std::int64_t(fs.f_bavail) * std::int64_t(fs.f_bsize);
    if (available < manifest.Size + spaceMargin) return fail("独立核心运行目录空间不足，保留原运行环境");
    if (auto memory = memoryCheck(manifest.Size); !memory) return fail(memory.error());

    // Made after the space and memory checks, so a refusal there leaves no empty digest directory
    // behind.
    if (auto made = makeDirectories(digestDirectory, 0700); !made) return fail(made.error());

    gzipReader gz;
    if (auto opened = gz.open(bundleFile); !opened) return fail(opened.error());
    // The temporary file lies next to the target, because a rename is atomic only within one file
    // system.
    auto temp = createTemporary(digestDirectory, ".core-");
    if (!temp) return fail(temp.error());
    auto [fd, tempPath] = *temp;
    // Removes the partial file on every way out. After a successful rename the name is gone and
    // the unlink does nothing.
    struct removeTemporary {
        const std::string& path;
        ~removeTemporary() { ::unlink(path.c_str()); }
    } removeOnExit{tempPath};

    // One pass into the file and the digest together, at most size + 1 bytes.
    std::optional<Error> stepError;
    sha256Stream hash;
    // The extra byte exposes a bundle that unpacks to more than the manifest says without
    // unpacking all of it: with Size 100 the loop stops at 101 and the comparison fails.
    const std::uint64_t limit = std::uint64_t(manifest.Size) + 1;
    std::uint64_t copied = 0;
    std::vector<char> chunk(65536);
    while (copied < limit) {
        auto n = gz.read(chunk.data(), std::size_t(std::min<std::uint64_t>(chunk.size(), limit - copied)));
        if (!n) {
            stepError = n.error();
            break;
        }
        if (*n == 0) break;
        std::size_t written = 0;
        // write may accept less than it was given, so the rest is offered again. The break below
        // leaves only this inner loop; the stepError test after it leaves the outer one.
        while (written < *n) {
            ssize_t w = ::write(fd, chunk.data() + written, *n - written);
            if (w < 0) {
                if (errno == EINTR) continue;
                stepError = pathError("write", tempPath, errno);
                break;
            }
            written += std::size_t(w);
        }
        if (stepError) break;
        hash.update(chunk.data(), *n);
        copied += *n;
    }
    if (!stepError && (copied != std::uint64_t(manifest.Size) || hash.hex() != manifest.BinarySHA256))
        stepError = Error("独立核心解压校验失败");
    // The file is created 0600 and becomes executable only once its size and digest match.
    if (!stepError && ::fchmod(fd, 0755) != 0) stepError = pathError("chmod", tempPath, errno);
    std::optional<Error> closeError;
    // Closed before the rename since a write error may show up only at close. Linux also refuses
    // with ETXTBSY to execute a file that is still open for writing, and the caller runs this one
    // next.
    if (::close(fd) != 0) closeError = pathError("close", tempPath, errno);
    if (auto joined = join(std::vector<std::optional<Error>>{stepError, closeError})) return fail(*joined);
    // Takes the place of a damaged core in one step; a process running the old file keeps its
    // inode.
    if (::rename(tempPath.c_str(), target.c_str()) != 0) return fail(linkError("rename", tempPath, target, errno));
    return target;
}

Status replaceCoreLink(const std::string& link, const std::string& target) {
    const std::string dir = directoryOf(link);
    if (auto made = makeDirectories(dir, 0755); !made) return made;
    auto reserved = createTemporary(dir, ".core-link-");
    // Only a free name is wanted here. symlink does not overwrite, so the placeholder file is
    // closed and unlinked before the link is made under its name.
    if (!reserved) return fail(reserved.error());
    auto [fd, name] = *reserved;
    ::close(fd);
    ::unlink(name.c_str());
    struct removeName {
        const std::string& path;
        ~removeName() { ::unlink(path.c_str()); }
    } removeOnExit{name};
    for (;;) {
        if (::symlink(target.c_str(), name.c_str()) == 0) break;
        if (errno == EINTR) continue;
        return fail(linkError("symlink", target, name, errno));
    }
    // rename replaces the link itself, not what it points at. Whoever opens the link meanwhile
    // finds the old target or the new one, never a gap.
    if (::rename(name.c_str(), link.c_str()) != 0) return fail(linkError("rename", name, link, errno));
    return {};
}

Status usePrivateCore(const std::string& link, const std::string& runDirectory, const std::string& bundleFile,
                      const std::string& manifestFile, const coreCallback& callback, const config::config& c,
                      const reloadProbeLimits& limits) {
    // 1 to 4: the manifest and the bundle it describes.
    auto text = config::readWholeFile(manifestFile, manifestLimit);
    if (!text) return fail(wrap(text.error(), "缺少独立核心清单"));
    corebundle::Manifest manifest;
    if (auto decoded = json::unmarshal(*text, manifest); !decoded) return decoded;
    // Comes before any use of the manifest, whose digest becomes a directory name and whose size
    // enters the space and memory sums.
    if (auto valid = corebundle::Validate(manifest, "amd64"); !valid) return valid;
    // An unreadable bundle and one with another digest give the same message. Nothing has been
    // changed on disk up to here.
    if (auto digest = coreDigest(bundleFile); !digest || *digest != manifest.SHA256)
        return fail("独立核心压缩包校验失败，保留原运行环境");

    // 5. The link as it is now.
    std::optional<std::string> previous;
    {
        std::vector<char> buf(PATH_MAX + 1);
        ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        // readlink cuts long targets silently and adds no terminating zero, so a result that fills
        // the whole buffer may be incomplete and is refused below.
        if (n >= 0 && std::size_t(n) < buf.size()) {
            // Kept as the link's literal text, relative or dangling targets included, so that a
            // rollback can write the same link again.
            previous = std::string(buf.data(), std::size_t(n));
        } else if (n >= 0) {
            return fail(wrap(pathError("readlink", link, ENAMETOOLONG), "独立核心路径必须是插件管理的符号链接"));
        } else if (errno != ENOENT) {
            // An ordinary file or directory at this place gives EINVAL and is refused, not
            // overwritten. ENOENT leaves previous empty, which means a first installation.
            return fail(wrap(pathError("readlink", link, errno), "独立核心路径必须是插件管理的符号链接"));
        }
    }

    // 6. The linked core stays when it is this bundle's core, intact, and
    // still passes the check.
    if (previous) {
        auto target = resolved(link);
        auto run = resolved(runDirectory);
        // Both sides are resolved, so a run directory reached through a link still compares equal.
        // The added slash keeps "/run/core2/x" from matching "/run/core".
        if (target && run && target->starts_with(*run + "/") && baseName(*target) == "sing-box") {
            std::string digestDirectory = baseName(directoryOf(*target));
            if (digestDirectory.size() == 64 && digestDirectory == manifest.BinarySHA256) {
                auto digest = coreDigest(*target);
                // The link was not touched, so a failing callback needs no rollback here, and the
                // other digest directories stay. A core that fails the check falls through to
                // extraction.
                if (digest && *digest == digestDirectory && checkCore(*target, "", c, limits)) return callback();
            }
        }
    }

    // 7 to 9: the bundle's core, checked, then linked.
    auto extracted = extractPrivateCore(runDirectory, bundleFile, manifest);
    if (!extracted) return fail(extracted.error());
    // A failure leaves the link as it was; the unpacked file stays in the run directory. If
    // extraction found the linked core's own file intact, that file is checked a second time here,
    // now against the manifest's version.
    if (auto checked = checkCore(*extracted, manifest.Version, c, limits); !checked)
        return fail(wrap(checked.error(), "独立核心验证失败，保留原运行环境"));
    if (auto linked = replaceCoreLink(link, *extracted); !linked) return linked;

    // 10. The callback; on its failure the link goes back.
    auto result = callback();
    if (!result) {
        // With an earlier link its old text is written back; without one the new link is removed,
        // so the place is empty again.
        Status rollback = previous ? replaceCoreLink(link, *previous)
                                   : (::unlink(link.c_str()) == 0 ? Status{} : fail(pathError("remove", link, errno)));
        // When the rollback fails too, both errors are reported. Otherwise the caller gets the
        // callback's own error, although the link is back.
        if (!rollback) return fail(*join(std::vector<Error>{result.error(), rollback.error()}));
        return result;
    }
    // Must wait for the callback: until it succeeds, a rollback may still need the previous core's
    // directory.
    removeOtherCores(runDirectory, manifest.BinarySHA256);
    return {};
}

Status withPrivateCore(const coreCallback& callback) {
    auto unlock = system::lockFile("core");
    if (!unlock) return fail(unlock.error());
    // Gives the lock back on every return, thus after the configuration was read, the callback ran
    // and a rollback ended. An empty function is skipped.
    struct release {
        system::unlockFn& fn;
        ~release() {
            if (fn) fn();
        }
    } releaseOnExit{*unlock};
    auto c = config::readConfig(config::installedConfigPath);
    if (!c) return fail(c.error());
    return usePrivateCore(std::string(coreLink), std::string(coreRunDirectory), std::string(coreBundleFile),
                          std::string(coreManifestFile), callback, *c);
}

// Returns nothing for another argument count or an unknown word, so the caller can tell "not mine"
// from a command that ran. Handled words give 0 for success and 1 after an error line on standard
// error.
std::optional<int> coreCommand(std::span<const std::string> args) {
    if (args.size() != 1) return std::nullopt;
    auto failWith = [](const Error& e) {
        std::string line = e.text() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return 1;
    };
    if (args[0] == "prepare-core") {
        // The empty callback always succeeds, so this installs and checks the core and does
        // nothing further.
        if (auto done = withPrivateCore([] { return Status{}; }); !done) return failWith(done.error());
        return 0;
    }
    if (args[0] == "core-status") {
        std::string link(coreLink);
        // Without a resolvable link the version query runs on the link path itself.
        std::string path = resolved(link).value_or(link);
        auto version = coreVersion(path);
        if (!version) return failWith(version.error());
        std::string line = fmt::format("{{\"minimum\":{},\"path\":{},\"version\":{}}}\n",
                                       json::encodeString(corebundle::minimumVersion), json::encodeString(path),
                                       json::encodeString(*version));
        std::fwrite(line.data(), 1, line.size(), stdout);
        // The line may still sit in the stdio buffer, so a full disk or a closed pipe shows only
        // at the flush and becomes exit status 1.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    return std::nullopt;
}

}  // namespace ovelix::core
