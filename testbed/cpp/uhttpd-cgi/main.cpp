// lighttpd's CGI handler in the testbed web front (testbed/bin/lighttpd-cgi):
// runs a CGI program the way OpenWrt's uhttpd runs one, so that a test
// through lighttpd sees what a router's clients see.
//
//   uhttpd-cgi SCRIPT        (lighttpd runs it per request, cgi.assign)
//
// What uhttpd does and lighttpd does not, done here:
//   - the environment is rebuilt from nothing: uhttpd's fixed CGI variables
//     (taken from what lighttpd set), request headers only from uhttpd's
//     short list (HTTP_AUTHORIZATION among them; a "Proxy:" header never
//     becomes HTTP_PROXY), PATH=/sbin:/usr/sbin:/bin:/usr/bin, working
//     directory the document root, no arguments;
//   - an empty POST and a de-chunked body carry no CONTENT_LENGTH (lighttpd
//     sets CONTENT_LENGTH for a chunked body it took whole, but passes the
//     client's Content-Length header as HTTP_CONTENT_LENGTH only when there
//     was one);
//   - at the script timeout (UHTTPD_CGI_TIMEOUT seconds, default 60) and when
//     the client leaves (lighttpd then sends this process SIGTERM, or stops
//     reading the reply) the program's PID alone gets SIGKILL: its children
//     live on, a child in a session of its own included;
//   - a program that wrote no complete header block when it ended or was
//     killed gets "502 Bad Gateway", "The process did not produce any
//     response".
// The program's standard input is lighttpd's request body pipe itself; its
// standard output goes through this process.
//
// Each run appends lines to UHTTPD_CGI_LOG (when set), one per event:
//   start PID METHOD URI        the program started
//   exit PID STATUS             it ended (STATUS as the shell writes it)
//   kill PID timeout|client     it was killed
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

// The CGI variables of uhttpd, request headers included: what it sets when
// lighttpd set it.
constexpr const char* kept[] = {
    "GATEWAY_INTERFACE", "SERVER_SOFTWARE", "PATH_INFO", "SCRIPT_NAME", "SCRIPT_FILENAME", "DOCUMENT_ROOT",
    "QUERY_STRING", "REQUEST_URI", "SERVER_PROTOCOL", "REQUEST_METHOD", "REDIRECT_STATUS", "SERVER_NAME",
    "SERVER_ADDR", "SERVER_PORT", "REMOTE_HOST", "REMOTE_ADDR", "REMOTE_PORT", "REMOTE_USER", "HTTPS",
    "CONTENT_TYPE", "CONTENT_LENGTH", "HTTP_ACCEPT", "HTTP_ACCEPT_CHARSET", "HTTP_ACCEPT_ENCODING",
    "HTTP_ACCEPT_LANGUAGE", "HTTP_AUTHORIZATION", "HTTP_CONNECTION", "HTTP_COOKIE", "HTTP_HOST", "HTTP_ORIGIN",
    "HTTP_REFERER", "HTTP_USER_AGENT", "HTTP_X_FORWARDED_FOR",
};
constexpr const char* routerPath = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
constexpr std::string_view noResponse =
    "Status: 502 Bad Gateway\r\nContent-Type: text/plain\r\n\r\nThe process did not produce any response\n";

std::string variable(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void logLine(const std::string& text) {
    const char* path = std::getenv("UHTTPD_CGI_LOG");
    if (!path || !*path) return;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string line = text + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

std::vector<std::string> uhttpdEnvironment() {
    const bool chunked = std::getenv("CONTENT_LENGTH") && !std::getenv("HTTP_CONTENT_LENGTH");
    std::vector<std::string> env;
    for (const char* name : kept) {
        const char* v = std::getenv(name);
        if (!v) continue;
        if (std::string_view(name) == "CONTENT_LENGTH" && (chunked || std::string_view(v) == "0")) continue;
        env.push_back(std::string(name) + "=" + v);
    }
    env.push_back(routerPath);
    return env;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

std::string statusText(int status) {
    if (WIFEXITED(status)) return std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::to_string(128 + WTERMSIG(status));
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: uhttpd-cgi SCRIPT\n", stderr);
        return 2;
    }
    const std::string script = argv[1];
    long timeoutSeconds = 60;
    if (auto t = variable("UHTTPD_CGI_TIMEOUT"); !t.empty()) timeoutSeconds = std::strtol(t.c_str(), nullptr, 10);

    std::vector<std::string> env = uhttpdEnvironment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string root = variable("DOCUMENT_ROOT");

    // The signals that end the wait, taken through a descriptor.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGTERM, SIGHUP, SIGINT}) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    int out[2];
    if (sfd < 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        std::perror("uhttpd-cgi");
        return 1;
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(out[1], STDOUT_FILENO);
        if (!root.empty() && ::chdir(root.c_str()) != 0) ::_exit(127);
        char* args[] = {const_cast<char*>(script.c_str()), nullptr};
        ::execve(script.c_str(), args, envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    logLine("start " + std::to_string(pid) + " " + variable("REQUEST_METHOD") + " " + variable("REQUEST_URI"));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    std::string head;  // what was relayed of the header block, until it is complete
    bool headerDone = false, anything = false, clientGone = false, exited = false;
    int status = 0;
    const char* killedFor = nullptr;

    auto relay = [&](const char* data, std::size_t n) {
        anything = true;
        if (!headerDone) {
            head.append(data, n);
            headerDone = head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos;
            if (head.size() > 65536) head.erase(0, head.size() - 4);
        }
        if (!clientGone && !writeAll(STDOUT_FILENO, {data, n})) clientGone = true;
    };
    // Reads what the pipe holds; false at its end.
    auto drain = [&](bool wait) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            relay(buf, std::size_t(n));
            if (wait) return true;
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return true;
        }
    };

    bool pipeOpen = true;
    while (!exited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            killedFor = "timeout";
            break;
        }
        pollfd p[2] = {{sfd, POLLIN, 0}, {pipeOpen ? out[0] : -1, POLLIN, 0}};
        int r = ::poll(p, 2, int(std::min<long long>(left.count(), 1 << 30)));
        if (r < 0 && errno != EINTR) break;
        if (p[1].revents & (POLLIN | POLLHUP)) pipeOpen = drain(true);
        if (clientGone) {
            killedFor = "client";
            break;
        }
        if (p[0].revents & POLLIN) {
            signalfd_siginfo info;
            while (::read(sfd, &info, sizeof info) == ssize_t(sizeof info)) {
                if (info.ssi_signo == SIGCHLD) {
                    if (::waitpid(pid, &status, WNOHANG) == pid) exited = true;
                } else {
                    killedFor = "client";
                }
            }
            if (killedFor && !exited) break;
            killedFor = nullptr;
        }
    }
    if (!exited) {
        ::kill(pid, SIGKILL);
        logLine("kill " + std::to_string(pid) + " " + (killedFor ? killedFor : "client"));
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        // Everything the program wrote is in the pipe by now; a child of it
        // that still holds the pipe is not waited for.
        ::fcntl(out[0], F_SETFL, O_NONBLOCK);
        if (pipeOpen) drain(false);
    }
    logLine("exit " + std::to_string(pid) + " " + statusText(status));
    if (!headerDone && !anything && !clientGone) writeAll(STDOUT_FILENO, noResponse);
    return 0;
}
