// Router RPC requests from standard input: the first JSON value, an object
// only, decoded into the method's record (transfer_file's refusing unknown
// members); and the log view's choice of
// lines from logread's output.
#include "base/json_record.h"
#include "fuzz.h"
#include "store/logs.h"
#include "store/rpc_reply.h"
#include "store/rpc_request.h"
#include "store/text_transfer.h"

using namespace ovelix;

OVELIX_FUZZ_TARGET(input) {
    store::saveRequest save;
    bool decoded = bool(store::decodeRequest(input, save));
    std::string_view object;
    bool isObject = bool(store::decodeFirstObject(input, object));
    fuzz::require(!decoded || isObject, "a decoded request was an object");
    if (isObject) fuzz::require(object.front() == '{' && object.back() == '}', "the object is whole");
    store::dialRequest dial;
    (void)store::decodeRequest(input, dial);
    store::transferFileRequest transfer;
    if (store::decodeTransferRequest(input, transfer)) {
        // What it decoded reads back as itself, under the same refusals.
        store::transferFileRequest again;
        fuzz::require(bool(store::decodeTransferRequest(json::marshal(transfer), again)), "the request reads back");
        fuzz::require(json::marshal(again) == json::marshal(transfer), "the request reads back the same");
    }
    store::probeRequest probe;
    (void)store::decodeRequest(input, probe);
    store::logRequest log;
    if (store::decodeRequest(input, log)) {
        // The same text as the log the scope filters, for the line splitter.
        auto lines = store::scopedLogLines(input, store::logScopeWords(log.Scope) ? log.Scope : "all");
        fuzz::require(lines.size() <= store::logReplyLines, "at most 300 lines");
        for (const auto& l : lines) fuzz::require(!l.empty() && l.find('\n') == std::string::npos, "one line each");
    }
    // What a reply writes of any text is one line.
    auto line = store::replyLine(store::errorReply(input));
    fuzz::require(line.find('\n') == line.size() - 1, "a reply is one line");
}
