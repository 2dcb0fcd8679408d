/*
 * Turns message trees into VICI bytes and back, and moves them as length-prefixed packets over one
 * unix stream socket. A request goes down through encodeVici, sendPacket and writeAll; its reply
 * comes up through readExactly, readPacket and readUntil to decodeVici. The session is the shared
 * state: its deadline bounds every wait, and a failed packet read or socket write closes its
 * descriptor, after which further traffic fails with EBADF. Requests must run one at a time,
 * because a reply is matched to its command only by being the next response packet.
 */
#include "ppp/vici.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ovelix::ppp {

namespace {

// Packet types.
constexpr std::uint8_t cmdRequest = 0;
constexpr std::uint8_t cmdResponse = 1;
constexpr std::uint8_t cmdUnknown = 2;
constexpr std::uint8_t eventRegister = 3;
constexpr std::uint8_t eventUnregister = 4;
constexpr std::uint8_t eventConfirm = 5;
constexpr std::uint8_t eventUnknown = 6;
// The highest known type: readPacketOpen refuses anything above it, so a type added later has to
// move that check too.
constexpr std::uint8_t eventPacket = 7;

// Message elements.
constexpr std::uint8_t sectionStart = 1;
constexpr std::uint8_t sectionEnd = 2;
constexpr std::uint8_t keyValue = 3;
constexpr std::uint8_t listStart = 4;
constexpr std::uint8_t listItem = 5;
constexpr std::uint8_t listEnd = 6;

// Counts sections below the root. encodeInto starts the root at depth 0 and decodeVici keeps the
// root as the first entry of its stack, so both accept 32 nested sections and refuse the 33rd.
constexpr int depthLimit = 32;

// The length goes into a single byte, hence the 255 limit. Nothing is appended when the name is
// refused.
Status putName(std::string& out, std::string_view name) {
    if (name.empty() || name.size() > 255) return fail(errorf("vici: name of {} bytes", name.size()));
    out += char(name.size());
    out += name;
    return {};
}

// Two length bytes, high one first: 300 bytes of value are announced as 1 and 44 (1 * 256 + 44).
// An empty value is legal and becomes two zero bytes.
Status putValue(std::string& out, std::string_view value) {
    if (value.size() > 65535) return fail(errorf("vici: value of {} bytes", value.size()));
    out += char(value.size() >> 8);
    out += char(value.size() & 0xff);
    out += value;
    return {};
}

// Appends while it walks the map, so a failure leaves a half-written message in out; callers must
// drop the buffer then, as encodeVici does.
Status encodeInto(std::string& out, const viciMessage& m, int depth) {
    if (depth > depthLimit) return fail("vici: sections nested too deep");
    for (const auto& [key, value] : m) {
        switch (value.type) {
        case viciValue::kind::text:
            out += char(keyValue);
            if (auto ok = putName(out, key); !ok) return ok;
            if (auto ok = putValue(out, value.text); !ok) return ok;
            break;
        case viciValue::kind::list:
            out += char(listStart);
            if (auto ok = putName(out, key); !ok) return ok;
            // An empty list still writes its start and end, so the key survives a round trip.
            for (const auto& item : value.items) {
                out += char(listItem);
                if (auto ok = putValue(out, item); !ok) return ok;
            }
            out += char(listEnd);
            break;
        case viciValue::kind::section:
            out += char(sectionStart);
            if (auto ok = putName(out, key); !ok) return ok;
            if (auto ok = encodeInto(out, value.section, depth + 1); !ok) return ok;
            // The end mark carries no name; the reader pairs it with the innermost open section.
            out += char(sectionEnd);
            break;
        }
    }
    return {};
}

// A reader over one message's bytes.
struct cursor {
    // Only a view: the bytes must outlive the cursor.
    std::string_view data;
    // Never passes data.size(), which keeps the subtraction in take from wrapping around.
    std::size_t at = 0;

    bool more() const { return at < data.size(); }
    Result<std::uint8_t> byte() {
        if (at >= data.size()) return fail("vici: message ends early");
        return std::uint8_t(data[at++]);
    }
    Result<std::string> take(std::size_t n) {
        // Compares with what is left instead of adding n to the position, so a length claimed by
        // the peer cannot reach past the data.
        if (data.size() - at < n) return fail("vici: message ends early");
        std::string s(data.substr(at, n));
        at += n;
        return s;
    }
    Result<std::string> name() {
        auto n = byte();
        if (!n) return fail(n.error());
        return take(*n);
    }
    Result<std::string> value() {
        auto hi = byte();
        if (!hi) return fail(hi.error());
        auto lo = byte();
        if (!lo) return fail(lo.error());
        return take(std::size_t(*hi) << 8 | *lo);
    }
};

Error ioError(std::string_view op, const std::string& path, int e) {
    return Error(fmt::format("{} unix {}: {}", op, path, errnoText(e)), ErrorKind::plain, 0, {errnoError(e)});
}

Error timeoutError(std::string_view op, const std::string& path) {
    return Error(fmt::format("{} unix {}: i/o timeout", op, path), ErrorKind::timeout, 0);
}

// Waits until the socket is ready for events, at most until the deadline.
Status await(viciSession& s, short events, std::string_view op) {
    for (;;) {
        // Recomputed on every turn, so interrupted waits do not extend the deadline. The cast cuts
        // fractions: less than one millisecond left already counts as a time-out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(timeoutError(op, s.path));
        pollfd p{s.fd, events, 0};
        // Round up, so a wait never ends just before the deadline and spins.
        int r = ::poll(&p, 1, int(left.count()) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(ioError(op, s.path, errno));
        // An error or hang-up on the socket also ends the poll with a positive result; the send or
        // recv that follows then reports what happened.
        if (r > 0) return {};
    }
}

Status writeAll(viciSession& s, std::string_view data) {
    if (s.fd < 0) return fail(ioError("write", s.path, EBADF));
    while (!data.empty()) {
        if (auto ready = await(s, POLLOUT, "write"); !ready) return ready;
        // May take only part of the data, hence the loop. Without MSG_NOSIGNAL a peer that has
        // closed would raise SIGPIPE, which ends the process by default; with it the call fails
        // with EPIPE.
        ssize_t n = ::send(s.fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return fail(ioError("write", s.path, errno));
        data.remove_prefix(std::size_t(n));
    }
    return {};
}

// Reads exactly n bytes. `started` tells whether a packet is under way, so
// that a connection closed between packets reads as "EOF" and one closed
// inside a packet as "unexpected EOF".
Result<std::string> readExactly(viciSession& s, std::size_t n, bool started) {
    if (s.fd < 0) return fail(ioError("read", s.path, EBADF));
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        if (auto ready = await(s, POLLIN, "read"); !ready) return fail(ready.error());
        ssize_t r = ::recv(s.fd, out.data() + got, n - got, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r < 0) return fail(ioError("read", s.path, errno));
        // With two of the four header bytes read, got is 2, so the error is "unexpected EOF" even
        // though started is false.
        if (r == 0) return fail(started || got > 0 ? "unexpected EOF" : "EOF");
        got += std::size_t(r);
    }
    return out;
}

struct packet {
    std::uint8_t type = 0;
    std::string name;
    std::string message;
};

// Shared by sendPacket and readPacketOpen so that both agree on the layout: for the other types
// the message follows the type byte directly.
bool named(std::uint8_t type) {
    return type == cmdRequest || type == eventRegister || type == eventUnregister || type == eventPacket;
}

// The length prefix does not count itself. Registering for an event with a seven-letter name gives
// a body of 1 + 1 + 7 = 9 bytes and a frame of 13.
Status sendPacket(viciSession& s, std::uint8_t type, std::string_view name, std::string_view message) {
    std::string body(1, char(type));
    if (named(type))
        if (auto ok = putName(body, name); !ok) return ok;
    body += message;
    // Checked before anything is written, so an oversized request fails without costing the
    // session.
    if (body.size() > viciPacketLimit) return fail(errorf("vici: packet of {} bytes", body.size()));
    std::uint32_t n = std::uint32_t(body.size());
    std::string frame = {char(n >> 24), char(n >> 16 & 0xff), char(n >> 8 & 0xff), char(n & 0xff)};
    frame += body;
    auto sent = writeAll(s, frame);
    // The peer may hold part of a frame by now, and anything sent later would be read as the rest
    // of it.
    if (!sent) s.close();
    return sent;
}

Result<packet> readPacketOpen(viciSession& s) {
    auto head = readExactly(s, 4, false);
    if (!head) return fail(head.error());
    // Goes through uint8_t because char may be signed: a byte of 0x80 or more would otherwise be
    // sign-extended and spoil the length.
    auto b = [&](int i) { return std::uint32_t(std::uint8_t((*head)[i])); };
    std::uint32_t n = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    // Tested before readExactly allocates n bytes. Zero is refused because the type is taken from
    // the first body byte.
    if (n == 0 || n > viciPacketLimit) return fail(errorf("vici: packet of {} bytes", n));
    auto body = readExactly(s, n, true);
    if (!body) return fail(body.error());
    packet p;
    cursor c{*body};
    p.type = std::uint8_t((*body)[0]);
    c.at = 1;
    if (p.type > eventPacket) return fail(errorf("vici: unknown packet type {}", p.type));
    if (named(p.type)) {
        auto name = c.name();
        if (!name) return fail(name.error());
        p.name = std::move(*name);
    }
    p.message = body->substr(c.at);
    return p;
}

// Closes on any failure, a bad length or type included, since the place of the next packet in the
// stream is then unknown.
Result<packet> readPacket(viciSession& s) {
    auto p = readPacketOpen(s);
    if (!p) s.close();
    return p;
}

// Reads until a packet of one of the wanted types; events in between are
// handed to onEvent (the ones of a streamed request) or skipped.
template <class OnEvent>
Result<packet> readUntil(viciSession& s, std::initializer_list<std::uint8_t> wanted, OnEvent&& onEvent) {
    for (;;) {
        auto p = readPacket(s);
        if (!p) return p;
        // Wanted types are tested first; only then does an event count as something in between.
        for (auto w : wanted)
            if (p->type == w) return p;
        if (p->type == eventPacket) {
            // Leaves the session open when the handler fails; viciStream closes it in that case.
            if (auto ok = onEvent(*p); !ok) return fail(ok.error());
            continue;
        }
        s.close();
        return fail(errorf("vici: unexpected packet type {}", p->type));
    }
}

Status noEvent(const packet&) { return {}; }

}  // namespace

// The result points into m, so it is valid only while m lives and the entry is not replaced.
const viciMessage* viciSection(const viciMessage& m, std::string_view key) {
    auto it = m.find(std::string(key));
    if (it == m.end() || it->second.type != viciValue::kind::section) return nullptr;
    return &it->second.section;
}

const std::string* viciText(const viciMessage& m, std::string_view key) {
    auto it = m.find(std::string(key));
    if (it == m.end() || it->second.type != viciValue::kind::text) return nullptr;
    return &it->second.text;
}

Result<std::string> encodeVici(const viciMessage& m) {
    std::string out;
    if (auto ok = encodeInto(out, m, 0); !ok) return fail(ok.error());
    return out;
}

// Iterative, with an explicit stack of open sections, so a hostile nesting
// depth costs a refusal, never the stack.
Result<viciMessage> decodeVici(std::string_view data) {
    viciMessage root;
    // The last entry is the innermost open section. The pointers stay valid while siblings are
    // added, because std::map does not move its nodes on insertion.
    std::vector<viciMessage*> open = {&root};
    cursor c{data};
    while (c.more()) {
        auto element = c.byte();
        if (!element) return fail(element.error());
        switch (*element) {
        case sectionStart: {
            auto name = c.name();
            if (!name) return fail(name.error());
            if (open.size() > std::size_t(depthLimit)) return fail("vici: sections nested too deep");
            auto& slot = (*open.back())[*name];
            // A repeated name starts again from an empty section, dropping the earlier value. No
            // open pointer can dangle, as children of the innermost section are not on the stack.
            slot = viciValue(viciMessage{});
            open.push_back(&slot.section);
            break;
        }
        case sectionEnd:
            // The root must stay on the stack, since every other element is stored through
            // open.back().
            if (open.size() == 1) return fail("vici: section end outside a section");
            open.pop_back();
            break;
        // The last value wins when a key is repeated.
        case keyValue: {
            auto key = c.name();
            if (!key) return fail(key.error());
            auto value = c.value();
            if (!value) return fail(value.error());
            (*open.back())[*key] = viciValue(std::move(*value));
            break;
        }
        case listStart: {
            auto name = c.name();
            if (!name) return fail(name.error());
            std::vector<std::string> items;
            // Lists hold plain values only: any element but an item or the list end is refused,
            // and the list is stored once its end is seen.
            for (;;) {
                auto item = c.byte();
                if (!item) return fail(item.error());
                if (*item == listEnd) break;
                if (*item != listItem) return fail(errorf("vici: element {} inside a list", *item));
                auto value = c.value();
                if (!value) return fail(value.error());
                items.push_back(std::move(*value));
            }
            (*open.back())[*name] = viciValue::list(std::move(items));
            break;
        }
        default:
            return fail(errorf("vici: unknown element {}", *element));
        }
    }
    // Data cut off exactly between two elements passes all the cursor's checks; only the section
    // left open reveals it.
    if (open.size() != 1) return fail("vici: message ends inside a section");
    return root;
}

viciSession::viciSession(viciSession&& other) noexcept
    : fd(other.fd), path(std::move(other.path)), deadline(other.deadline) {
    // Ownership moves with the descriptor; otherwise both destructors would close it.
    other.fd = -1;
}

viciSession& viciSession::operator=(viciSession&& other) noexcept {
    // Without this test a self-move would close the session's own socket.
    if (this != &other) {
        close();
        fd = other.fd;
        path = std::move(other.path);
        deadline = other.deadline;
        other.fd = -1;
    }
    return *this;
}

void viciSession::close() {
    if (fd >= 0) ::close(fd);
    // Makes a second close harmless, which matters because failure paths close early and the
    // destructor closes again.
    fd = -1;
}

Result<viciSession> openVici(std::string_view path, std::chrono::milliseconds connectLimit,
                             std::chrono::milliseconds sessionLimit) {
    std::string where(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Keeps one byte for the terminating NUL, which the zeroed addr supplies.
    if (path.size() >= sizeof addr.sun_path) return fail(ioError("dial", where, ENAMETOOLONG));
    std::memcpy(addr.sun_path, path.data(), path.size());

    // Owns the descriptor from here on, so each early return below closes it.
    viciSession s;
    s.path = where;
    s.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return fail(ioError("dial", where, errno));
    // A blocking connect waits for room in a full listen queue as long as the
    // send time-out allows: that is the connect limit.
    timeval limit{};
    // 1500 ms becomes 1 s and 500000 µs. The limit must be above zero, because a zero SO_SNDTIMEO
    // means no time-out.
    limit.tv_sec = connectLimit.count() / 1000;
    limit.tv_usec = (connectLimit.count() % 1000) * 1000;
    if (::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return fail(ioError("dial", where, errno));
    int r;
    do r = ::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        int e = errno;
        // On a unix socket an expired send time-out shows up as EAGAIN, so it is reported as a
        // time-out and not as a refused connection.
        if (e == EAGAIN || e == EINPROGRESS) return fail(timeoutError("dial", where));
        return fail(Error(fmt::format("dial unix {}: connect: {}", where, errnoText(e)), ErrorKind::plain, 0,
                          {errnoError(e)}));
    }
    // Set once: all requests on this session share the time that remains.
    s.deadline = std::chrono::steady_clock::now() + sessionLimit;
    // Switched only after the connect, which has to block for its time-out to work. From here
    // await does the waiting, and a send or recv that finds nothing ready returns EAGAIN instead
    // of blocking past the deadline.
    int flags = ::fcntl(s.fd, F_GETFL);
    if (flags < 0 || ::fcntl(s.fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(ioError("dial", where, errno));
    return s;
}

Result<viciMessage> viciRequest(viciSession& s, std::string_view command, const viciMessage& message) {
    // Encoded first, so a message that cannot be encoded fails before the socket is touched.
    auto body = encodeVici(message);
    if (!body) return fail(body.error());
    if (auto sent = sendPacket(s, cmdRequest, command, *body); !sent) return fail(sent.error());
    auto reply = readUntil(s, {cmdResponse, cmdUnknown}, noEvent);
    if (!reply) return fail(reply.error());
    // The answer was read in full, so the session stays open for another command.
    if (reply->type == cmdUnknown) return fail(fmt::format("unknown command {}", command));
    auto decoded = decodeVici(reply->message);
    if (!decoded) s.close();
    return decoded;
}

Result<viciStreamed> viciStream(viciSession& s, std::string_view command, std::string_view event,
                                const viciMessage& message) {
    auto body = encodeVici(message);
    if (!body) return fail(body.error());

    // Registration has to be confirmed before the command goes out, or its first events could be
    // missed.
    if (auto sent = sendPacket(s, eventRegister, event, ""); !sent) return fail(sent.error());
    auto confirm = readUntil(s, {eventConfirm, eventUnknown}, noEvent);
    if (!confirm) return fail(confirm.error());
    if (confirm->type == eventUnknown) return fail(fmt::format("unknown event {}", event));

    viciStreamed out;
    if (auto sent = sendPacket(s, cmdRequest, command, *body); !sent) return fail(sent.error());
    auto collect = [&](const packet& p) -> Status {
        if (p.name != event) return {};
        auto m = decodeVici(p.message);
        if (!m) return fail(m.error());
        out.events.push_back(std::move(*m));
        return {};
    };
    auto reply = readUntil(s, {cmdResponse, cmdUnknown}, collect);
    if (!reply) {
        // When collect fails on an undecodable event, the remaining events and the reply are still
        // unread; closing keeps them from being taken for a later answer.
        s.close();
        return fail(reply.error());
    }
    if (reply->type == cmdUnknown) return fail(fmt::format("unknown command {}", command));
    auto decoded = decodeVici(reply->message);
    if (!decoded) {
        s.close();
        return fail(decoded.error());
    }
    out.reply = std::move(*decoded);

    if (auto sent = sendPacket(s, eventUnregister, event, ""); !sent) return fail(sent.error());
    // Events that arrive ahead of the confirmation are skipped here. If this step fails, the
    // collected events and the reply are lost with it.
    auto done = readUntil(s, {eventConfirm, eventUnknown}, noEvent);
    if (!done) return fail(done.error());
    return out;
}

Status viciReplyStatus(const viciMessage& reply) {
    const std::string* success = viciText(reply, "success");
    // A reply without a "success" text counts as success, as not every reply has to carry one.
    if (!success || *success == "yes") return {};
    const std::string* message = viciText(reply, "errmsg");
    return fail(fmt::format("command failed: {}", message ? *message : std::string()));
}

}  // namespace ovelix::ppp
