// Rule-set files that arrive by upload: the router RPC's upload_file
// assembles a file chunk by chunk in the upload staging file of a key the
// web interface chose, and every save of rule sets takes the staged files its
// sets name as their contents and converts binary sets into the proxy core's
// source JSON.
//
// The staging file sits in a shared directory and is written by root, so
// every open refuses a link and looks at what it opened (system/
// upload_staging.h): a planted link, a fifo or another user's file is never
// appended to or taken.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "config/records.h"

namespace ovelix::sources {

inline constexpr std::size_t uploadRequestLimit = 32768;     // bytes of one upload_file request
inline constexpr std::size_t maxUploadChunkBytes = 16384;    // decoded bytes of one chunk
inline constexpr std::uint64_t maxUploadBytes = 6291456;     // one staging file
inline constexpr std::size_t maxBinarySetBytes = 4194304;    // a binary rule set, decoded
inline constexpr std::chrono::seconds uploadStagingLifetime{3600};

// One chunk of an upload as its request gives it, checked: the key, where
// the chunk goes and its decoded bytes.
struct uploadPiece {
    std::string key;
    std::uint64_t offset = 0;
    std::string data;
};

// The first JSON value of an upload_file request (its decoding error as it
// is), then "上传参数无效" for a key that is not 64 hexadecimal digits or a
// negative offset, "上传分块无效" for data that is not padded standard base64
// of at most 16384 bytes or a chunk that would end past 6291456 bytes.
Result<uploadPiece> parseUploadChunk(std::string_view request);

// upload_file: one request read from descriptor `input` (at most 32768
// bytes), its chunk appended to the staging file; the reply {"ok": true}.
// A chunk that fails leaves the file as it was before it.
Result<json::Value> uploadFileChunk(int input);

// The same for a request already read.
Result<json::Value> uploadChunk(std::string_view request);

// Before a configuration with rule sets is validated and saved: each set
// that names an upload takes the staged file's bytes as its content (the
// file is removed), and each set of format "srs" is converted by the proxy
// core into source JSON (format "json"). Contents of text and source sets
// taken in here are made valid UTF-8 (each invalid byte U+FFFD), the form the
// configuration file holds. The first failure is returned; staging files of
// this user older than an hour are removed whatever happened.
Status normalizeDestinationSets(config::config& c);

}  // namespace ovelix::sources
