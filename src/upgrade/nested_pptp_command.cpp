/*
 * Runs one nested PPTP client as a command: a JSON request comes in on standard input, and the
 * result is the exit status, with an error text on standard error. The request is read to its end
 * and decoded first. signalStop then turns termination signals into a stop token, which the client
 * is given for its whole run.
 */
#include "upgrade/nested_pptp_command.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/json_record.h"
#include "ppp/nested_pptp_client.h"

namespace ovelix::upgrade {

namespace {

Result<std::string> readRequest() {
    std::string text;
    char buffer[65536];
    while (text.size() < ppp::nestedPPTPRequestLimit) {
        // Never asks for more than the limit leaves, so a longer request is cut exactly there.
        std::size_t want = std::min(sizeof buffer, ppp::nestedPPTPRequestLimit - text.size());
        ssize_t n = ::read(0, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(wrap(errnoError(errno), "read standard input"));
        }
        if (n == 0) break;
        text.append(buffer, std::size_t(n));
    }
    return text;
}

// SIGTERM and SIGINT become a stop request. The signals are blocked before
// any task starts, so every task inherits the mask and only the signalfd
// sees them.
struct signalStop {
    std::stop_source stop;
    int signals = -1;
    int release = -1;
    std::thread watcher;

    Status install() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        // pthread_sigmask returns its error instead of setting errno.
        if (int e = pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) return fail(wrap(errnoError(e), "signal mask"));
        signals = signalfd(-1, &set, SFD_CLOEXEC);
        release = eventfd(0, EFD_CLOEXEC);
        if (signals < 0 || release < 0) return fail(wrap(errnoError(errno), "signalfd"));
        // The thread keeps this pointer, so the object must stay in place until the destructor has
        // joined it.
        watcher = std::thread([this] {
            pollfd fds[2] = {{signals, POLLIN, 0}, {release, POLLIN, 0}};
            for (;;) {
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (fds[1].revents) return;
                if (fds[0].revents) {
                    // Reading takes the signal off the descriptor; otherwise poll would return at
                    // once again and again.
                    signalfd_siginfo info;
                    (void)!::read(signals, &info, sizeof info);
                    stop.request_stop();
                }
            }
        });
        return {};
    }
    ~signalStop() {
        // No thread exists if install failed early or was not called.
        if (watcher.joinable()) {
            std::uint64_t one = 1;
            (void)!::write(release, &one, sizeof one);
            watcher.join();
        }
        // Closed only after the join, since the thread polls both descriptors.
        if (signals >= 0) ::close(signals);
        if (release >= 0) ::close(release);
    }
};

int failWith(const Error& e) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return 1;
}

}  // namespace

int nestedPPTPCommand() {
    auto text = readRequest();
    if (!text) return failWith(text.error());
    ppp::nestedPPTPRequest request;
    if (auto decoded = json::unmarshal(*text, request); !decoded) return failWith(decoded.error());
    // Declared after decoding, so a bad request returns with the signals still unblocked.
    signalStop stop;
    if (auto installed = stop.install(); !installed) return failWith(installed.error());
    auto ran = ppp::runNestedPPTP(stop.stop.get_token(), request.Device, request.Mark, request.Inner);
    if (!ran) return failWith(ran.error());
    return 0;
}

}  // namespace ovelix::upgrade
