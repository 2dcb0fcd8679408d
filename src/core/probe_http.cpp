#include "core/probe_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace ovelix::core {

namespace {

// Bounds the request head in the server and the response head in the client. It is tested before
// each further read, so a buffer may pass it by one read.
constexpr std::size_t headLimit = 16384;
constexpr std::size_t lineLimit = 4096;
// Go's HTTP client words a timeout differently before and after the head has arrived; these are
// its two texts.
const std::string timeoutAwaitingHeaders = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
const std::string timeoutReadingBody = "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

// Rounds down, so with less than a millisecond left poll returns at once. The cap of 1000 seconds
// keeps the cast to int in range.
int remainingMillis(probeClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - probeClock::now()).count();
    if (left <= 0) return 0;
    return left > 1000000 ? 1000000 : int(left);
}

// Waits until the descriptor is ready for the events; false at the deadline.
bool waitReady(int fd, short events, probeClock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        // The remaining time is computed afresh in each round, so interruptions by signals do not
        // lengthen the wait.
        int n = ::poll(&p, 1, remainingMillis(deadline));
        // poll also reports errors and hang-ups this way; the next call on the socket then brings
        // them to light.
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return true;  // the following call reports the error
    }
}

// Port 0 asks the kernel for a free one when the address is bound.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// For the server's blocking sockets: sends on until all is gone or an error occurs. MSG_NOSIGNAL
// turns a vanished client into EPIPE; otherwise SIGPIPE would end the whole process.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

// Changes only A to Z, independent of the locale, as suits header names.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int newEventFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// The threads only poll these descriptors and do not read them, so the counter stays above zero:
// one raise wakes all waiting threads and those that poll later. A negative descriptor is ignored.
void raise(int fd) {
    std::uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

}  // namespace

// ---------------------------------------------------------------- client

proxyResponse::~proxyResponse() { close(); }

// The assignment closes the descriptor it finds, so fd_ must already be -1 at this point.
proxyResponse::proxyResponse(proxyResponse&& other) noexcept { *this = std::move(other); }

proxyResponse& proxyResponse::operator=(proxyResponse&& other) noexcept {
    if (this == &other) return *this;
    close();
    status = other.status;
    url_ = std::move(other.url_);
    fd_ = other.fd_;
    // The source gives up the descriptor, otherwise both objects would close it.
    other.fd_ = -1;
    deadline_ = other.deadline_;
    buffer_ = std::move(other.buffer_);
    framing_ = other.framing_;
    remaining_ = other.remaining_;
    chunk_ = other.chunk_;
    ended_ = other.ended_;
    return *this;
}

// May be called repeatedly. Bytes already buffered can still be read afterwards; the first read
// that needs the socket fails.
void proxyResponse::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Appends one receive to buffer_ and returns its length, 0 when the peer has finished. The
// deadline was set before the connect, so slow body reads use up what is left of the whole
// request's time.
Result<std::size_t> proxyResponse::fill() {
    if (fd_ < 0) return fail("read on closed response body");
    char chunk[16384];
    for (;;) {
        if (!waitReady(fd_, POLLIN, deadline_)) return fail(Error(timeoutReadingBody, ErrorKind::timeout, 0));
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n >= 0) {
            buffer_.append(chunk, std::size_t(n));
            return std::size_t(n);
        }
        // Readiness can be a false alarm on a non-blocking socket, so EAGAIN goes back to waiting.
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(wrap(errnoError(errno), "read"));
    }
}

// Takes one line without its CRLF. False means the connection ended before the line was complete.
Result<bool> proxyResponse::line(std::string& out) {
    for (;;) {
        auto end = buffer_.find("\r\n");
        if (end != std::string::npos) {
            out = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            return true;
        }
        // Reached only while no line end is in the buffer, so it stops a peer that sends endless
        // text without CRLF.
        if (buffer_.size() > lineLimit) return fail("malformed chunked encoding");
        auto got = fill();
        if (!got) return fail(got.error());
        if (*got == 0) return false;
    }
}

// Needs max and remaining_ above 0, otherwise it would return an empty string, which read's
// callers take for the end. It hands out what is buffered and may give less than max. A connection
// that ends with bytes outstanding is an error.
Result<std::string> proxyResponse::take(std::size_t max) {
    if (buffer_.empty()) {
        auto got = fill();
        if (!got) return fail(got.error());
        if (*got == 0) return fail("unexpected EOF");
    }
    auto n = std::size_t(std::min<std::uint64_t>({std::uint64_t(max), remaining_, std::uint64_t(buffer_.size())}));
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    remaining_ -= n;
    return out;
}

// An empty result means the end of the body, or a max of 0; while the body goes on, read waits for
// at least one byte.
Result<std::string> proxyResponse::read(std::size_t max) {
    if (max == 0) return std::string();
    for (;;) {
        if (ended_) return std::string();
        switch (framing_) {
        case framing::untilClose: {
            if (buffer_.empty()) {
                auto got = fill();
                if (!got) return fail(got.error());
                if (*got == 0) {
                    // With this framing the close itself is the end mark, so a body that was cut
                    // short looks the same as a complete one.
                    ended_ = true;
                    return std::string();
                }
            }
            std::string out = buffer_.substr(0, max);
            buffer_.erase(0, out.size());
            return out;
        }
        case framing::length: {
            if (remaining_ == 0) {
                ended_ = true;
                return std::string();
            }
            return take(max);
        }
        // For "6 CRLF ready LF CRLF 0 CRLF CRLF" the states run so: size sets remaining_ to 6,
        // data hands out the six bytes, dataEnd takes the CRLF, size reads 0 and moves to trailer,
        // and the empty line there leads to done.
        case framing::chunked: {
            std::string text;
            switch (chunk_) {
            case chunkState::size: {
                auto got = line(text);
                if (!got) return fail(got.error());
                if (!*got) return fail("unexpected EOF");
                // A semicolon starts a chunk extension, which is dropped: "1a;x=1" becomes "1a",
                // that is 26. The number must fill the whole text, so "0x1a" and "1a z" are
                // malformed.
                std::string_view size = trim(std::string_view(text).substr(0, text.find(';')));
                std::uint64_t n = 0;
                auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
                if (size.empty() || ec != std::errc() || end != size.data() + size.size())
                    return fail("malformed chunked encoding");
                remaining_ = n;
                chunk_ = n == 0 ? chunkState::trailer : chunkState::data;
                continue;
            }
            case chunkState::data: {
                auto out = take(max);
                // When max is smaller than the chunk the state stays at data, and the next call
                // carries on with the rest.
                if (out && remaining_ == 0) chunk_ = chunkState::dataEnd;
                return out;
            }
            case chunkState::dataEnd: {
                auto got = line(text);
                if (!got) return fail(got.error());
                if (!*got) return fail("unexpected EOF");
                // Anything between the data and its CRLF means the announced size was wrong.
                if (!text.empty()) return fail("malformed chunked encoding");
                chunk_ = chunkState::size;
                continue;
            }
            case chunkState::trailer: {
                auto got = line(text);
                if (!got) return fail(got.error());
                if (!*got) return fail("unexpected EOF");
                // Trailer fields are read and dropped; the empty line after them completes the
                // body.
                if (text.empty()) chunk_ = chunkState::done;
                continue;
            }
            case chunkState::done:
                ended_ = true;
                return std::string();
            }
        }
        }
    }
}

// An end before the first byte is "EOF", one after some bytes "unexpected EOF". It asks only for
// what is missing, so nothing past n is taken from the body.
Result<std::string> proxyResponse::readFull(std::size_t n) {
    std::string out;
    while (out.size() < n) {
        auto part = read(n - out.size());
        if (!part) return fail(part.error());
        if (part->empty()) return fail(out.empty() ? "EOF" : "unexpected EOF");
        out += *part;
    }
    return out;
}

Result<std::string> proxyResponse::readAll(std::size_t max) {
    std::string out;
    for (;;) {
        // The extra byte tells a body of exactly max bytes from a longer one: with max 10 and 10
        // bytes read it asks for 1 more, and an empty answer means the body fits. The request
        // cannot drop to 0, which would look like the end.
        auto part = read(max + 1 - out.size());
        if (!part) return fail(part.error());
        if (part->empty()) return out;
        out += *part;
        if (out.size() > max) return fail(fmt::format("response body longer than {} bytes", max));
    }
}

Result<proxyResponse> proxyGet(std::uint16_t proxyPort, std::uint16_t originPort, std::string_view path,
                               std::chrono::milliseconds limit) {
    proxyResponse r;
    r.url_ = fmt::format("http://127.0.0.1:{}{}", originPort, path);
    // One deadline for connecting, sending, the head and all later reads of the body.
    r.deadline_ = probeClock::now() + limit;
    auto requestError = [&](const Error& cause) { return fail(wrapf(cause, "Get \"{}\"", r.url_)); };

    r.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (r.fd_ < 0) return requestError(wrap(errnoError(errno), "dial tcp: socket"));
    auto proxy = loopback(proxyPort);
    auto dialError = [&](int e) {
        return requestError(wrap(errnoError(e), fmt::format("dial tcp 127.0.0.1:{}: connect", proxyPort)));
    };
    if (::connect(r.fd_, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) {
        // A non-blocking connect normally goes on in the background. The socket turns writable
        // when the attempt ends, well or badly, and SO_ERROR then tells which.
        if (errno != EINPROGRESS) return dialError(errno);
        if (!waitReady(r.fd_, POLLOUT, r.deadline_))
            return requestError(Error(timeoutAwaitingHeaders, ErrorKind::timeout, 0));
        int soError = 0;
        socklen_t len = sizeof soError;
        if (::getsockopt(r.fd_, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
        if (soError != 0) return dialError(soError);
    }
    // The request line carries the full URL, the form by which a proxy learns the destination; a
    // bare path would address the proxy itself.
    std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: ovelix-core-check\r\nConnection: close\r\n\r\n",
        r.url_, originPort);
    std::string_view rest = request;
    while (!rest.empty()) {
        if (!waitReady(r.fd_, POLLOUT, r.deadline_))
            return requestError(Error(timeoutAwaitingHeaders, ErrorKind::timeout, 0));
        ssize_t n = ::send(r.fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return requestError(wrap(errnoError(errno), "write"));
        }
        rest.remove_prefix(std::size_t(n));
    }

    // The response head; informational (1xx) heads are skipped.
    for (;;) {
        std::size_t end;
        while ((end = r.buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (r.buffer_.size() > headLimit) return requestError(Error("malformed HTTP response: head too long"));
            auto got = r.fill();
            if (!got) {
                // fill words its timeout for the body phase, so it is replaced by the text for the
                // head.
                if (got.error().has(ErrorKind::timeout))
                    return requestError(Error(timeoutAwaitingHeaders, ErrorKind::timeout, 0));
                return requestError(got.error());
            }
            if (*got == 0) return requestError(Error(r.buffer_.empty() ? "EOF" : "unexpected EOF"));
        }
        std::string head = r.buffer_.substr(0, end);
        // Whatever came after the empty line stays in buffer_, as the start of the body or of the
        // next head.
        r.buffer_.erase(0, end + 4);
        std::string_view h = head;
        std::string_view statusLine = h.substr(0, h.find("\r\n"));
        // In "HTTP/1.1 200 OK" the space is at index 8 and the code at 9 to 11, hence at least 12
        // characters.
        if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ')
            return requestError(errorf("malformed HTTP response {}", std::string(statusLine)));
        int status = 0;
        auto code = statusLine.substr(9, 3);
        auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
        if (ec != std::errc() || p != code.data() + code.size() || status < 100)
            return requestError(errorf("malformed HTTP status code {}", std::string(code)));
        if (status < 200) continue;
        r.status = status;
        r.framing_ = proxyResponse::framing::untilClose;
        // Starts at the CRLF after the status line, and each round first steps over that CRLF. The
        // last field has none because the head was cut before its final one.
        std::size_t pos = statusLine.size();
        while (pos < h.size()) {
            pos += 2;
            std::size_t next = h.find("\r\n", pos);
            std::string_view field = h.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
            pos = next == std::string_view::npos ? h.size() : next;
            auto colon = field.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name = lower(trim(field.substr(0, colon)));
            std::string value = lower(trim(field.substr(colon + 1)));
            // Chunked wins over Content-Length in either order: it overwrites an earlier length,
            // and a later length is skipped.
            if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) {
                r.framing_ = proxyResponse::framing::chunked;
            } else if (name == "content-length" && r.framing_ != proxyResponse::framing::chunked) {
                std::uint64_t n = 0;
                auto [q, e] = std::from_chars(value.data(), value.data() + value.size(), n);
                if (value.empty() || e != std::errc() || q != value.data() + value.size())
                    return requestError(errorf("bad Content-Length {}", value));
                r.framing_ = proxyResponse::framing::length;
                r.remaining_ = n;
            }
        }
        // These answers have no body even when a length is announced, so the first read must
        // report the end without waiting.
        if (status == 204 || status == 304) {
            r.framing_ = proxyResponse::framing::length;
            r.remaining_ = 0;
        }
        return r;
    }
}

// ---------------------------------------------------------------- origin

originServer::~originServer() { close(); }

Status originServer::start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return fail(wrap(errnoError(errno), "listen tcp 127.0.0.1:0: socket"));
    auto any = loopback(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(listener_, 64) != 0)
        return fail(wrap(errnoError(errno), "listen tcp 127.0.0.1:0: bind"));
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
        return fail(wrap(errnoError(errno), "listen tcp 127.0.0.1:0: getsockname"));
    port_ = ntohs(bound.sin_port);
    stop_ = newEventFd();
    done_ = newEventFd();
    // Descriptors opened before a failure are left to close, which the destructor also calls.
    if (stop_ < 0 || done_ < 0) return fail(wrap(errnoError(errno), "eventfd"));
    try {
        // Started last, because the thread uses listener_ and stop_ from its first step.
        acceptor_ = std::thread([this] { acceptLoop(); });
    } catch (const std::system_error& e) {
        return fail(errnoError(e.code().value()));
    }
    return {};
}

// done_ stays raised, so a /stream request that arrives later gets its first and last chunk
// straight away.
void originServer::finishStreams() { raise(done_); }

void originServer::close() {
    // The order matters: the accepting thread is joined first so that no connection is added
    // afterwards, then the connection threads, and the descriptors are closed last because those
    // threads poll them.
    raise(stop_);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mu_);
        connections.swap(connections_);
    }
    for (auto& t : connections)
        if (t.joinable()) t.join();
    // With -1 in place a second close finds nothing to raise, join or close.
    for (int* fd : {&listener_, &stop_, &done_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void originServer::acceptLoop() {
    for (;;) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listener, so a waiting client cannot delay the stop.
        if (p[1].revents) return;
        if (!p[0].revents) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept concerns that one attempt; the loop polls again.
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        try {
            // From here the new thread owns the descriptor and closes it. If no thread can be
            // started, it is closed below. Finished threads stay in the list until close joins
            // them.
            connections_.emplace_back([this, fd] { serve(fd); });
        } catch (const std::system_error&) {
            ::close(fd);
        }
    }
}

void originServer::serve(int fd) {
    struct closeOnExit {
        int fd;
        ~closeOnExit() { ::close(fd); }
    } guard{fd};
    // The request head, read while the server is not stopping.
    std::string head;
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > headLimit) return;
        // stop_ is watched too, so a client that sends nothing cannot hold up close.
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        head.append(chunk, std::size_t(n));
    }
    std::string_view requestLine = std::string_view(head).substr(0, head.find("\r\n"));
    auto first = requestLine.find(' ');
    auto second = first == std::string_view::npos ? first : requestLine.find(' ', first + 1);
    std::string_view target = first == std::string_view::npos
                                  ? std::string_view{}
                                  : requestLine.substr(first + 1, second == std::string_view::npos ? second : second - first - 1);
    if (target.starts_with("http://")) {
        target.remove_prefix(7);
        auto slash = target.find('/');
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    target = target.substr(0, target.find('?'));

    if (target != "/stream") {
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
                    "Connection: close\r\n\r\nok");
        ::shutdown(fd, SHUT_WR);
        return;
    }
    // The 6 counts "ready" and its line feed. The body is left open, so the client can read this
    // much and then wait.
    if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
                     "\r\n6\r\nready\n\r\n"))
        return;
    for (;;) {
        pollfd p[3] = {{fd, POLLIN | POLLRDHUP, 0}, {done_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(p, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A stop drops the connection without the final chunk, so a client still reading gets an
        // error and not a normal end.
        if (p[2].revents) return;
        if (p[1].revents) {
            // The 4 counts "end" and its line feed, and the chunk of size 0 closes the body, which
            // is then "ready" and "end" on two lines.
            sendAll(fd, "4\r\nend\n\r\n0\r\n\r\n");
            ::shutdown(fd, SHUT_WR);
            return;
        }
        if (p[0].revents) {
            // The client went away (or sent more, which this server ignores).
            ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            // Taking the extra bytes out keeps poll from reporting them again at once.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
            if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) return;
        }
    }
}

// Lets the kernel pick a port and closes the listener on return. The port is free then but not
// reserved, so the caller must be ready for a bind that fails.
Result<std::uint16_t> freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(wrap(errnoError(errno), "listen tcp 127.0.0.1:0: socket"));
    struct closeOnExit {
        int fd;
        ~closeOnExit() { ::close(fd); }
    } guard{fd};
    auto any = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(fd, 1) != 0)
        return fail(wrap(errnoError(errno), "listen tcp 127.0.0.1:0: bind"));
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
        return fail(wrap(errnoError(errno), "listen tcp 127.0.0.1:0: getsockname"));
    return std::uint16_t(ntohs(bound.sin_port));
}

// True once the kernel has completed the connection, which is closed again at once; the listener
// sees a short connection without data.
bool loopbackAccepts(std::uint16_t port, std::chrono::milliseconds limit) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    struct closeOnExit {
        int fd;
        ~closeOnExit() { ::close(fd); }
    } guard{fd};
    auto to = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return true;
    if (errno != EINPROGRESS) return false;
    if (!waitReady(fd, POLLOUT, probeClock::now() + limit)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    // A refused connection also makes the socket writable, so only an SO_ERROR of 0 counts as
    // accepted.
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace ovelix::core
