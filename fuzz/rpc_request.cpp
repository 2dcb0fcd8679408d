// Router RPC requests from standard input: the first JSON value, an object
// only, decoded into the method's record; and the log view's choice of
// lines from logread's output.
#include "fuzz.h"
#include "store/logs.h"
#include "store/rpc_reply.h"
#include "store/rpc_request.h"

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
