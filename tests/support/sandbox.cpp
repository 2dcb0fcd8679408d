/*
 * Opens a router in namespaces of its own, runs commands in it and takes it down again. The
 * constructor starts unshare, waits for "ready" on a pipe and then looks up the host PID of
 * unshare's child, init_, which every later command needs to enter the namespaces. Commands, file
 * access and host set-up all pass through exec and runProgram, so they share one environment and
 * one way of reporting status. close() may run after a partly failed start, as each resource has
 * its own "not held" value.
 */
#include "support/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "config/config.h"

namespace ovelix::test {

namespace {

using namespace std::chrono_literals;

constexpr auto openLimit = 30s;

// The PID whose parent is `parent` (there is exactly one: unshare's child).
pid_t childOf(pid_t parent) {
    DIR* d = opendir("/proc");
    if (!d) return -1;
    // Stays -1 when no process matches, which the constructor treats as a failed start.
    pid_t found = -1;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Keeps only the entries whose whole name is a positive number; "self" or "." is skipped.
        if (*end != '\0' || pid <= 0) continue;
        // Other processes of this machine come and go during the scan: one
        // that ended after readdir listed it fails its read (ESRCH) and is
        // skipped. (A stream would throw there.)
        auto read = config::readWholeFile(std::string("/proc/") + e->d_name + "/stat", 65536);
        std::string s = read ? *read : "";
        // The command name stands in parentheses and may itself hold spaces or ')', so the fields
        // are counted from the last ')'. For "812 (a) b) S 640 1" what is left is " S 640 1":
        // state S, parent 640.
        auto close = s.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(s.substr(close + 1));
        std::string state;
        long ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent) {
            found = pid_t(pid);
            break;
        }
    }
    closedir(d);
    return found;
}

// A fixed list, so that the variables of the shell that started the tests do not change what
// commands in the router do.
std::vector<std::string> routerEnvironment() {
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C.UTF-8", "TERM=dumb"};
}

}  // namespace

bool pollRouter(const sandbox& router, std::string_view condition, std::chrono::milliseconds limit) {
    // The limit becomes a number of tries: 10 s gives 10000 / 50 = 200. The condition is tried at
    // least once, even for a limit below 50 ms. Its own running time is not counted in the tries,
    // hence the 5 s more for the whole script.
    auto r = router.run(fmt::format("n=0; until {}; do n=$((n+1)); [ $n -lt {} ] || exit 1; sleep 0.05; done",
                                    condition, limit.count() / 50),
                        limit + std::chrono::seconds(5));
    return r.status == 0;
}

std::string shellQuote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

sandbox::sandbox() {
    char tmpl[] = "/tmp/ov-sandbox.XXXXXX";
    if (!mkdtemp(tmpl)) {
        openError_ = "mkdtemp: " + errnoText(errno);
        ADD_FAILURE() << openError_;
        return;
    }
    state_ = tmpl;

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        openError_ = "pipe: " + errnoText(errno);
        ADD_FAILURE() << openError_;
        return;
    }
    // The lifeline: the router's first process ends when this end closes,
    // also when this test process dies without running its destructors.
    int life[2];
    // Close-on-exec matters most for the end kept here: a program started later that inherited it
    // would hold the lifeline open after this process is gone.
    if (pipe2(life, O_CLOEXEC) != 0) {
        ::close(p[0]);
        ::close(p[1]);
        openError_ = "pipe: " + errnoText(errno);
        ADD_FAILURE() << openError_;
        return;
    }
    lifeline_ = life[1];
    std::vector<std::string> env = routerEnvironment();
    env.push_back(std::string("OVELIX_BUILD_DIR=") + OVELIX_BINARY_DIR);
    env.push_back(std::string("OVELIX_PACKAGE_ROOT=") + OVELIX_PACKAGE_ROOT);
    // With --fork, unshare stays outside the new process namespace and its child becomes PID 1
    // inside. Output and errors share one pipe, so a failed start can be quoted in openError_. The
    // own process group lets close() reach the child before its PID is known.
    auto pid = proc::spawn({.program = "/usr/bin/unshare",
                            .args = {"--mount", "--net", "--pid", "--fork", "--mount-proc", "--propagation", "private",
                                     std::string(OVELIX_TESTBED_DIR) + "/sandbox/enter", state_, "--hold"},
                            .stdinFd = life[0],
                            .stdoutFd = p[1],
                            .stderrFd = p[1],
                            .newProcessGroup = true,
                            .environment = env});
    ::close(p[1]);
    ::close(life[0]);
    if (!pid) {
        ::close(p[0]);
        openError_ = pid.error().text();
        ADD_FAILURE() << openError_;
        return;
    }
    unshare_ = *pid;

    // Wait (bounded) for "ready" or for the end of the start-up output.
    std::string said;
    auto deadline = std::chrono::steady_clock::now() + openLimit;
    // The whole text is searched on each pass, as "ready" may arrive split over two reads.
    while (said.find("ready\n") == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            said += "(no \"ready\" in time)";
            break;
        }
        pollfd fd{p[0], POLLIN, 0};
        // The remaining time was rounded down to milliseconds; one more makes the wait outlast the
        // deadline instead of waking just before it. A time-out is then noticed at the top of the
        // loop.
        int r = poll(&fd, 1, int(left.count()) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buf[4096];
        ssize_t n = read(p[0], buf, sizeof buf);
        // End of file means that no process holds the writing end any more. It can be seen only
        // because this process closed its own copy after the spawn.
        if (n <= 0) break;
        said.append(buf, std::size_t(n));
    }
    ::close(p[0]);
    // unshare_ is the PID of unshare itself. The scan reads this machine's /proc, so it yields the
    // PID as seen from here, which is the one nsenter takes.
    if (said.find("ready\n") != std::string::npos) init_ = childOf(unshare_);
    if (init_ <= 0) {
        openError_ = "the sandbox did not open: " + said;
        ADD_FAILURE() << openError_;
        close();
    }
}

sandbox::~sandbox() { close(); }

// Can be called again: each part is reset once released. Afterwards ok() is false and exec refuses
// to run.
void sandbox::close() {
    if (unshare_ > 0) {
        // Killing the first process ends every process of its namespace;
        // unshare returns once it is reaped.
        if (init_ > 0) ::kill(init_, SIGKILL);
        else ::kill(-unshare_, SIGKILL);
        (void)proc::waitChild(unshare_);
        unshare_ = -1;
        init_ = -1;
    }
    if (lifeline_ >= 0) {
        ::close(lifeline_);
        lifeline_ = -1;
    }
    // Removes the directory only if it is empty; the router must have ended first.
    if (!state_.empty()) {
        ::rmdir(state_.c_str());
        state_.clear();
    }
}

shellResult sandbox::exec(std::vector<std::string> args, std::chrono::milliseconds limit,
                          std::string_view input) const {
    shellResult res;
    // The status stays -1, so callers that test for 0 see a failure.
    if (init_ <= 0) {
        res.err = "sandbox is not open";
        return res;
    }
    // "--" ends nsenter's own options, so the command's arguments are not taken for them.
    std::vector<std::string> full = {"-t", std::to_string(init_), "-m", "-n", "-p", "--"};
    full.insert(full.end(), args.begin(), args.end());
    return runProgram("/usr/bin/nsenter", std::move(full), limit, input, routerEnvironment());
}

shellResult runProgram(const std::string& program, std::vector<std::string> args, std::chrono::milliseconds limit,
                       std::string_view input, std::optional<std::vector<std::string>> environment) {
    shellResult res;
    auto r = proc::runCaptured({.program = program,
                                .args = std::move(args),
                                .input = std::string(input),
                                .limit = limit,
                                .separateStderr = true,
                                .environment = std::move(environment)});
    // Without a result there is no wait status to decode, and status keeps its -1.
    if (!r) {
        res.err = r.error().text();
        return res;
    }
    res.out = std::move(r->output);
    res.err = std::move(r->errorOutput);
    res.timedOut = r->timedOut;
    // The shell's convention: exit 3 gives 3, an end by SIGKILL (9) gives 137. Only timedOut tells
    // a kill at the limit from another one.
    if (WIFEXITED(r->waitStatus)) res.status = WEXITSTATUS(r->waitStatus);
    else if (WIFSIGNALED(r->waitStatus)) res.status = 128 + WTERMSIG(r->waitStatus);
    return res;
}

shellResult sandbox::run(std::string_view script, std::chrono::milliseconds limit, std::string_view input) const {
    return exec({"/bin/sh", "-c", std::string(script)}, limit, input);
}

shellResult sandbox::runOn(std::string_view host, std::string_view script, std::chrono::milliseconds limit,
                           std::string_view input) const {
    // Enters the router first and the host's namespace from there, since the name is known only
    // inside. The host name is an argument of its own and needs no quoting.
    return exec({"/usr/sbin/ip", "netns", "exec", std::string(host), "/bin/sh", "-c", std::string(script)}, limit,
                input);
}

namespace {
Status checked(const shellResult& r, std::string_view what) {
    if (r.status == 0) return {};
    return fail(fmt::format("{}: status {}: {}{}", what, r.status, r.err, r.timedOut ? " (time limit)" : ""));
}
}  // namespace

Status sandbox::writeFile(std::string_view routerPath, std::string_view content, unsigned mode) const {
    std::string path = shellQuote(routerPath);
    // The content travels as standard input, so it needs no quoting and its size is not bound by
    // the limit on arguments. The mode is printed in octal: 0600 becomes "600".
    return checked(run(fmt::format("mkdir -p \"$(dirname {0})\" && cat > {0} && chmod {1:o} {0}", path, mode), 30s,
                       content),
                   fmt::format("write {}", routerPath));
}

Result<std::string> sandbox::readFile(std::string_view routerPath) const {
    // The text comes back as it is, with its last newline; callers trim it if they need to.
    auto r = run("cat " + shellQuote(routerPath));
    if (auto s = checked(r, fmt::format("read {}", routerPath)); !s) return fail(s.error());
    return r.out;
}

bool sandbox::exists(std::string_view routerPath) const {
    // -e follows links and fails for one whose target is missing; -L finds that link too.
    return run("test -e " + shellQuote(routerPath) + " || test -L " + shellQuote(routerPath)).status == 0;
}

Status sandbox::addHost(const hostLink& link) const {
    std::string n = shellQuote(link.name), rd = shellQuote(link.routerDevice), hd = shellQuote(link.hostDevice);
    // Stops at the first failing command. What was made until then is not undone.
    std::string s = "set -e\n";
    s += fmt::format("ip netns add {0}\nip -n {0} link set lo up\n", n);
    // The peer is created directly in the host's namespace, so its eth0 cannot clash with a device
    // of the router.
    s += fmt::format("ip link add {1} type veth peer name {2} netns {0}\n", n, rd, hd);
    s += fmt::format("ip link set {0} up\nip -n {1} link set {2} up\n", rd, n, hd);
    for (const auto& a : link.routerAddresses) s += fmt::format("ip addr add {} dev {}\n", shellQuote(a), rd);
    for (const auto& a : link.hostAddresses) s += fmt::format("ip -n {} addr add {} dev {}\n", n, shellQuote(a), hd);
    if (link.gateway) {
        const char* family = link.gateway->find(':') != std::string::npos ? "-6" : "-4";
        s += fmt::format("ip -n {} {} route add default via {}\n", n, family, shellQuote(*link.gateway));
    }
    return checked(run(s), fmt::format("add host {}", link.name));
}

}  // namespace ovelix::test
