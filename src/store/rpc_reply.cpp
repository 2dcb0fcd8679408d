#include "store/rpc_reply.h"

#include <unistd.h>

#include <cerrno>

namespace ovelix::store {

void appendReply(std::string& out, const rpcReply& r) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : r) {
        if (!first) out += ',';
        first = false;
        json::appendEncodedString(out, key);
        out += ':';
        if (const auto* generic = std::get_if<json::Value>(&value.v)) json::appendEncoded(out, *generic);
        else out += std::get<encodedJSON>(value.v).bytes;
    }
    out += '}';
}

std::string encodeReply(const rpcReply& r) {
    std::string out;
    appendReply(out, r);
    return out;
}

encodedJSON nestedReply(const rpcReply& r) { return {encodeReply(r)}; }

rpcReply errorReply(std::string_view text) { return {{"error", std::string(text)}}; }

Result<rpcReply> objectReply(Result<json::Value> built) {
    if (!built) return fail(built.error());
    rpcReply reply;
    if (!built->isObject()) return reply;
    for (auto& [key, value] : built->asObject()) reply.insert_or_assign(key, std::move(value));
    return reply;
}

std::string replyLine(const Result<rpcReply>& r) {
    std::string out = encodeReply(r ? *r : errorReply(r.error().text()));
    out += '\n';
    return out;
}

Status writeStandardOutput(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(pathError("write", "/dev/stdout", errno));
        if (n == 0) return fail(pathError("write", "/dev/stdout", EIO));
        done += std::size_t(n);
    }
    return {};
}

}  // namespace ovelix::store
