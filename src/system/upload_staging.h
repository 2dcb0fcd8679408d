// The upload staging file: the bytes of an upload assembled on disk under a
// key the client chose, until a save or a list import takes them. Its path is
// the temporary directory, "/ovelix-upload-" and the key as received.
//
// The directory is shared (/tmp), so anyone may have put a link, a fifo or
// another file at that name before or between two steps. Every open here
// therefore refuses a symbolic link (O_NOFOLLOW), never blocks on a fifo
// (O_NONBLOCK), is close-on-exec, and what the file is and how long it is
// are read from the opened descriptor (fstat), never from the path
// beforehand; the reading goes through the same descriptor and stops at its
// limit.
//
// Module system (floor 1, beside base): the operating-system helpers every
// module shares. Includes only base and system.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace ovelix::system {

inline constexpr std::string_view uploadStagingPrefix = "ovelix-upload-";

// An upload key as clients choose it: exactly 64 hexadecimal digits, in
// either case (the file name carries the key as received).
bool validUploadKey(std::string_view key);

// temporaryDirectory() + "/" + "ovelix-upload-" + key; the key is not checked.
std::string uploadStagingPath(std::string_view key);

// An opened staging file and what fstat of its descriptor said.
struct uploadStaging {
    fdGuard fd;
    std::string path;
    bool regular = false;    // S_ISREG
    std::uint64_t size = 0;  // st_size when regular
    uid_t owner = 0;         // st_uid
};

// Whether the opened file is a regular file of this process's effective
// user: in a shared directory another user's file at the name is not ours to
// take or append to, whatever it holds.
bool ownUploadStaging(const uploadStaging& file);

// For taking the file: opened O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC, then
// checked on the descriptor. A missing file or a symbolic link fails with
// the open's error (Go's *PathError text, its errno as kind); anything but a
// regular file with EINVAL, another user's file with EPERM, a regular file
// longer than `limit` with EFBIG. Nothing is removed: the caller decides
// what follows.
Result<uploadStaging> openUploadStaging(std::string_view key, std::size_t limit);

// The bytes of a file opened by openUploadStaging, read through its
// descriptor, at most `limit`: a file that grew past it meanwhile fails with
// EFBIG after limit + 1 bytes were read; a read error as Go's *PathError.
Result<std::string> readUploadStaging(const uploadStaging& file, std::size_t limit);

// For an upload's first chunk: created O_WRONLY|O_APPEND|O_CREAT|O_EXCL|
// O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC with mode 0600, so an existing file, link
// or fifo of that name fails with the open's error ("open PATH: file
// exists"). `regular` and `size` as fstat of the new descriptor says.
Result<uploadStaging> createUploadStaging(std::string_view key);

// For a later chunk: opened O_WRONLY|O_APPEND|O_NOFOLLOW|O_NONBLOCK|
// O_CLOEXEC, never created; a missing file or a link fails with the open's
// error. The caller checks `regular` and `size` before it writes.
Result<uploadStaging> appendUploadStaging(std::string_view key);

// Removes the file at the staging path (a link there is removed, never its
// target); one already gone is no error.
Status removeUploadStaging(const uploadStaging& file);

// Uploads nobody finished or took stay in a directory that lives in RAM on a
// router: this removes the staging files of this process's effective user
// that were last written more than `age` ago. Only regular files are
// considered, examined without following links; other users' files, links
// and anything that cannot be examined stay. Never fails: what cannot be
// read or removed is left for the next sweep.
void removeStaleUploadStaging(std::chrono::seconds age);

}  // namespace ovelix::system
