#include "ppp/nested_pptp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "config/config_json.h"
#include "config/derived.h"
#include "ppp/uci_stage.h"
#include "runtime/nested_pptp.h"
#include "system/command.h"

namespace ovelix::ppp {

namespace {

constexpr int pxProtoPPTP = 2;  // PX_PROTO_PPTP of linux/if_pppox.h

// Runs the function when the scope ends, unless dismissed.
template <class F>
struct onExit {
    F f;
    bool armed = true;
    explicit onExit(F fn) : f(std::move(fn)) {}
    ~onExit() {
        if (armed) f();
    }
    onExit(const onExit&) = delete;
    onExit& operator=(const onExit&) = delete;
};

void put16(std::string& s, std::uint16_t v) {
    s.push_back(char(v >> 8));
    s.push_back(char(v & 0xff));
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, std::uint16_t(v >> 16));
    put16(s, std::uint16_t(v & 0xffff));
}
std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t(get16(p)) << 16 | get16(p + 2); }
std::uint16_t get16(std::string_view s, std::size_t at) {
    return get16(reinterpret_cast<const std::uint8_t*>(s.data()) + at);
}
std::uint32_t get32(std::string_view s, std::size_t at) {
    return get32(reinterpret_cast<const std::uint8_t*>(s.data()) + at);
}

Error timeoutError() { return Error("i/o timeout", ErrorKind::timeout, 0); }
Error closedError() { return Error("use of closed network connection"); }

// Milliseconds until the deadline for poll (-1: none; 0: passed).
int pollWait(const std::optional<pptpConn::clock::time_point>& deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - pptpConn::clock::now()).count();
    if (left <= 0) return 0;
    return left > 0x7fffffff ? 0x7fffffff : int(left);
}

// Waits until fd is ready for `events`, the wake descriptor fired or the
// deadline passed.
Status waitReady(int fd, int wake, short events, const std::optional<pptpConn::clock::time_point>& deadline) {
    for (;;) {
        int wait = pollWait(deadline);
        if (wait == 0) return fail(timeoutError());
        pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        int n = poll(fds, 2, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errnoError(errno));
        }
        if (fds[1].revents) return fail(closedError());
        if (n > 0) return {};
    }
}

std::string addrText(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

sockaddr_in inet4(const net::Addr& a, std::uint16_t port) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    std::memcpy(&s.sin_addr, a.bytes.data(), 4);
    return s;
}

}  // namespace

const json::recordTable<nestedPPTPRequest>& jsonTable(const nestedPPTPRequest*) {
    static const auto t = json::makeTable<nestedPPTPRequest>("ppp.nestedPPTPRequest", {{
        json::member("Inner", &nestedPPTPRequest::Inner),
        json::member("Device", &nestedPPTPRequest::Device),
        json::member("Mark", &nestedPPTPRequest::Mark),
    }});
    return t;
}

// ---- control connection ----------------------------------------------------

pptpConn::pptpConn(int socket) : fd(socket), wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

pptpConn::~pptpConn() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
}

void pptpConn::interrupt() {
    std::uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

Status pptpConn::readFull(std::uint8_t* into, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        if (auto ready = waitReady(fd, wakeFd(), POLLIN, readDeadline); !ready)
            return fail(wrap(ready.error(), "read"));
        ssize_t r = ::recv(fd, into + got, n - got, MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return fail(wrap(errnoError(errno), "read"));
        }
        if (r == 0) return fail(got == 0 ? "EOF" : "unexpected EOF");
        got += std::size_t(r);
    }
    return {};
}

Status pptpConn::writeAll(std::string_view bytes, std::optional<clock::time_point> deadline) {
    std::lock_guard lock(writeLock);
    const std::optional<clock::time_point> until = deadline ? deadline : writeDeadline;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (auto ready = waitReady(fd, wakeFd(), POLLOUT, until); !ready)
            return fail(wrap(ready.error(), "write"));
        ssize_t r = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return fail(wrap(errnoError(errno), "write"));
        }
        sent += std::size_t(r);
    }
    return {};
}

// ---- control messages ------------------------------------------------------

std::string pptpPacket(std::uint16_t type, std::string_view body) {
    std::string s;
    s.reserve(pptpHeaderSize + body.size());
    put16(s, std::uint16_t(pptpHeaderSize + body.size()));
    put16(s, 1);
    put32(s, pptpMagicCookie);
    put16(s, type);
    put16(s, 0);
    s.append(body);
    return s;
}

Result<pptpMessage> readPPTP(pptpConn& conn) {
    std::uint8_t header[pptpHeaderSize];
    if (auto r = conn.readFull(header, sizeof header); !r) return fail(r.error());
    std::uint16_t length = get16(header);
    if (length < pptpHeaderSize || length - pptpHeaderSize > pptpMaxBody || get16(header + 2) != 1 ||
        get32(header + 4) != pptpMagicCookie)
        return fail("invalid PPTP control packet");
    pptpMessage m{get16(header + 8), std::string(length - pptpHeaderSize, '\0')};
    if (!m.body.empty()) {
        if (auto r = conn.readFull(reinterpret_cast<std::uint8_t*>(m.body.data()), m.body.size()); !r) {
            // A body cut short is an unexpected end, not a clean one.
            if (r.error().text() == "EOF") return fail("unexpected EOF");
            return fail(r.error());
        }
    }
    return m;
}

Result<std::string> pptpExchange(pptpConn& conn, std::uint16_t type, std::string_view body) {
    if (auto w = conn.writeAll(pptpPacket(type, body)); !w) return fail(w.error());
    auto reply = readPPTP(conn);
    if (!reply) return fail(reply.error());
    if (reply->type != type + 1) return fail(errorf("unexpected PPTP control message {}", reply->type));
    return std::move(reply->body);
}

std::string pptpStartBody() {
    std::string b;
    put16(b, 0x0100);  // protocol version 1.0
    put16(b, 0);
    put32(b, 3);       // framing: asynchronous and synchronous
    put32(b, 3);       // bearer: analog and digital
    put16(b, 0);       // maximum channels
    put16(b, 0);       // firmware revision
    std::string host = "Ovelix";
    host.resize(64, '\0');
    b += host;
    b.append(64, '\0');  // vendor string
    return b;
}

std::string pptpCallBody(std::uint16_t localCallID) {
    std::string b;
    put16(b, localCallID);  // call ID
    put16(b, localCallID);  // call serial number
    put32(b, 2400);         // minimum BPS
    put32(b, 100000000);    // maximum BPS
    put32(b, 3);            // bearer type: any
    put32(b, 3);            // framing type: any
    put16(b, 50);           // packet receive window size
    put16(b, 0);            // packet processing delay
    put16(b, 0);            // phone number length
    put16(b, 0);
    b.append(64, '\0');     // phone number
    b.append(64, '\0');     // subaddress
    return b;
}

std::string pptpEchoRequestBody(std::uint32_t identifier) {
    std::string b;
    put32(b, identifier);
    return b;
}

std::string pptpEchoReplyBody(std::uint32_t identifier) {
    std::string b;
    put32(b, identifier);
    b.push_back(1);  // result: OK
    b.push_back(0);  // error code
    put16(b, 0);
    return b;
}

Result<std::uint16_t> pptpOpenCall(pptpConn& conn, std::uint16_t localCallID) {
    auto start = pptpExchange(conn, pptpStartRequest, pptpStartBody());
    if (!start) return fail(withCause("PPTP 控制连接: " + start.error().text(), start.error()));
    if (start->size() != 144 || std::uint8_t((*start)[2]) != 1) return fail("PPTP 服务器拒绝控制连接");
    auto call = pptpExchange(conn, pptpCallRequest, pptpCallBody(localCallID));
    if (!call) return fail(withCause("PPTP 建立会话: " + call.error().text(), call.error()));
    if (call->size() != 20 || get16(*call, 2) != localCallID) return fail("PPTP 会话响应无效");
    int result = std::uint8_t((*call)[4]), code = std::uint8_t((*call)[5]);
    if (result != 1) return fail(errorf("PPTP 服务器拒绝会话，结果 {}，错误 {}", result, code));
    return get16(*call, 0);
}

Status maintainPPTPControl(pptpConn& conn, std::chrono::milliseconds idle) {
    for (;;) {
        conn.readDeadline = pptpConn::clock::now() + idle;
        auto m = readPPTP(conn);
        if (!m) return fail(m.error());
        switch (m->type) {
        case pptpStopRequest:
        case pptpCallClearRequest:
        case pptpCallDisconnectNotify:
            return fail("PPTP 对端结束会话");
        case pptpEchoRequest:
            if (m->body.size() != 4) break;
            if (auto w = conn.writeAll(pptpPacket(pptpEchoReply, pptpEchoReplyBody(get32(m->body, 0)))); !w)
                return fail(w.error());
            break;
        default:
            break;
        }
    }
}

// ---- kernel GRE socket -----------------------------------------------------

std::array<std::uint8_t, 30> pptpSockaddr(const std::optional<net::Addr>& address, std::uint16_t callID) {
    std::array<std::uint8_t, 30> a{};
    std::uint16_t family = AF_PPPOX;
    std::uint32_t protocol = pxProtoPPTP;
    std::memcpy(a.data(), &family, 2);
    std::memcpy(a.data() + 2, &protocol, 4);
    std::memcpy(a.data() + 6, &callID, 2);
    if (address) {
        net::Addr v4 = address->unmap();
        if (v4.is4()) std::memcpy(a.data() + 10, v4.bytes.data(), 4);
    }
    return a;
}

Result<pptpCall> pptpGRE(pptpConn& conn, const net::Addr& peer, std::uint32_t mark) {
    int s = ::socket(AF_PPPOX, SOCK_STREAM | SOCK_CLOEXEC, pxProtoPPTP);
    if (s < 0) return fail(wrap(errnoError(errno), "PPTP GRE socket"));
    onExit closeSocket([&] { ::close(s); });
    if (setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        return fail(wrap(errnoError(errno), "PPTP GRE mark"));

    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    if (getsockname(conn.fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
        return fail(wrap(errnoError(errno), "PPTP GRE bind"));
    std::optional<net::Addr> localAddr;
    if (local.ss_family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(local);
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), &in.sin_addr, 4);
        auto* p = b.data();
        localAddr = net::Addr::from4(p[0], p[1], p[2], p[3]);
    } else if (local.ss_family == AF_INET6) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(local);
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), &in6.sin6_addr, 16);
        localAddr = net::Addr::from16(b).unmap();
    }
    auto bindAddr = pptpSockaddr(localAddr, 0);
    if (::bind(s, reinterpret_cast<const sockaddr*>(bindAddr.data()), socklen_t(bindAddr.size())) != 0)
        return fail(wrap(errnoError(errno), "PPTP GRE bind"));
    std::array<std::uint8_t, 32> bound{};
    socklen_t boundLen = socklen_t(bound.size());
    if (getsockname(s, reinterpret_cast<sockaddr*>(bound.data()), &boundLen) != 0)
        return fail(wrap(errnoError(errno), "PPTP GRE getsockname"));
    pptpCall call;
    std::memcpy(&call.localCallID, bound.data() + 6, 2);

    auto peerCall = pptpOpenCall(conn, call.localCallID);
    if (!peerCall) return fail(peerCall.error());
    call.peerCallID = *peerCall;
    auto peerAddr = pptpSockaddr(peer, call.peerCallID);
    if (::connect(s, reinterpret_cast<const sockaddr*>(peerAddr.data()), socklen_t(peerAddr.size())) != 0)
        return fail(wrap(errnoError(errno), "PPTP GRE connect"));
    closeSocket.armed = false;
    call.gre = s;
    return call;
}

// ---- firewall and files ----------------------------------------------------

namespace {

// Handles of fw4 input rules whose listing line holds `want`.
Result<std::vector<std::string>> inputHandlesWith(const std::string& want) {
    auto out = system::command("", "nft", {"-a", "list", "chain", "inet", "fw4", "input"});
    if (!out) return fail(out.error());
    std::vector<std::string> handles;
    std::string_view text = *out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        auto at = line.find("# handle ");
        if (at == std::string_view::npos || line.find(want) == std::string_view::npos) continue;
        handles.emplace_back(unicode::trimSpace(line.substr(at + 9)));
    }
    return handles;
}

}  // namespace

Result<std::vector<std::string>> pptpInputHandles(const std::string& comment) {
    return inputHandlesWith("comment " + quote(comment));
}

Result<std::vector<std::string>> nestedPPTPInputHandles(const std::string& network) {
    // The comment's text up to the call ID: "ov nested PPTP <network> <id>".
    std::string prefix = quote(nestedPPTPInputComment(network, 0));
    prefix.resize(prefix.size() - 2);  // drop "0" and the closing quote
    if (network.empty()) prefix.pop_back();  // and the network's separating space
    return inputHandlesWith("comment " + prefix);
}

void dropNestedPPTPFirewall(const std::string& network) {
    (void)system::command("", "nft", {"delete", "table", "inet", nestedPPTPTableName(network)});
    auto handles = nestedPPTPInputHandles(network);
    if (!handles) return;
    for (auto& h : *handles) (void)system::command("", "nft", {"delete", "rule", "inet", "fw4", "input", "handle", h});
}

std::string nestedPPTPTableName(const std::string& network) { return "ov_nested_pptp_" + network; }

std::string nestedPPTPDialTable(const std::string& network, const std::string& peer, std::uint16_t peerCallID,
                                std::uint32_t mark) {
    // Bits 48-63 of the GRE header hold the call ID: only this call's GRE is re-marked.
    return fmt::format(
        "add table inet {0}\n"
        "add chain inet {0} dial {{ type route hook output priority -169; policy accept; }}\n"
        "add rule inet {0} dial ip daddr {1} ip protocol gre @th,48,16 {2} counter meta mark set 0x{3:x}\n",
        nestedPPTPTableName(network), peer, peerCallID, mark);
}

std::string nestedPPTPInputComment(const std::string& network, std::uint16_t localCallID) {
    return fmt::format("ov nested PPTP {} {}", network, localCallID);
}

std::string nestedPPTPInputRule(const std::string& device, const std::string& peer, const std::string& local,
                                std::uint16_t localCallID, const std::string& comment) {
    return fmt::format(
        "insert rule inet fw4 input iifname {} ip saddr {} ip daddr {} ip protocol gre @th,48,16 {} counter accept "
        "comment {}\n",
        quote(device), peer, local, localCallID, quote(comment));
}

std::string nestedPPTPOptions(const config::rule& exit) {
    return fmt::format("user \"{}\"\npassword \"{}\"\n", escapeL2TPOption(exit.Username),
                       escapeL2TPOption(exit.Password));
}

std::vector<std::string> nestedPPPDArguments(const std::string& network, const config::rule& exit,
                                             const std::string& optionsFile) {
    std::vector<std::string> a = {
        "nodetach",        "nopersist",   "ifname",           "pptp-" + network,
        "nodefaultroute",  "lcp-echo-interval", "5",          "lcp-echo-failure",
        "4",               "mtu",         "1360",             "mru",
        "1360",            "ip-up-script", "/bin/true",       "ip-down-script",
        "/bin/true",       "ipv6-up-script", "/bin/true",     "ipv6-down-script",
        "/bin/true",       "plugin",      "pptp.so",          "pptp_client",
        exit.Peer,         "pptp_sock",   "3",                "file",
        "/etc/ppp/options.pptp", "file",  optionsFile,        exit.Encryption.empty() ? "nomppe" : exit.Encryption,
    };
    if (exit.IPv6) a.push_back("+ipv6");
    return a;
}

// ---- the worker ------------------------------------------------------------

namespace {

// Dials TCP over IPv4 with the mark set before connecting.
Result<std::unique_ptr<pptpConn>> dialControl(const net::Addr& peer, std::uint16_t port, std::uint32_t mark,
                                              std::chrono::milliseconds limit, std::stop_token stop) {
    std::string where = fmt::format("dial tcp4 {}:{}", peer.str(), port);
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return fail(wrap(errnoError(errno), where + ": socket"));
    auto conn = std::make_unique<pptpConn>(s);
    if (mark != 0 && setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        return fail(wrap(errnoError(errno), where + ": setsockopt"));
    sockaddr_in to = inet4(peer, port);
    std::stop_callback wake(stop, [&] { conn->interrupt(); });
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS) return fail(wrap(errnoError(errno), where + ": connect"));
        if (auto ready = waitReady(s, conn->wakeFd(), POLLOUT, pptpConn::clock::now() + limit); !ready)
            return fail(wrap(ready.error(), where));
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return fail(wrap(errnoError(err), where + ": connect"));
    }
    return conn;
}

// A one-shot report of a task's end, which never blocks the task.
struct taskEnd {
    std::mutex m;
    std::condition_variable_any changed;
    bool controlDone = false;
    std::optional<Error> controlError;
    bool pppdDone = false;
    int pppdStatus = 0;
};

// Starts pppd with the GRE socket as descriptor 3 and SIGTERM as its
// parent-death signal.
Result<pid_t> startPPPD(const std::string& program, const std::vector<std::string>& args, int gre) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) return fail(pathError("open", "/dev/null", errno));
    onExit closeNull([&] { ::close(devnull); });
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return fail(wrap(errnoError(errno), "pipe"));
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail(pathError("fork/exec", program, e));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        // Lift every source above the target numbers first, so no dup2
        // overwrites a descriptor still needed. The report pipe is
        // close-on-exec: a successful exec closes it silently.
        int fdReport = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
        int fdGRE = fcntl(gre, F_DUPFD_CLOEXEC, 10);
        int fdNull = fcntl(devnull, F_DUPFD_CLOEXEC, 10);
        if (fdGRE < 0 || fdNull < 0 || dup2(fdNull, 0) < 0 || dup2(fdGRE, 3) < 0) {
            int e = errno;
            if (fdReport >= 0) (void)!::write(fdReport, &e, sizeof e);
            _exit(127);
        }
        proc::closeOnExecFrom(4);
        execv(program.c_str(), argv.data());
        int e = errno;
        if (fdReport >= 0) (void)!::write(fdReport, &e, sizeof e);
        _exit(127);
    }
    ::close(report[1]);
    int e = 0;
    ssize_t n;
    do n = ::read(report[0], &e, sizeof e);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == sizeof e) {
        int status = 0;
        waitpid(pid, &status, 0);
        return fail(pathError("fork/exec", program, e));
    }
    return pid;
}

Status loadNft(const std::string& script) {
    if (auto r = system::command(script, "nft", {"-f", "-"}); !r) return fail(r.error());
    return {};
}

}  // namespace

Status runNestedPPTP(std::stop_token stop, const std::string& device, std::uint32_t mark,
                     const config::rule& inner, const nestedPPTPSettings& settings) {
    std::string network = config::networkName(inner);
    // The peer must be an IPv4 literal: nothing is resolved or dialled otherwise.
    auto peer = net::parseAddr(inner.Peer);
    if (!peer) return fail(peer.error());
    if (!peer->is4()) return fail(errorf("ParseAddr({}): not an IPv4 address", quote(inner.Peer)));

    // 1. The control connection, closed as soon as the stop is requested.
    auto dialled = dialControl(*peer, settings.port, mark, settings.dialLimit, stop);
    if (!dialled) return fail(dialled.error());
    pptpConn& conn = **dialled;
    std::stop_callback closeOnStop(stop, [&] { conn.interrupt(); });
    conn.readDeadline = conn.writeDeadline = pptpConn::clock::now() + settings.setupLimit;

    // 2. The call and its GRE socket.
    std::function<Result<pptpCall>(pptpConn&, const net::Addr&, std::uint32_t)> openCall = pptpGRE;
    if (settings.openCall) openCall = settings.openCall;
    auto call = openCall(conn, *peer, mark);
    if (!call) return fail(call.error());
    int gre = call->gre;
    onExit closeGRE([&] {
        if (gre >= 0) ::close(gre);
    });
    // 3. Set-up done.
    conn.readDeadline.reset();
    conn.writeDeadline.reset();

    sockaddr_in local{};
    socklen_t localLen = sizeof local;
    getsockname(conn.fd, reinterpret_cast<sockaddr*>(&local), &localLen);
    std::string localText = addrText(local);
    std::string peerText = peer->str();

    // 4. The dial table that re-marks this call's GRE.
    std::string table = nestedPPTPTableName(network);
    if (auto r = loadNft(nestedPPTPDialTable(network, peerText, call->peerCallID, mark)); !r) return fail(r.error());
    onExit dropTable([&] { (void)system::command("", "nft", {"delete", "table", "inet", table}); });

    // 5. The input rule that lets the call's GRE in.
    std::string comment = nestedPPTPInputComment(network, call->localCallID);
    std::string rule = nestedPPTPInputRule(device, peerText, localText, call->localCallID, comment);
    onExit dropRules([&] {
        auto handles = pptpInputHandles(comment);
        if (!handles) return;
        for (auto& h : *handles)
            (void)system::command("", "nft", {"delete", "rule", "inet", "fw4", "input", "handle", h});
    });
    {
        auto handles = pptpInputHandles(comment);
        if (!handles) return fail(handles.error());
        if (handles->empty())
            if (auto r = loadNft(rule); !r) return fail(r.error());
    }

    // 6. The private options file.
    std::error_code ec;
    std::string dirTemplate = (std::filesystem::temp_directory_path(ec) / "ov-pptp-XXXXXX").string();
    if (!mkdtemp(dirTemplate.data())) return fail(pathError("mkdtemp", dirTemplate, errno));
    std::string dir = dirTemplate;
    onExit dropDir([&] {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    });
    std::string options = dir + "/options";
    {
        int fd = ::open(options.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return fail(pathError("open", options, errno));
        std::string text = nestedPPTPOptions(inner);
        bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        int e = errno;
        ::close(fd);
        if (!ok) return fail(pathError("write", options, e));
    }

    // 7. pppd with the GRE socket as descriptor 3.
    auto pid = startPPPD(settings.pppd, nestedPPPDArguments(network, inner, options), gre);
    if (!pid) return fail(pid.error());
    ::close(gre);
    gre = -1;
    int pidfd = proc::pidfdOpen(*pid);
    onExit closePidfd([&] {
        if (pidfd >= 0) ::close(pidfd);
    });
    auto signalPPPD = [&](int sig) {
        if (pidfd >= 0) (void)proc::pidfdSignal(pidfd, sig);
    };
    taskEnd ends;
    std::jthread waiter([&, child = *pid] {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
        std::lock_guard lock(ends.m);
        ends.pppdDone = true;
        ends.pppdStatus = status;
        ends.changed.notify_all();
    });
    auto pppdExited = [&] {
        std::lock_guard lock(ends.m);
        return ends.pppdDone;
    };
    // pppd is stopped (SIGTERM, SIGKILL after the grace time) and awaited on
    // every way out that leaves it running.
    bool pppdStopped = false;
    auto stopPPPD = [&] {
        if (pppdStopped) return;
        pppdStopped = true;
        signalPPPD(SIGTERM);
        std::unique_lock lock(ends.m);
        if (!ends.changed.wait_for(lock, settings.pppdGrace, [&] { return ends.pppdDone; })) {
            lock.unlock();
            signalPPPD(SIGKILL);
        }
    };
    onExit awaitPPPD([&] {
        if (!pppdExited()) stopPPPD();
        waiter.join();
    });

    // 8. The PID file, naming pppd by PID and start time. pppd is our child
    // and not reaped yet, so its start time can be read even if it has ended.
    std::string pidPath = settings.statusDir.empty() ? runtime::nestedPPTPStatusPath(network)
                                                     : settings.statusDir + "/ovelix-nested-pptp-" + network;
    {
        auto started = proc::processStartTime(*pid);
        if (!started) {
            signalPPPD(SIGKILL);
            return fail(errorf("read start time of pppd {}", *pid));
        }
        int fd = ::open(pidPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::string text = runtime::nestedPPTPPidText(*pid, *started);
        bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        int e = errno;
        if (fd >= 0) ::close(fd);
        if (!ok) {
            signalPPPD(SIGKILL);
            return fail(pathError("open", pidPath, e));
        }
    }
    onExit dropPidFile([&] { ::unlink(pidPath.c_str()); });

    // 9. The control reader.
    std::jthread control([&] {
        auto r = maintainPPTPControl(conn, settings.controlIdle);
        std::lock_guard lock(ends.m);
        ends.controlDone = true;
        if (!r) ends.controlError = r.error();
        ends.changed.notify_all();
    });
    onExit joinControl([&] {
        conn.interrupt();
        control.join();
    });

    // 10. The main loop.
    auto now = pptpConn::clock::now();
    auto nextEcho = now + settings.echoInterval;
    auto nextCheck = now + settings.inputCheck;
    std::uint32_t echoID = 1;
    std::optional<Error> loopError;
    for (;;) {
        {
            std::unique_lock lock(ends.m);
            auto wake = std::min(nextEcho, nextCheck);
            ends.changed.wait_until(lock, stop, wake, [&] { return ends.pppdDone || ends.controlDone; });
            if (ends.pppdDone) {
                // pppd ended by itself: its exit is the result, no shutdown step.
                auto e = proc::exitError(ends.pppdStatus);
                lock.unlock();
                if (!e) return {};
                return fail(*e);
            }
            // The stop closes the connection, which also ends the control
            // task: that end is the stop's, not an error.
            if (stop.stop_requested()) break;
            if (ends.controlDone) {
                loopError = ends.controlError;
                break;
            }
        }
        now = pptpConn::clock::now();
        if (now >= nextEcho) {
            nextEcho = now + settings.echoInterval;
            // The limit holds for this echo only: the control task's echo
            // replies are written without one.
            auto w = conn.writeAll(pptpPacket(pptpEchoRequest, pptpEchoRequestBody(echoID)),
                                   now + settings.echoWriteLimit);
            if (!w) {
                loopError = w.error();
                break;
            }
            ++echoID;
        }
        if (now >= nextCheck) {
            nextCheck = now + settings.inputCheck;
            // A firewall reload drops the rule: put it back.
            if (auto handles = pptpInputHandles(comment); handles && handles->empty()) (void)loadNft(rule);
        }
    }

    // 11. Shutdown.
    (void)system::command("", "ip", {"link", "set", "dev", "pptp-" + network, "down"});
    stopPPPD();
    if (loopError) return fail(*loopError);
    return {};
}

}  // namespace ovelix::ppp
