#include "ppp/resolve_ppp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/netaddr.h"
#include "base/quote.h"

namespace ovelix::ppp {

namespace {

// One lookup, shared between the caller and the thread that runs it: the
// system resolver has no time limit of its own, so a caller that gives up
// leaves the thread to finish and free the state alone.
struct lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<std::string> address;
};

void runLookup(const std::shared_ptr<lookup>& state, const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    std::optional<std::string> address;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0) {
        for (addrinfo* a = found; a; a = a->ai_next) {
            if (a->ai_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN];
            auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
                address = text;
                break;
            }
        }
        ::freeaddrinfo(found);
    }
    std::lock_guard hold(state->mutex);
    state->address = std::move(address);
    state->finished = true;
    state->done.notify_all();
}

}  // namespace

Result<std::string> resolvePPP(std::string_view server, std::chrono::milliseconds limit) {
    auto unresolved = [&] { return fail(fmt::format("could not resolve PPP server {} to IPv4", quote(server))); };
    if (auto literal = net::parseAddr(server)) {
        if (literal->is4()) return literal->str();
        return unresolved();
    }
    // The resolver reads a name up to its first NUL.
    if (server.empty() || server.find('\0') != std::string_view::npos) return unresolved();

    auto state = std::make_shared<lookup>();
    try {
        std::thread(runLookup, state, std::string(server)).detach();
    } catch (const std::system_error&) {
        return unresolved();
    }
    std::unique_lock hold(state->mutex);
    if (!state->done.wait_for(hold, limit, [&] { return state->finished; }) || !state->address) return unresolved();
    return *state->address;
}

}  // namespace ovelix::ppp
