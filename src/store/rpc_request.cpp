#include "store/rpc_request.h"

#include "system/whole_file.h"

namespace ovelix::store {

using json::makeTable;
using json::member;

Result<std::string> readLimited(int fd, std::size_t limit) {
    auto text = system::readAtMost(fd, limit);
    if (!text) return fail(wrap(text.error(), "read request"));
    return text;
}

Status decodeFirstObject(std::string_view text, std::string_view& object) {
    std::size_t pos = 0;
    auto raw = json::rawValue(text, pos, "unexpected EOF");
    if (!raw) return fail(raw.error());
    if (raw->empty() || raw->front() != '{') return fail(requestNotObject);
    object = *raw;
    return {};
}

const json::recordTable<saveRequest>& jsonTable(const saveRequest*) {
    static const auto t = makeTable<saveRequest>("store.saveRequest", {{
        member("config", &saveRequest::Config),
        member("revision", &saveRequest::Revision),
        member("section", &saveRequest::Section),
        member("apply", &saveRequest::Apply),
    }});
    return t;
}

const json::recordTable<dialRequest>& jsonTable(const dialRequest*) {
    static const auto t = makeTable<dialRequest>("store.dialRequest", {{
        member("source", &dialRequest::Source),
        member("node", &dialRequest::Node),
        member("action", &dialRequest::Action),
    }});
    return t;
}

const json::recordTable<resetRequest>& jsonTable(const resetRequest*) {
    static const auto t = makeTable<resetRequest>("store.resetRequest", {{
        member("revision", &resetRequest::Revision),
        member("confirm", &resetRequest::Confirm),
    }});
    return t;
}

const json::recordTable<managementRequest>& jsonTable(const managementRequest*) {
    static const auto t = makeTable<managementRequest>("store.managementRequest", {{
        member("section", &managementRequest::Section),
    }});
    return t;
}

const json::recordTable<importRequest>& jsonTable(const importRequest*) {
    static const auto t = makeTable<importRequest>("store.importRequest", {{
        member("text", &importRequest::Text),
    }});
    return t;
}

const json::recordTable<subscriptionRequest>& jsonTable(const subscriptionRequest*) {
    static const auto t = makeTable<subscriptionRequest>("store.subscriptionRequest", {{
        member("id", &subscriptionRequest::ID),
    }});
    return t;
}

const json::recordTable<logRequest>& jsonTable(const logRequest*) {
    static const auto t = makeTable<logRequest>("store.logRequest", {{
        member("scope", &logRequest::Scope),
    }});
    return t;
}

const json::recordTable<probeRequest>& jsonTable(const probeRequest*) {
    static const auto t = makeTable<probeRequest>("store.probeRequest", {{
        member("uri", &probeRequest::URI),
        member("kind", &probeRequest::Kind),
        member("id", &probeRequest::ID),
    }});
    return t;
}

}  // namespace ovelix::store
