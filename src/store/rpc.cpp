#include "store/rpc.h"

#include <signal.h>

#include <thread>
#include <utility>

#include "config/config.h"
#include "config/derived.h"
#include "ppp/ppp_staging.h"
#include "store/logs.h"
#include "store/clients.h"
#include "store/rpc_request.h"
#include "store/text_transfer.h"
#include "system/own_session.h"

namespace ovelix::store {

namespace {

rpcHooks& hookSlots() {
    static rpcHooks hooks;
    return hooks;
}

using methodFn = Result<rpcReply> (*)(rpcContext&, const rpcHooks&);

Result<rpcReply> getMethod(rpcContext& c, const rpcHooks&) { return statusView(c); }
Result<rpcReply> editorMethod(rpcContext& c, const rpcHooks&) { return editorView(c); }
Result<rpcReply> saveCall(rpcContext& c, const rpcHooks&) { return saveMethod(c); }
Result<rpcReply> dialCall(rpcContext& c, const rpcHooks&) { return dialMethod(c); }
Result<rpcReply> resetCall(rpcContext& c, const rpcHooks&) { return resetMethod(c); }
Result<rpcReply> managementCall(rpcContext& c, const rpcHooks& h) { return managementView(c, h); }
Result<rpcReply> connectionsCall(rpcContext& c, const rpcHooks&) { return connectionList(c.configuration); }

Result<rpcReply> probeCall(std::string_view method, rpcContext& c, const rpcHooks& h) {
    if (!h.probeRPC) return fail(notImplemented);
    return h.probeRPC(method, c);
}
Result<rpcReply> probeMethod(rpcContext& c, const rpcHooks& h) { return probeCall("probe", c, h); }
Result<rpcReply> inspectMethod(rpcContext& c, const rpcHooks& h) { return probeCall("inspect_uri", c, h); }

Result<rpcReply> importCall(rpcContext& c, const rpcHooks& h) {
    importRequest r;
    if (auto ok = readRequest(c.input, importRequestLimit, r, "invalid import request"); !ok) return fail(ok.error());
    if (!h.importNodes) return fail(notImplemented);
    return h.importNodes(r.Text, c);
}

Result<rpcReply> subscriptionCall(rpcContext& c, const rpcHooks& h) {
    subscriptionRequest r;
    if (auto ok = readRequest(c.input, smallRequestLimit, r, "invalid subscription request"); !ok)
        return fail(ok.error());
    if (!h.refreshSubscriptions) return fail(notImplemented);
    return h.refreshSubscriptions(r.ID, c);
}

Result<rpcReply> rulesCall(rpcContext& c, const rpcHooks& h) {
    if (!h.refreshDestinationRPC) return fail(notImplemented);
    return h.refreshDestinationRPC(c);
}

Result<rpcReply> transferCall(rpcContext& c, const rpcHooks&) { return transferFileRPC(c); }

struct methodRow {
    std::string_view name;
    std::vector<std::string_view> arguments;  // as listed
    methodFn run;                              // nullptr: handled before the lock
    bool fallback = false;                     // goes on with the fallback configuration
    bool syncsPPPAuth = false;                 // L2TP credentials refreshed from UCI
};

const std::vector<methodRow>& methods() {
    static const std::vector<methodRow> rows{
        {"connections", {}, connectionsCall},
        {"dial", {"action", "node", "source"}, dialCall, false, true},
        {"editor", {}, editorMethod, true, true},
        {"get", {}, getMethod, true, true},
        {"import_nodes", {"text"}, importCall, false, true},
        {"inspect_uri", {"uri"}, inspectMethod},
        {"logs", {"scope"}, nullptr},
        {"management", {"section"}, managementCall, true, true},
        {"probe", {"id", "kind"}, probeMethod, false, true},
        {"refresh_rules", {"id"}, rulesCall},
        {"refresh_subscription", {"id"}, subscriptionCall},
        {"reset", {"confirm", "revision"}, resetCall, true},
        {"save", {"apply", "config", "revision", "section"}, saveCall, true, true},
        {"transfer_file", {"action", "key", "revision", "section"}, transferCall, false, true},
        {"upload_file", {"data", "key", "offset"}, nullptr},
    };
    return rows;
}

const methodRow* findMethod(std::string_view name) {
    for (const auto& m : methods())
        if (m.name == name) return &m;
    return nullptr;
}

}  // namespace

void setRpcHooks(rpcHooks hooks) { hookSlots() = std::move(hooks); }
const rpcHooks& currentRpcHooks() { return hookSlots(); }

rpcReply methodTable() {
    rpcReply table;
    for (const auto& m : methods()) {
        json::Object args;
        for (auto a : m.arguments) args.emplace(std::string(a), "");
        table.emplace(std::string(m.name), std::move(args));
    }
    return table;
}

bool takesConfigurationLock(std::string_view method) {
    const methodRow* m = findMethod(method);
    return !m || m->run;
}

config::config fallbackConfiguration() {
    config::config c;
    c.recovery = fallbackRecovery;
    c.LAN = "br-lan";
    c.LANZone = "lan";
    c.Disabled = true;
    return c;
}

Result<system::unlockFn> waitForConfigLock(const lockWait& wait) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto release = system::lockFile("config");
        if (release) return release;
        if (release.error().text() != "ovelix config is busy" ||
            std::chrono::steady_clock::now() - start >= wait.limit)
            return release;
        std::this_thread::sleep_for(wait.interval);
    }
}

Result<rpcReply> dispatchMethod(std::string_view method, rpcContext& context, const rpcHooks& hooks) {
    const methodRow* m = findMethod(method);
    if (!m || !m->run) return fail(unknownMethod);
    return m->run(context, hooks);
}

Result<rpcReply> rpcCall(std::string_view method) {
    const rpcHooks& hooks = currentRpcHooks();
    if (method == "upload_file") {
        if (!hooks.uploadFileChunk) return fail(notImplemented);
        return hooks.uploadFileChunk(0);
    }
    if (method == "logs") {
        auto request = readLimited(0, smallRequestLimit);
        if (!request) return fail("invalid log request");
        return readRuntimeLogs(*request);
    }

    auto unlock = waitForConfigLock();
    if (!unlock) return fail(unlock.error());
    const system::heldLock held{std::move(*unlock)};

    const methodRow* m = findMethod(method);
    rpcContext context;
    if (auto read = config::readConfig(config::installedConfigPath)) {
        context.configuration = std::move(*read);
        context.configurationRead = true;
    } else if (m && m->fallback) {
        context.configuration = fallbackConfiguration();
    } else {
        return fail(read.error());
    }
    if (context.configurationRead && m && m->syncsPPPAuth)
        if (auto ok = ppp::syncPPPAuth(context.configuration); !ok) return fail(ok.error());
    if (auto ok = config::assignL2TPPorts(context.configuration); !ok) return fail(ok.error());
    context.revision = config::configRevision(context.configuration);
    return dispatchMethod(method, context, hooks);
}

int rpcMain(std::span<const std::string> args) {
    // A reader that has gone away makes the final write fail, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    std::string line;
    if (args.size() == 1 && args[0] == "list") {
        line = encodeReply(methodTable()) + "\n";
    } else if (args.size() == 2 && args[0] == "call") {
        const std::string& method = args[1];
        if (!takesConfigurationLock(method)) {
            line = replyLine(rpcCall(method));
        } else {
            auto answer = system::runInOwnSession([&method] { return replyLine(rpcCall(method)); });
            line = answer ? std::move(*answer) : replyLine(fail(answer.error()));
        }
    } else {
        line = replyLine(fail("invalid rpcd invocation"));
    }
    (void)writeStandardOutput(line);
    return 0;
}

}  // namespace ovelix::store
