#include "cli/cli.h"

#include <cerrno>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "base/error.h"
#include "base/quote.h"
#include "config/config.h"
#include "config/init.h"
#include "config/save_hooks.h"
#include "controller/controller.h"
#include "core/private_core.h"
#include "guard/guard.h"
#include "guard/passwall.h"
#include "render/nft_rules.h"
#include "sources/node_import.h"
#include "sources/rule_set_refresh.h"
#include "sources/rule_set_upload.h"
#include "sources/subscription_scheduler.h"
#include "sources/subscriptions.h"
#include "store/commit_section.h"
#include "store/probe.h"
#include "store/rpc.h"
#include "store/save_config.h"
#include "upgrade/activation.h"
#include "upgrade/replace_controller.h"
#include "upgrade/runtime_command.h"
#include "wireless/view.h"

namespace ovelix::cli {

namespace {

using arguments = std::span<const std::string>;

constexpr std::string_view usageLine = "usage: ovelix validate|render|check|run CONFIG.json\n";

void print(std::FILE* to, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fflush(to);
}

int failWith(const Error& e) {
    print(stderr, e.text() + "\n");
    return 1;
}

int usage() {
    print(stderr, usageLine);
    return 2;
}

// Commands that may take the whole run before anything else is looked at
// (the core and runtime sub-commands). Each returns the exit status when it
// handled the arguments, nothing when it declines.
using offer = std::optional<int> (*)(arguments);
const offer offers[] = {
    core::coreCommand,
    upgrade::runtimeCommand,
};

int statusOf(const Status& done) { return done ? 0 : failWith(done.error()); }

int removePasswallProtectionCommand() { return statusOf(guard::protectPasswall(false)); }

int activateUpgradeCommand() { return statusOf(upgrade::activateUpgrade()); }

int subscriptionsCommand() { return sources::runSubscriptionScheduler(); }

int apiCommand() { return api::apiMain(); }

int versionCommand() {
    print(stdout, std::string(config::ovelixVersion) + "\n");
    return 0;
}

// Words that are the whole command line.
struct singleWord {
    std::string_view word;
    int (*run)();
};
const singleWord singleWords[] = {
    {"remove-passwall-protection", removePasswallProtectionCommand},
    {"subscriptions", subscriptionsCommand},
    {"api", apiCommand},
    {"version", versionCommand},
    {"activate-upgrade", activateUpgradeCommand},
};

// Words followed by one argument that are taken before a configuration is
// read: the guard words read it themselves, under the configuration lock.
struct pathWord {
    std::string_view word;
    int (*run)(std::string_view word, const std::string& argument);
};
int guardWord(std::string_view word, const std::string& path) { return statusOf(guard::guardCommand(word, path)); }

const pathWord pathWords[] = {
    {"guard", guardWord},
    {"guard-render", guardWord},
    {"guard-firewall", guardWord},
    {"guard-fallback", guardWord},
};

int validateCommand(const std::string&, const config::config&) {
    // Validation happened while reading; a configuration taken from its
    // snapshot is valid too.
    print(stdout, "configuration valid\n");
    return 0;
}

// The runtime table exactly as rendered. A short or failed write is a
// failure: a truncated script must not look like a complete one.
int renderCommand(const std::string&, const config::config& c) {
    const std::string text = render::nftRules(c);
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        return failWith(pathError("write", "/dev/stdout", errno != 0 ? errno : EIO));
    return 0;
}

// The controller; the path goes on unaltered (only the installed path
// serves the sockets and stages PPP exits).
int runCommand(const std::string& path, const config::config& c) { return statusOf(controller::run(false, path, c)); }

int checkCommand(const std::string& path, const config::config& c) {
    if (auto done = controller::run(true, path, c); !done) return failWith(done.error());
    print(stdout, std::string(controller::checksPassed) + "\n");
    return 0;
}

// Words followed by a configuration path: the configuration is read first.
struct configWord {
    std::string_view word;
    int (*run)(const std::string& path, const config::config& c);
};
const configWord configWords[] = {
    {"run", runCommand},
    {"check", checkCommand},
    {"render", renderCommand},
    {"validate", validateCommand},
};

// A reply the proxy sources built as a generic object, member by member.
Result<store::rpcReply> objectReply(Result<json::Value> built) {
    if (!built) return fail(built.error());
    store::rpcReply reply;
    for (auto& [key, value] : built->asObject()) reply.insert_or_assign(key, std::move(value));
    return reply;
}

// The router RPC methods whose work lives in other modules, one slot each
// (store/rpc_hooks.h); an empty slot answers "not implemented".
store::rpcHooks routerRPCHooks() {
    store::rpcHooks hooks;
    hooks.probeRPC = store::probeRPC;
    hooks.wirelessManagement = [](store::rpcContext& call) -> Result<store::rpcReply> {
        auto view = wireless::wirelessManagement(call.revision, call.configuration);
        if (!view) return fail(view.error());
        return store::recordReply(*view);
    };
    hooks.importNodes = [](std::string_view text, store::rpcContext& call) {
        return objectReply(sources::importNodes(text, call.configuration));
    };
    hooks.uploadFileChunk = [](int input) { return objectReply(sources::uploadFileChunk(input)); };
    hooks.refreshDestinationRPC = [](store::rpcContext& call) {
        return objectReply(sources::refreshDestinationRPC(call.configuration, call.input));
    };
    hooks.refreshSubscriptions = [](std::string_view id, store::rpcContext& call) {
        return objectReply(sources::refreshSubscriptions(id, call.configuration));
    };
    return hooks;
}

int dispatch(arguments args) {
    for (auto o : offers) {
        if (!o) continue;
        if (auto status = o(args)) return *status;
    }
    if (args.size() == 1) {
        for (const auto& w : singleWords)
            if (args[0] == w.word) return w.run();
    }
    // "rpc" and everything after it goes to the router RPC.
    if (!args.empty() && args[0] == "rpc") return store::rpcMain(args.subspan(1));
    if (args.size() == 2) {
        for (const auto& w : pathWords)
            if (w.run && args[0] == w.word) return w.run(args[0], args[1]);
        // The configuration is read before the word is looked at: an unknown
        // word with an unreadable file reports the file.
        auto c = config::readConfig(args[1]);
        if (!c) return failWith(c.error());
        for (const auto& w : configWords) {
            if (args[0] != w.word) continue;
            // A configuration taken from the valid copy still serves, but the
            // broken main file must not pass as plainly valid.
            if (!c->recovery.empty() && (w.word == "validate" || w.word == "render" || w.word == "check"))
                print(stderr, c->recovery + "\n");
            return w.run(args[1], *c);
        }
        return failWith(errorf("unknown command {}", quote(args[0])));
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    config::init();
    // The controller resumes and serves upgrades through the upgrade module.
    controller::setUpgradeHooks({.resumeRuntime = upgrade::resumeRuntime, .serveUpgrade = upgrade::serveUpgrade});
    // The proxy sources and wireless management save through the store.
    config::setSaveHooks({.commitSection = store::commitSection, .saveConfig = store::saveConfig});
    // Every section commit takes staged rule-set uploads and converts binary sets.
    store::setCommitHooks({.normalizeDestinationSets = sources::normalizeDestinationSets});
    store::setRpcHooks(routerRPCHooks());
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
        print(stderr, "ovelix: no argument vector\n");
        return 1;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    return dispatch(args);
}

}  // namespace ovelix::cli
