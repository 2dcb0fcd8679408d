#include "store/text_transfer.h"

#include <cerrno>

#include "base/json.h"
#include "config/config.h"
#include "store/commit_section.h"
#include "store/rpc_request.h"
#include "system/upload_staging.h"
#include "texttransfer/list_transfer.h"

namespace ovelix::store {

namespace {

constexpr const char* invalidAction = "无效的文件操作";
constexpr const char* unavailableUpload = "上传文件不可用";

Result<rpcReply> exportList(std::string_view list, const rpcContext& context) {
    auto exported = texttransfer::exportTextRows(list, context.configuration);
    if (!exported) return fail(exported.error());
    rpcReply reply;
    reply.emplace("text", std::move(exported->text));
    reply.emplace("count", double(exported->count));
    reply.emplace("revision", context.revision);
    return reply;
}

Result<rpcReply> importUpload(const transferFileRequest& request, const rpcContext& context) {
    if (request.Revision != context.revision) return fail("配置已变化，请重试导入");
    if (!system::validUploadKey(request.Key)) return fail("文件上传标识无效");
    auto file = system::openUploadStaging(request.Key, transferFileLimit);
    if (!file) return fail(unavailableUpload);
    // Past its checks the file is consumed, whatever follows.
    struct removing {
        const system::uploadStaging& file;
        ~removing() { (void)system::removeUploadStaging(file); }
    } consumed{*file};
    auto text = system::readUploadStaging(*file, transferFileLimit);
    if (!text) {
        if (text.error().hasErrno(EFBIG)) return fail(unavailableUpload);
        return fail(text.error());
    }
    auto reply = commitTextRows(request.Section, *text, context.configuration);
    if (!reply) return fail(reply.error());
    return recordReply(*reply);
}

}  // namespace

const json::recordTable<textImportReply>& jsonTable(const textImportReply*) {
    static const auto t = json::makeTable<textImportReply>("store.textImportReply", {{
        json::member("count", &textImportReply::count),
        json::member("ok", &textImportReply::ok),
        json::member("revision", &textImportReply::revision),
    }});
    return t;
}

const json::recordTable<transferFileRequest>& jsonTable(const transferFileRequest*) {
    static const auto t = json::makeTable<transferFileRequest>("store.transferFileRequest", {{
        json::member("ubus_rpc_session", &transferFileRequest::Session),
        json::member("section", &transferFileRequest::Section),
        json::member("action", &transferFileRequest::Action),
        json::member("key", &transferFileRequest::Key),
        json::member("revision", &transferFileRequest::Revision),
    }});
    return t;
}

Status decodeTransferRequest(std::string_view text, transferFileRequest& out) {
    std::size_t pos = 0;
    auto raw = json::rawValue(text, pos, "unexpected EOF");
    if (!raw) return fail(raw.error());
    if (*raw == "null") return fail(invalidAction);
    return json::decodeChecked(*raw, out, json::decodeOptions{.refuseUnknownKeys = true});
}

Result<textImportReply> commitTextRows(std::string_view list, std::string_view text, const config::config& current) {
    auto imported = texttransfer::importTextRows(list, text, current);
    if (!imported) return fail(imported.error());
    if (imported->count > 0)
        if (auto saved = commitSection(imported->next, list, current); !saved) return fail(saved.error());
    return textImportReply{std::int64_t(imported->count), true, config::configRevision(imported->next)};
}

Result<rpcReply> transferFileRPC(rpcContext& context) {
    auto request = readLimited(context.input, transferRequestLimit);
    if (!request) return fail(request.error());
    transferFileRequest r;
    if (auto ok = decodeTransferRequest(*request, r); !ok) return fail(ok.error());
    if (r.Action == "export") return exportList(r.Section, context);
    if (r.Action == "import") return importUpload(r, context);
    return fail(invalidAction);
}

}  // namespace ovelix::store
