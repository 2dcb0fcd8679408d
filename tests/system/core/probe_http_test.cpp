// The reload probe's HTTP client (bodies framed by Content-Length, chunked or
// by the end of the connection; one time limit per request) and its origin
// server, on loopback inside the test's own network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/probe_http.h"
#include "fixture.h"

using namespace ovelix;
using namespace std::chrono_literals;

namespace {

// A "proxy" that accepts one connection, keeps the request head and answers
// with whatever the script writes.
class cannedProxy {
public:
    // Port 0 lets the kernel pick a free port, and getsockname reads it back. The socket is bound
    // and listening before the thread exists, so a client may connect as soon as the constructor
    // returns: the backlog holds the connection until accept4 takes it.
    explicit cannedProxy(std::function<void(int fd)> script) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // The thread works on this object's own members, so the object has to stay in place until
        // the destructor has joined it.
        thread_ = std::thread([this, script = std::move(script)] {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // This is the way out when the destructor shuts the listener down and no client ever
            // came: the script is then not run.
            if (c < 0) return;
            char buf[4096];
            // One recv may return just a part of the head, so the pieces are collected until the
            // blank line that ends it. Reading the head first also matters for the close below: on
            // Linux, closing a socket with unread input sends a reset, which could cost the client
            // its answer.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, std::size_t(n));
            }
            script(c);
            ::close(c);
        });
    }
    // The shutdown wakes a thread still blocked in accept4, without which the join would hang. The
    // descriptor is closed after the join, so its number cannot be reused while the thread still
    // works with it.
    ~cannedProxy() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::uint16_t port = 0;
    // Filled by the proxy thread before the script runs, so a test reads it once a scripted answer
    // has arrived.
    std::string request;

private:
    int fd_ = -1;
    std::thread thread_;
};

// With MSG_NOSIGNAL a client that has already gone makes send fail instead of killing the test
// process with SIGPIPE.
void say(int fd, std::string_view text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Waits until the client closes its end (bounded by the client's own limit).
void untilClosed(int fd) {
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

class ProbeHttp : public ktest::privateKernel {};

TEST_F(ProbeHttp, SendsAnAbsoluteURIRequestThatClosesItsConnection) {
    cannedProxy proxy([](int fd) { say(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
    // Nothing has to listen on 8080: the connection goes to the proxy's port, and the origin's
    // port shows up in the request line and the Host header.
    auto r = core::proxyGet(proxy.port, 8080, "/new", 2000ms);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(*r->readAll(1024), "ok");
    EXPECT_EQ(proxy.request.substr(0, proxy.request.find("\r\n")), "GET http://127.0.0.1:8080/new HTTP/1.1");
    EXPECT_NE(proxy.request.find("\r\nHost: 127.0.0.1:8080\r\n"), std::string::npos);
    EXPECT_NE(proxy.request.find("\r\nConnection: close\r\n"), std::string::npos);
}

TEST_F(ProbeHttp, ReadsEachBodyFramingToItsEnd) {
    // In the fourth case the chunk size A is hexadecimal for the ten digits that follow, and
    // chunked framing wins over the Content-Length of 99. The "until close" body has no framing
    // header, so it ends when the proxy closes after the script.
    struct {
        const char* name;
        const char* response;
        const char* body;
    } cases[] = {
        {"length, extra bytes ignored", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhelloEXTRA", "hello"},
        {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
        {"chunked with extensions and trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\nA;x=y\r\n0123456789\r\n0\r\nT: v\r\n\r\n",
         "0123456789"},
        {"until close", "HTTP/1.0 200 OK\r\n\r\nuntil the end", "until the end"},
        {"informational head skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
    };
    for (const auto& c : cases) {
        // Capturing c by reference works because the proxy is destroyed, and its thread joined,
        // before the loop moves on.
        cannedProxy proxy([&](int fd) { say(fd, c.response); });
        auto r = core::proxyGet(proxy.port, 80, "/x", 2000ms);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        auto body = r->readAll(1024);
        ASSERT_TRUE(body) << c.name << ": " << body.error().text();
        EXPECT_EQ(*body, c.body) << c.name;
    }
}

TEST_F(ProbeHttp, AConnectionThatEndsInsideAFramedBodyIsAnUnexpectedEOF) {
    // The bodies stop after 5 of 10 bytes, after a whole chunk but before the closing zero chunk,
    // and after 3 of a chunk's 6 bytes. The heads are complete, so proxyGet succeeds and the error
    // appears in readAll.
    for (const char* response : {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
                                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nready\n\r\n",
                                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nrea"}) {
        cannedProxy proxy([&](int fd) { say(fd, response); });
        auto r = core::proxyGet(proxy.port, 80, "/x", 2000ms);
        ASSERT_TRUE(r) << r.error().text();
        auto body = r->readAll(1024);
        ASSERT_FALSE(body) << response;
        EXPECT_EQ(body.error().text(), "unexpected EOF");
    }
}

TEST_F(ProbeHttp, ReadFullTellsAnEmptyBodyFromAShortOne) {
    {
        cannedProxy proxy([](int fd) { say(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
        auto r = core::proxyGet(proxy.port, 80, "/stream", 2000ms);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->readFull(6).error().text(), "EOF");
    }
    {
        // Without a framing header the close is a regular end of the body, so the error comes from
        // readFull having got 3 of the 6 bytes it was asked for.
        cannedProxy proxy([](int fd) { say(fd, "HTTP/1.1 200 OK\r\n\r\nrea"); });
        auto r = core::proxyGet(proxy.port, 80, "/stream", 2000ms);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->readFull(6).error().text(), "unexpected EOF");
    }
}

TEST_F(ProbeHttp, TheTimeLimitCoversTheHeadAndTheBody) {
    {
        // The proxy reads the request and then stays silent, so the client is still waiting for a
        // head when its 200 ms run out.
        cannedProxy proxy(untilClosed);
        auto r = core::proxyGet(proxy.port, 80, "/new", 200ms);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "Get \"http://127.0.0.1:80/new\": context deadline exceeded "
                                    "(Client.Timeout exceeded while awaiting headers)");
    }
    {
        cannedProxy proxy([](int fd) {
            say(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nready\n\r\n");
            // Holding the connection open is what makes this a timeout: if the script returned
            // here, the close would give "unexpected EOF" instead.
            untilClosed(fd);
        });
        auto r = core::proxyGet(proxy.port, 80, "/stream", 300ms);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r->readFull(6), "ready\n");
        auto rest = r->readAll(1024);
        ASSERT_FALSE(rest);
        EXPECT_EQ(rest.error().text(), "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
    }
}

TEST_F(ProbeHttp, ARefusedOrResetProxyIsARequestError) {
    // The port is free, so nothing listens on it and the connect is refused. The error names both
    // ports: 80 from the URL and this one from the dial.
    auto port = core::freeLoopbackPort();
    ASSERT_TRUE(port);
    auto refused = core::proxyGet(*port, 80, "/new", 1000ms);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), fmt::format("Get \"http://127.0.0.1:80/new\": dial tcp 127.0.0.1:{}: "
                                                  "connect: connection refused", *port));
    cannedProxy reset([](int fd) {
        // Linger switched on with zero seconds turns the close that follows the script into a
        // reset, where a plain close would end the connection in order.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    auto r = core::proxyGet(reset.port, 80, "/new", 1000ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Get \"http://127.0.0.1:80/new\": read: connection reset by peer");
}

TEST_F(ProbeHttp, TheOriginStreamsUntilItsDoneSignalAndAnswersOkElsewhere) {
    core::originServer origin;
    ASSERT_TRUE(origin.start());
    // The origin takes absolute-URI requests too, so it can stand in for the proxy.
    auto plain = core::proxyGet(origin.port(), origin.port(), "/new", 2000ms);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(*plain->readAll(1024), "ok");

    auto stream = core::proxyGet(origin.port(), origin.port(), "/stream", 5000ms);
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(*stream->readFull(6), "ready\n");
    // A second stream whose client goes away ends without more.
    auto gone = core::proxyGet(origin.port(), origin.port(), "/stream", 5000ms);
    ASSERT_TRUE(gone);
    EXPECT_EQ(*gone->readFull(6), "ready\n");
    // The client leaves before the signal is given, so the origin has to finish one stream that
    // nobody reads and still deliver "end" on the other.
    gone->close();
    origin.finishStreams();
    EXPECT_EQ(*stream->readAll(1024), "end\n");
    origin.close();
}

TEST_F(ProbeHttp, ClosingTheOriginEndsStreamsThatAreStillOpen) {
    core::originServer origin;
    ASSERT_TRUE(origin.start());
    auto stream = core::proxyGet(origin.port(), origin.port(), "/stream", 5000ms);
    ASSERT_TRUE(stream);
    EXPECT_EQ(*stream->readFull(6), "ready\n");
    // There is no finishStreams before this close, so the client must see a cut body and not a
    // regular end.
    origin.close();
    auto rest = stream->readAll(1024);
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().text(), "unexpected EOF");
}

}  // namespace
