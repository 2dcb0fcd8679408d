// Helpers of the process registry tests: plain children, sockets that hold
// ports, and views of /proc.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "runtime/process_registry.h"

namespace ovelix::runtime::fixture {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string workDir = "/run/work";

// A proxy-core document with one inbound on the port.
inline std::string boxDocument(const std::string& type, const std::string& listen, int port) {
    return fmt::format(R"({{"log":{{"timestamp":true}},"inbounds":[{{"type":"{}","tag":"in","listen":"{}","listen_port":{}}}],)"
                       R"("outbounds":[{{"type":"direct","tag":"direct"}}],"route":{{"final":"direct"}}}})",
                       type, listen, port);
}
inline std::string tproxyDocument(int port) { return boxDocument("tproxy", "::", port); }

// Sets a variable for one scope and puts back what it held before.
struct scopedEnv {
    std::string name;
    std::optional<std::string> old;
    scopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
        if (const char* was = ::getenv(name.c_str())) old = was;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~scopedEnv() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

inline std::vector<std::string> leftoverDirectories() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(workDir))
        if (e.path().filename().string().starts_with("ov-listener-")) out.push_back(e.path().string());
    return out;
}

inline bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A file the test names for a child to write, removed before and after the
// test so that a repeated run starts from nothing.
struct scratchFile {
    std::string path;
    explicit scratchFile(std::string p) : path(std::move(p)) { ::unlink(path.c_str()); }
    ~scratchFile() { ::unlink(path.c_str()); }
};

// PIDs of the stand-in cores that logged anything into the event file.
inline std::set<pid_t> loggedCores(const std::string& events) {
    std::set<pid_t> out;
    std::ifstream in(events);
    std::string line;
    while (std::getline(in, line)) {
        auto at = line.find("\"pid\":");
        if (at != std::string::npos) out.insert(pid_t(std::atoi(line.c_str() + at + 6)));
    }
    return out;
}

// Link targets of a process's descriptors, by number.
inline std::map<int, std::string> descriptors(pid_t pid) {
    std::map<int, std::string> out;
    std::string dir = fmt::format("/proc/{}/fd", pid);
    for (const auto& e : fs::directory_iterator(dir)) {
        std::error_code ec;
        auto target = fs::read_symlink(e.path(), ec);
        if (!ec) out[std::atoi(e.path().filename().c_str())] = target.string();
    }
    return out;
}

// A plain child of the test that just sleeps; killed and reaped at the end
// unless a test reaped it already.
struct sleeper {
    pid_t pid = -1;
    bool reaped = false;
    sleeper() {
        proc::spawnOptions o;
        o.program = "sleep";
        o.args = {"60"};
        auto p = proc::spawn(o);
        EXPECT_TRUE(p.has_value());
        pid = p.value_or(-1);
    }
    ~sleeper() {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            (void)proc::waitChild(pid);
        }
    }
    std::string started() const { return processStarted(pid); }
};

inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A socket of the test occupying a local port.
struct heldPort {
    int fd = -1;
    int peer = -1, server = -1;
    // Closed with a reset, so that no TIME_WAIT is left on the port for the
    // next test (or the next round of --gtest_repeat) that binds it.
    ~heldPort() {
        for (int f : {fd, peer, server}) {
            if (f < 0) continue;
            linger abort{1, 0};
            ::setsockopt(f, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            ::close(f);
        }
    }
};

inline sockaddr_in6 loopback6(int port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(std::uint16_t(port));
    return a;
}
inline sockaddr_in loopback4(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    return a;
}

inline int boundSocket(int family, int type, int port) {
    int s = ::socket(family, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(s, 0);
    int rc;
    if (family == AF_INET6) {
        auto a = loopback6(port);
        rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        auto a = loopback4(port);
        rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    EXPECT_EQ(rc, 0) << "bind port " << port << ": " << std::strerror(errno);
    return s;
}

inline std::uint16_t localPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

enum class hold { listening, udp, connected };

// Holds `port` the way the case asks: a listening TCP socket, a UDP socket,
// or the local end of a connected TCP pair.
inline void holdPort(heldPort& h, hold how, int port) {
    switch (how) {
    case hold::listening:
        h.fd = boundSocket(AF_INET6, SOCK_STREAM, port);
        ASSERT_EQ(::listen(h.fd, 4), 0);
        break;
    case hold::udp: h.fd = boundSocket(AF_INET6, SOCK_DGRAM, port); break;
    case hold::connected: {
        h.server = boundSocket(AF_INET6, SOCK_STREAM, 0);
        ASSERT_EQ(::listen(h.server, 4), 0);
        h.fd = boundSocket(AF_INET6, SOCK_STREAM, port);
        auto to = loopback6(localPort(h.server));
        ASSERT_EQ(::connect(h.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        h.peer = ::accept4(h.server, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(h.peer, 0);
        break;
    }
    }
}

}  // namespace ovelix::runtime::fixture
