// The first process of a sandboxed router: reaps every process that ends up
// orphaned inside the router, and ends (taking the whole router with it) on
// SIGTERM, SIGINT or SIGHUP.
//
//   sandbox-init [--lifeline] [--syslog FILE] [--ready]
//
// With --ready it prints "ready" once it serves, then lets go of its
// standard output and error.
// With --lifeline, standard input is a pipe whose other end the test holds:
// when it closes (the test ended, however it ended) the router ends too.
// With --syslog, it is also the router's system log: every datagram sent to
// /dev/log is appended to FILE as one line, as the sender wrote it
// ("<PRI>TIMESTAMP TAG[PID]: MESSAGE"), trailing newlines removed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>

namespace {

int openSyslog() {
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    unlink(addr.sun_path);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(s);
        return -1;
    }
    chmod(addr.sun_path, 0666);
    return s;
}

void relay(int sock, const char* file) {
    char buf[65536];
    ssize_t n = recv(sock, buf, sizeof buf, 0);
    if (n <= 0) return;
    std::string line(buf, std::size_t(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) line.pop_back();
    line += '\n';
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    bool lifeline = false, ready = false;
    const char* syslogFile = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--lifeline") == 0) lifeline = true;
        else if (std::strcmp(argv[i], "--syslog") == 0 && i + 1 < argc) syslogFile = argv[++i];
        else if (std::strcmp(argv[i], "--ready") == 0) ready = true;
    }
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    if (sfd < 0) return 1;
    int logSock = syslogFile ? openSyslog() : -1;
    if (ready) {
        ssize_t ignored = write(1, "ready\n", 6);
        (void)ignored;
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        pollfd fds[3] = {{sfd, POLLIN, 0}, {logSock, POLLIN, 0}, {lifeline ? 0 : -1, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) continue;
        if (fds[1].revents) relay(logSock, syslogFile);
        if (fds[2].revents) {
            char b[64];
            if (read(0, b, sizeof b) <= 0) return 0;
        }
        if (fds[0].revents) {
            signalfd_siginfo info {};
            if (read(sfd, &info, sizeof info) == sizeof info && info.ssi_signo != SIGCHLD) return 0;
        }
    }
}
