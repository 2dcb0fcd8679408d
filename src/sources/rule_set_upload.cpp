#include "sources/rule_set_upload.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/base64.h"
#include "base/json_record.h"
#include "base/unicode.h"
#include "config/destination_sets.h"
#include "core/core_commands.h"
#include "system/upload_staging.h"
#include "system/whole_file.h"

namespace ovelix::sources {

namespace {

constexpr std::string_view invalidUploadParameters = "上传参数无效";
constexpr std::string_view invalidUploadChunk = "上传分块无效";
constexpr std::string_view uploadOffsetMismatch = "上传偏移不匹配";
constexpr std::string_view invalidUploadKey = "规则集上传标识无效";
constexpr std::string_view uploadUnavailable = "规则集上传内容不可用，请重新选择文件";

struct uploadRequest {
    std::string Key;
    std::string Data;
    std::int64_t Offset = 0;
};

const json::recordTable<uploadRequest>& jsonTable(const uploadRequest*) {
    static const auto t = json::makeTable<uploadRequest>("sources.uploadRequest", {{
        json::member("key", &uploadRequest::Key),
        json::member("data", &uploadRequest::Data),
        json::member("offset", &uploadRequest::Offset, false, "int64"),
    }});
    return t;
}

// Appends all of `data` at the end of the open file; on a failure the file is
// cut back to `size`, the length it had before, so the chunk can be sent
// again.
Status appendChunk(const system::uploadStaging& file, std::string_view data, std::uint64_t size) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(file.fd.fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Error e = pathError("write", file.path, n < 0 ? errno : EIO);
            (void)!::ftruncate(file.fd.fd, off_t(size));
            return fail(e);
        }
        done += std::size_t(n);
    }
    return {};
}

// The staged upload of a set: its bytes, the file removed.
Result<std::string> takeUpload(std::string_view key) {
    auto file = system::openUploadStaging(key, maxUploadBytes);
    if (!file) return fail(std::string(uploadUnavailable));
    auto bytes = system::readUploadStaging(*file, maxUploadBytes);
    if (!bytes) return fail(bytes.error());
    (void)system::removeUploadStaging(*file);
    return bytes;
}

Status convertBinarySet(config::destinationSet& set) {
    auto binary = base64::decode(set.Content, base64::alphabet::standard, base64::padding::required);
    if (!binary || binary->size() > maxBinarySetBytes) return fail(errorf("规则集 {} 的SRS内容无效", set.Name));
    auto source = core::convertBinaryRuleSet(core::coreLink, *binary, config::maxSetContentBytes);
    if (!source) return fail(wrapf(source.error(), "规则集 {} SRS解码失败", set.Name));
    set.Content = unicode::replaceInvalidUTF8(*source);
    set.Format = "json";
    return {};
}

}  // namespace

Result<json::Value> uploadFileChunk(int input) {
    auto text = system::readAtMost(input, uploadRequestLimit);
    if (!text) return fail(pathError("read", "/dev/stdin", text.error().code()));
    return uploadChunk(*text);
}

Result<uploadPiece> parseUploadChunk(std::string_view request) {
    // The first JSON value counts, as a stream decoder reads it.
    uploadRequest r;
    if (auto decoded = json::decodeFirst(request, r); !decoded) return fail(decoded.error());

    if (!system::validUploadKey(r.Key) || r.Offset < 0) return fail(std::string(invalidUploadParameters));
    auto data = base64::decode(r.Data, base64::alphabet::standard, base64::padding::required);
    // The sum is never formed: an offset near the top of int64 cannot wrap.
    if (!data || data->size() > maxUploadChunkBytes ||
        std::uint64_t(r.Offset) > maxUploadBytes - std::uint64_t(data->size()))
        return fail(std::string(invalidUploadChunk));
    return uploadPiece{std::move(r.Key), std::uint64_t(r.Offset), std::move(*data)};
}

Result<json::Value> uploadChunk(std::string_view request) {
    auto piece = parseUploadChunk(request);
    if (!piece) return fail(piece.error());
    const std::uint64_t offset = piece->offset;
    Result<system::uploadStaging> file;
    if (offset == 0) {
        // A new upload: what nobody finished or took within the hour goes.
        system::removeStaleUploadStaging(uploadStagingLifetime);
        file = system::createUploadStaging(piece->key);
    } else {
        file = system::appendUploadStaging(piece->key);
    }
    if (!file) return fail(file.error());
    // Only this user's regular file continues an upload: a fifo, a device or
    // a file another user put at the name is not ours to write into.
    if (!system::ownUploadStaging(*file) || file->size != offset) return fail(std::string(uploadOffsetMismatch));
    if (auto written = appendChunk(*file, piece->data, offset); !written) {
        // A first chunk that failed leaves no file, so that it can be sent again.
        if (offset == 0) (void)system::removeUploadStaging(*file);
        return fail(written.error());
    }
    if (::close(file->fd.release()) != 0) return fail(pathError("close", file->path, errno));
    return json::Value(json::Object{{"ok", true}});
}

Status normalizeDestinationSets(config::config& c) {
    struct sweepOnExit {
        ~sweepOnExit() { system::removeStaleUploadStaging(uploadStagingLifetime); }
    } sweep;
    for (config::destinationSet& set : c.RuleSets) {
        if (!set.ContentUpload.empty()) {
            if (!system::validUploadKey(set.ContentUpload)) return fail(std::string(invalidUploadKey));
            auto bytes = takeUpload(set.ContentUpload);
            if (!bytes) return fail(bytes.error());
            set.Content = set.Format == "srs" ? std::move(*bytes) : unicode::replaceInvalidUTF8(*bytes);
            set.ContentUpload.clear();
        }
        if (set.Format == "srs")
            if (auto converted = convertBinarySet(set); !converted) return converted;
    }
    return {};
}

}  // namespace ovelix::sources
