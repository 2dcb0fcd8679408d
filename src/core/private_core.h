// The private proxy core: the shipped core bundle is verified against its
// manifest, decompressed into the core run directory under the digest of the
// executable, checked (version, the current configuration, the reload probe)
// and only then linked at /usr/lib/ovelix/sing-box with an atomic switch.
// A core process that already runs keeps the file it was started from.
//
// Module core (floor 4). Includes base, system, config, render, corebundle
// and runtime only.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/records.h"
#include "corebundle/manifest.h"
#include "core/reload_probe.h"

namespace ovelix::core {

// The fixed places of the private core.
inline constexpr std::string_view coreRunDirectory = "/var/run/ovelix-core";
inline constexpr std::string_view coreBundleFile = "/usr/share/ovelix/core/sing-box.gz";
inline constexpr std::string_view coreManifestFile = "/usr/share/ovelix/core/manifest.json";

// Runs while the core lock is held, after the link points at a checked core.
using coreCallback = std::function<Status()>;

// Lower-case hexadecimal SHA-256 of the file's content.
Result<std::string> coreDigest(const std::string& path);

// The version the core reports: `version` must print "sing-box version V"
// with V a supported stable version.
Result<std::string> coreVersion(std::string_view core);

// The whole check of one core executable: its version (compared with the
// expected one unless that is empty), the configuration's proxy-core check
// and the reload probe.
Status checkCore(std::string_view core, std::string_view expectedVersion, const config::config& c,
                 const reloadProbeLimits& limits = {});

// Decompresses the bundle into runDirectory/<binary_sha256>/sing-box
// (directories 0700, executable 0755) after the space and memory checks, or
// returns an intact one that is already there.
Result<std::string> extractPrivateCore(const std::string& runDirectory, const std::string& bundleFile,
                                       const corebundle::Manifest& manifest);

// Points the symbolic link at the target in one rename.
Status replaceCoreLink(const std::string& link, const std::string& target);

// Verification, extraction, check, link switch, callback and rollback. The
// linked core is kept (nothing extracted) only when it is an intact private
// core of the run directory whose digest is the manifest's binary_sha256 and
// which passes the check. After a switch whose callback succeeded, the other
// digest directories of the run directory are removed.
Status usePrivateCore(const std::string& link, const std::string& runDirectory, const std::string& bundleFile,
                      const std::string& manifestFile, const coreCallback& callback, const config::config& c,
                      const reloadProbeLimits& limits = {});

// usePrivateCore with the fixed paths under the "core" lock, for the
// configuration /etc/ovelix.json (or its checksummed copy).
Status withPrivateCore(const coreCallback& callback);

// The command words "prepare-core" and "core-status" (exactly one argument);
// the exit status when handled, nothing otherwise.
std::optional<int> coreCommand(std::span<const std::string> args);

}  // namespace ovelix::core
