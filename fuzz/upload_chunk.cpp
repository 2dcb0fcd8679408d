// An upload_file request. Whatever it gives is an error or a chunk of at most
// 16384 bytes under a key of 64 hexadecimal digits that ends within the
// staging file's 6291456 bytes, and a chunk that passes comes out of the
// request again the same.
#include <fmt/format.h>

#include "base/base64.h"
#include "fuzz.h"
#include "sources/rule_set_upload.h"
#include "system/upload_staging.h"

using namespace ovelix;

OVELIX_FUZZ_TARGET(input) {
    auto piece = sources::parseUploadChunk(input);
    if (!piece) {
        fuzz::require(!piece.error().text().empty(), "a refusal has a text");
        return;
    }
    fuzz::require(system::validUploadKey(piece->key), "a key of 64 hexadecimal digits");
    fuzz::require(piece->data.size() <= sources::maxUploadChunkBytes, "the chunk limit");
    fuzz::require(piece->offset + piece->data.size() <= sources::maxUploadBytes, "the file limit");
    auto again = sources::parseUploadChunk(fmt::format(R"({{"key":"{}","offset":{},"data":"{}"}})", piece->key,
                                                       piece->offset, base64::encode(piece->data)));
    fuzz::require(again && again->key == piece->key && again->offset == piece->offset && again->data == piece->data,
                  "the same chunk again");
}
