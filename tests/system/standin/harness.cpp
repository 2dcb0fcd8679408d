/*
 * Runs programs as real child processes, captures what they print in temporary files, and reads
 * logs and /proc so that tests can check them. runCommand and child both start their process
 * through launch and reap it through waitFor, the one place that calls waitpid. In child, a status
 * of zero or more means the process has been reaped, and the methods test it first because the pid
 * may then belong to another process. The remaining helpers poll a condition, parse JSON-line
 * event logs, or match listening sockets to a process.
 */
#include "system/standin/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace standin {

namespace fs = std::filesystem;

tempDir::tempDir() {
    // mkdtemp overwrites the X characters in place, so it needs this mutable string, which
    // afterwards holds the real name.
    std::string pattern = (fs::temp_directory_path() / "standin-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

tempDir::~tempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

int decodeStatus(int ws) {
    if (WIFEXITED(ws)) return WEXITSTATUS(ws);
    // Follows the shell convention: a child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
    return -1;
}

pid_t launch(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& kv : env) {
        // The key keeps its '=', so "PATH=/x" replaces "PATH=..." but leaves "PATHEXT=..." alone.
        // Entries must contain '=': without one, npos + 1 wraps to 0 and the empty key matches the
        // whole environment.
        auto key = kv.substr(0, kv.find('=') + 1);
        std::erase_if(envs, [&](const std::string& s) { return s.starts_with(key); });
        envs.push_back(kv);
    }
    // These arrays point into argv and envs, which must stay unchanged until execve. Building them
    // before fork leaves the child only system calls to make.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Dies with the test, even when the test itself is killed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(outFd, 1);
        dup2(outFd, 2);
        // A signal mask survives execve, so signals blocked in the test would stay blocked in the
        // program and stop() could not reach it.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // execve does not search PATH, so argv[0] must be a path. If it fails, _exit ends the copy
        // with 127 without running the test's own exit handlers.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    return pid;
}

// Leaves status untouched on a timeout. The deadline is checked after waitpid, so 0 seconds still
// makes one attempt.
bool waitFor(pid_t pid, int& status, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int ws = 0;
        pid_t r = waitpid(pid, &ws, WNOHANG);
        if (r == pid) {
            status = decodeStatus(ws);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

finished runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    char path[] = "/tmp/standin-out-XXXXXX";
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("mkostemp failed");
    // The open descriptors keep the nameless file alive, so nothing is left behind on any later
    // path.
    unlink(path);
    pid_t pid = launch(argv, env, fd);
    finished f;
    if (!waitFor(pid, f.status, 20)) {
        kill(pid, SIGKILL);
        waitFor(pid, f.status, 20);
        // Replaces the 137 of the kill just sent, so that a timeout differs from a program that
        // was killed by itself.
        f.status = -1;
    }
    // The child wrote through the same open file description, so the shared offset stands at the
    // end of its output.
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) f.output.append(buf, static_cast<size_t>(n));
    close(fd);
    return f;
}

child::child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    char path[] = "/tmp/standin-child-XXXXXX";
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("mkostemp failed");
    // Unlike in runCommand the file keeps its name, because output() reopens it while the child is
    // still writing.
    logPath = path;
    pid = launch(argv, env, fd);
    close(fd);
}

child::~child() {
    if (pid > 0 && status < 0) {
        kill(pid, SIGKILL);
        waitFor(pid, status, 10);
    }
    if (!logPath.empty()) unlink(logPath.c_str());
}

int child::stop(int sig) {
    if (status >= 0) return status;
    kill(pid, sig);
    if (!waitFor(pid, status, 10)) {
        kill(pid, SIGKILL);
        waitFor(pid, status, 10);
        // Marks a child that ignored sig for 10 s and had to be killed.
        status = -2;
    }
    return status;
}

int child::waitExit(double seconds) {
    if (status >= 0) return status;
    waitFor(pid, status, seconds);
    return status;
}

bool child::running() {
    if (status >= 0) return false;
    // A zero wait also reaps a child that has ended and records its status, which stop() and
    // waitExit() then return.
    return !waitFor(pid, status, 0);
}

std::string child::output() { return readFile(logPath); }

bool pollUntil(const std::function<bool()>& pred, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<nlohmann::json> events(const std::string& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        // With exceptions off, a line the writer has only half finished is dropped and appears
        // whole in a later call.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

std::vector<nlohmann::json> eventsOf(const std::string& path, const std::string& kind) {
    std::vector<nlohmann::json> out;
    for (auto& e : events(path))
        if (e.value("event", "") == kind) out.push_back(e);
    return out;
}

bool listensTCP(pid_t pid, int port) {
    char suffix[16];
    // The kernel prints ports as four upper-case hex digits: 8080 becomes ":1F90".
    snprintf(suffix, sizeof suffix, ":%04X", port);
    std::vector<std::string> inodes;
    for (const char* table : {"tcp", "tcp6"}) {
        // This table covers the whole network namespace of pid, so a match here does not yet show
        // that pid owns the socket; the descriptor links below do.
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::vector<std::string> f;
            for (std::string w; ls >> w;) f.push_back(w);
            // Field 1 is the local address, field 3 the state (0A is LISTEN) and field 9 the
            // socket inode.
            if (f.size() > 9 && f[3] == "0A" && f[1].ends_with(suffix)) inodes.push_back("socket:[" + f[9] + "]");
        }
    }
    if (inodes.empty()) return false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        // A descriptor may close during the scan; its link then reads as an empty path and matches
        // nothing.
        std::error_code ec2;
        auto target = fs::read_symlink(e.path(), ec2).string();
        for (const auto& i : inodes)
            if (target == i) return true;
    }
    return false;
}

}  // namespace standin
