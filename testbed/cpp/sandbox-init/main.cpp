// The first process of a sandboxed router: reaps every process that ends up
// orphaned inside the router, and ends (taking the whole router with it) on
// SIGTERM, SIGINT or SIGHUP.
//
//   sandbox-init [--lifeline]
//
// With --lifeline, standard input is a pipe whose other end the test holds:
// when it closes (the test ended, however it ended) the router ends too.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

int main(int argc, char** argv) {
    bool lifeline = argc > 1 && std::strcmp(argv[1], "--lifeline") == 0;
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    if (sfd < 0) return 1;
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        pollfd fds[2] = {{sfd, POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(fds, lifeline ? 2 : 1, -1) < 0) continue;
        if (lifeline && fds[1].revents) {
            char b[64];
            if (read(0, b, sizeof b) <= 0) return 0;
        }
        if (fds[0].revents) {
            signalfd_siginfo info {};
            if (read(sfd, &info, sizeof info) == sizeof info && info.ssi_signo != SIGCHLD) return 0;
        }
    }
}
