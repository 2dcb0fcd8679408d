// A scripted PPTP server on loopback: it accepts one control connection and
// runs the test's script on it (read a message, send bytes, close), keeping
// every whole message it received.
//
//   test::pptpServer server([](test::pptpServer::peer& p) {
//       auto start = p.read();                 // the client's request
//       p.send(test::pptpServer::packet(2, test::pptpServer::startReply(1)));
//   });
//   ... dial 127.0.0.1:server.port() ...
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ovelix::test {

class pptpServer {
public:
    struct message {
        std::uint16_t type = 0;
        std::string body;
        std::string bytes;  // the whole message as received
    };

    class peer {
    public:
        explicit peer(int fd, pptpServer& s) : fd_(fd), server_(s) {}
        // One whole message by its Length field; none once the client closed
        // or nothing came within the limit.
        std::optional<message> read(int limitMs = 10000) {
            std::string header;
            if (!readN(header, 12, limitMs)) return std::nullopt;
            std::size_t length = std::uint8_t(header[0]) << 8 | std::uint8_t(header[1]);
            message m;
            m.type = std::uint16_t(std::uint8_t(header[8]) << 8 | std::uint8_t(header[9]));
            if (length > 12 && !readN(m.body, length - 12, limitMs)) return std::nullopt;
            m.bytes = header + m.body;
            std::lock_guard lock(server_.mu_);
            server_.received_.push_back(m);
            return m;
        }
        void send(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
        void close() {
            ::shutdown(fd_, SHUT_RDWR);
        }
        // Waits until the client closes its end (or the limit passes).
        bool awaitClose(int limitMs = 10000) {
            std::string rest;
            for (;;) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, limitMs) <= 0) return false;
                char b[512];
                ssize_t n = ::recv(fd_, b, sizeof b, 0);
                if (n <= 0) return true;
            }
        }

    private:
        bool readN(std::string& into, std::size_t n, int limitMs) {
            while (into.size() < n) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, limitMs) <= 0) return false;
                char b[512];
                ssize_t got = ::recv(fd_, b, std::min(sizeof b, n - into.size()), 0);
                if (got <= 0) return false;
                into.append(b, std::size_t(got));
            }
            return true;
        }
        int fd_;
        pptpServer& server_;
    };

    explicit pptpServer(std::function<void(peer&)> script) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 1);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, script = std::move(script)] {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) return;
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            peer conn(fd, *this);
            script(conn);
            ::close(fd);
        });
    }
    ~pptpServer() {
        ::shutdown(listen_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listen_);
    }
    pptpServer(const pptpServer&) = delete;
    pptpServer& operator=(const pptpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Waits for the script to end.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::vector<message> received() {
        std::lock_guard lock(mu_);
        return received_;
    }

    // Message framing and the replies a server sends, big-endian.
    static std::string u16(std::uint16_t v) { return {char(v >> 8), char(v & 0xff)}; }
    static std::string u32(std::uint32_t v) { return u16(std::uint16_t(v >> 16)) + u16(std::uint16_t(v)); }
    static std::string packet(std::uint16_t type, const std::string& body, std::uint32_t cookie = 0x1a2b3c4d,
                              std::uint16_t messageType = 1) {
        return u16(std::uint16_t(12 + body.size())) + u16(messageType) + u32(cookie) + u16(type) + u16(0) + body;
    }
    // Start-Control-Connection-Reply body: version, result, error, then zeros.
    static std::string startReply(std::uint8_t result, std::size_t size = 144) {
        std::string b = u16(0x0100) + std::string{char(result), 0};
        b.resize(size, '\0');
        return b;
    }
    // Outgoing-Call-Reply body: call ID, peer's call ID, result, error, then zeros.
    static std::string callReply(std::uint16_t callID, std::uint16_t peerCallID, std::uint8_t result,
                                 std::uint8_t error = 0, std::size_t size = 20) {
        std::string b = u16(callID) + u16(peerCallID) + std::string{char(result), char(error)};
        b.resize(size, '\0');
        return b;
    }
    // The set-up a well-behaved server answers: control connection, then the
    // call with the client's own call ID as Peer's Call ID.
    static bool answerSetup(peer& p, std::uint16_t callID) {
        auto start = p.read();
        if (!start || start->type != 1) return false;
        p.send(packet(2, startReply(1)));
        auto call = p.read();
        if (!call || call->type != 7 || call->body.size() < 2) return false;
        p.send(packet(8, callReply(callID, std::uint16_t(std::uint8_t(call->body[0]) << 8 | std::uint8_t(call->body[1])), 1)));
        return true;
    }

private:
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<message> received_;
};

}  // namespace ovelix::test
