/*
 * Builds network namespaces out of forked children. makeNetns forks a holder that unshares its
 * network, opens the wanted listeners and then sleeps; the netns object owns that child and kills
 * it when destroyed. Other code enters through the holder's /proc path, either with nsenter or in
 * a short-lived child that calls setns, so the test process itself never changes namespace.
 */
#include "system/nft/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "config/command.h"

namespace ovelix::testnet {

namespace {

// Listening TCP and bound UDP sockets on the port, for the holder.
bool listenOn(listenSpec spec) {
    // The sockets are left open on success, because they must live as long as the holder.
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (spec.transparent && ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on) != 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(std::uint16_t(spec.port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        if (type == SOCK_STREAM && ::listen(fd, 64) != 0) return false;
    }
    return true;
}

// Runs fn in a child that has entered the namespace; the child's result is its
// exit status (0 for success).
template <class Fn>
Status inChild(const netns& ns, Fn fn) {
    pid_t pid = ::fork();
    if (pid < 0) return fail(errnoError(errno));
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = ::open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
        // 90 lies outside the codes 2 to 8 that sendTcpAndUdp's function returns, so a failed
        // entry can be told apart.
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(90);
        ::_exit(fn());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    // This is the raw wait status: an exit code of 5 shows as 1280 (5 * 256).
    return fail(errorf("sender in namespace failed with wait status {}", status));
}

bool parse(const std::string& text, sockaddr_in& out, int port) {
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(std::uint16_t(port));
    return ::inet_pton(AF_INET, text.c_str(), &out.sin_addr) == 1;
}

}  // namespace

std::string netns::path() const { return "/proc/" + std::to_string(pid) + "/ns/net"; }

// The source is left with -1, so its destructor does not kill the holder that now belongs to the
// new object.
netns::netns(netns&& other) noexcept : pid(std::exchange(other.pid, -1)) {}

netns::~netns() {
    // Without this check, an empty object would call kill with -1, which signals every process the
    // caller may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
}

Result<netns> makeNetns(listenSpec listen) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return fail(errnoError(errno));
    pid_t pid = ::fork();
    if (pid < 0) return fail(errnoError(errno));
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(ready[0]);
        // The unshare has to come first, since a socket belongs to the namespace in which it was
        // created.
        char ok = (::unshare(CLONE_NEWNET) == 0 && (listen.port == 0 || listenOn(listen))) ? '1' : '0';
        if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    netns ns;
    // From here on the object owns the child, so the failure return below also kills and reaps it.
    ns.pid = pid;
    char ok = 0;
    // Waits until the listeners are ready. The parent has closed its write end, so a holder that
    // dies early gives end of file (n is 0) and not a hang.
    ssize_t n = ::read(ready[0], &ok, 1);
    ::close(ready[0]);
    if (n != 1 || ok != '1') return fail("could not make a network namespace");
    return ns;
}

Result<std::string> inNetns(const netns& ns, const std::vector<std::string>& args, std::string_view input,
                            std::chrono::milliseconds limit) {
    std::vector<std::string> all{"--net=" + ns.path()};
    all.insert(all.end(), args.begin(), args.end());
    return config::command(input, "nsenter", all, limit);
}

Status sendTcpAndUdp(const netns& ns, const std::string& source, const std::string& destination, int port) {
    return inChild(ns, [&]() -> int {
        sockaddr_in from, to;
        if (!parse(source, from, 0) || !parse(destination, to, port)) return 2;
        int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (tcp < 0 || ::bind(tcp, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return 3;
        if (::connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) return 4;
        pollfd p{tcp, POLLOUT, 0};
        if (::poll(&p, 1, 5000) != 1) return 5;
        int error = 0;
        socklen_t length = sizeof error;
        // A refused connection also wakes poll, so the outcome has to be read from SO_ERROR.
        if (::getsockopt(tcp, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return 6;
        int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return 7;
        const char datagram[] = "ovelix";
        if (::sendto(udp, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return 8;
        return 0;
    });
}

}  // namespace ovelix::testnet
