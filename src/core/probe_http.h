// The reload probe's HTTP pieces: a one-request-per-connection client that
// sends its GET through an HTTP proxy (absolute URI, "Connection: close") and
// reads Content-Length, chunked and close-delimited bodies under one deadline
// per request, and the loopback origin server the probe drives through the
// core.
//
// Module core (floor 4). Includes base, system, config, render, corebundle
// and runtime only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace ovelix::core {

using probeClock = std::chrono::steady_clock;

// One response being read: the status and a body reader. The connection is
// closed by the destructor (or close()).
class proxyResponse {
public:
    proxyResponse() = default;
    ~proxyResponse();
    proxyResponse(const proxyResponse&) = delete;
    proxyResponse& operator=(const proxyResponse&) = delete;
    proxyResponse(proxyResponse&& other) noexcept;
    proxyResponse& operator=(proxyResponse&& other) noexcept;

    int status = 0;

    // Up to max bytes of the body; empty at its end. Errors: "unexpected EOF"
    // when the connection ends inside a framed body, the read error, or the
    // request's time limit.
    Result<std::string> read(std::size_t max);
    // Exactly n bytes, as io.ReadFull: "EOF" when the body ended before any
    // byte, "unexpected EOF" when it ended after some.
    Result<std::string> readFull(std::size_t n);
    // The rest of the body, at most max bytes (more is an error).
    Result<std::string> readAll(std::size_t max);
    void close();

private:
    friend Result<proxyResponse> proxyGet(std::uint16_t, std::uint16_t, std::string_view, std::chrono::milliseconds);
    enum class framing { length, chunked, untilClose };
    enum class chunkState { size, data, dataEnd, trailer, done };

    Result<std::size_t> fill();  // more raw bytes into buffer_; 0 at end of stream
    Result<bool> line(std::string& out);  // a CRLF line from the raw stream; false at end of stream
    Result<std::string> take(std::size_t max);  // up to max of the remaining_ framed bytes
    std::string url_;
    int fd_ = -1;
    probeClock::time_point deadline_{};
    std::string buffer_;  // raw bytes received and not yet consumed
    framing framing_ = framing::untilClose;
    std::uint64_t remaining_ = 0;  // of the Content-Length body, or of the current chunk
    chunkState chunk_ = chunkState::size;
    bool ended_ = false;
};

// GET http://127.0.0.1:ORIGIN/PATH through the HTTP proxy at
// 127.0.0.1:PROXY, on a connection of its own. The limit covers everything
// from connecting to the end of the body. Request errors read as Go's client
// words them: Get "<url>": <cause>.
Result<proxyResponse> proxyGet(std::uint16_t proxyPort, std::uint16_t originPort, std::string_view path,
                               std::chrono::milliseconds limit);

// The loopback origin: "/stream" replies "ready\n" at once and "end\n" when
// the done signal is raised (nothing more when its connection closes first);
// any other path replies "ok". Bodies are chunked, so a cut stream is told
// from a finished one.
class originServer {
public:
    originServer() = default;
    ~originServer();
    originServer(const originServer&) = delete;
    originServer& operator=(const originServer&) = delete;

    // Listens on 127.0.0.1:0 and starts serving.
    Status start();
    std::uint16_t port() const { return port_; }
    // The probe's done signal: open streams end with "end\n".
    void finishStreams();
    // Stops serving and closes every connection; waits for its tasks.
    void close();

private:
    void acceptLoop();
    void serve(int fd);

    int listener_ = -1;
    int stop_ = -1;  // eventfd: raised by close()
    int done_ = -1;  // eventfd: raised by finishStreams()
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> connections_;
};

// A free loopback TCP port: a listener on 127.0.0.1:0, closed at once.
Result<std::uint16_t> freeLoopbackPort();

// Whether a TCP connect to 127.0.0.1:port succeeds within the limit (the
// connection is closed at once).
bool loopbackAccepts(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace ovelix::core
