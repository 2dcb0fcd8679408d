// The nested PPTP client: one PPTP tunnel whose control connection and GRE
// traffic carry a nested mark, so that policy routing sends both through an
// outer tunnel. It speaks the PPTP control protocol (RFC 2637) itself over
// TCP 1723, opens the kernel's PPTP GRE socket and hands it to pppd's pptp
// plugin as descriptor 3; no netifd interface is involved. It runs as the
// hidden "nested-pptp" worker, a child of the controller.
//
// Module floor: ppp (floor 6). Includes base, system, config and runtime only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/netaddr.h"
#include "config/records.h"

namespace ovelix::ppp {

inline constexpr std::uint16_t pptpControlPort = 1723;
inline constexpr std::uint32_t pptpMagicCookie = 0x1a2b3c4d;
inline constexpr std::size_t pptpHeaderSize = 12;
inline constexpr std::size_t pptpMaxBody = 144;

// Control message types used here.
enum pptpType : std::uint16_t {
    pptpStartRequest = 1,
    pptpStartReply = 2,
    pptpStopRequest = 3,
    pptpEchoRequest = 5,
    pptpEchoReply = 6,
    pptpCallRequest = 7,
    pptpCallReply = 8,
    pptpCallClearRequest = 12,
    pptpCallDisconnectNotify = 13,
};

// One control connection: a connected TCP socket with Go-style absolute
// deadlines. Writes are serialised, so an echo request of the main loop and
// an echo reply of the control reader each go out as one whole message.
// `interrupt` wakes every blocked read and write for good (used on
// cancellation); the descriptor is closed by the destructor.
struct pptpConn {
    using clock = std::chrono::steady_clock;
    int fd = -1;
    std::optional<clock::time_point> readDeadline;
    std::optional<clock::time_point> writeDeadline;
    std::mutex writeLock;

    int wake = -1;  // eventfd that `interrupt` fires

    explicit pptpConn(int socket);
    ~pptpConn();
    pptpConn(const pptpConn&) = delete;
    pptpConn& operator=(const pptpConn&) = delete;

    // Reads exactly n bytes; EOF is the error "EOF" (or "unexpected EOF" mid-way),
    // a passed read deadline "i/o timeout".
    Status readFull(std::uint8_t* into, std::size_t n);
    // Writes all bytes as one message under the write lock. A `deadline`
    // bounds this one write in place of writeDeadline, so the limit of one
    // message never reaches a later write of another.
    Status writeAll(std::string_view bytes, std::optional<clock::time_point> deadline = std::nullopt);
    void interrupt();
    int wakeFd() const { return wake; }
};

struct pptpMessage {
    std::uint16_t type = 0;
    std::string body;
};

// Frames one control message: the 12-byte header and the body.
std::string pptpPacket(std::uint16_t type, std::string_view body);

// Reads one control message; a header with a body length outside 0..144, a
// message type other than 1 or another cookie is "invalid PPTP control packet".
Result<pptpMessage> readPPTP(pptpConn& conn);

// Writes one message and reads one, whose type must be the request type + 1
// ("unexpected PPTP control message %d").
Result<std::string> pptpExchange(pptpConn& conn, std::uint16_t type, std::string_view body);

// The request bodies sent by the client.
std::string pptpStartBody();
std::string pptpCallBody(std::uint16_t localCallID);
std::string pptpEchoRequestBody(std::uint32_t identifier);
std::string pptpEchoReplyBody(std::uint32_t identifier);

// Start-Control-Connection and Outgoing-Call: the peer's call ID.
Result<std::uint16_t> pptpOpenCall(pptpConn& conn, std::uint16_t localCallID);

// Serves the control connection after set-up: answers echo requests and ends
// with "PPTP 对端结束会话" when the peer ends the session; a read error (also
// no message within `idle`) ends it with that error.
Status maintainPPTPControl(pptpConn& conn, std::chrono::milliseconds idle = std::chrono::seconds(90));

// The packed 30-byte PPPoX address of a PPTP socket; none means unspecified.
std::array<std::uint8_t, 30> pptpSockaddr(const std::optional<net::Addr>& address, std::uint16_t callID);

// The kernel PPTP GRE socket of a call, connected to the peer.
struct pptpCall {
    int gre = -1;  // owned by the caller
    std::uint16_t localCallID = 0;
    std::uint16_t peerCallID = 0;
};
Result<pptpCall> pptpGRE(pptpConn& conn, const net::Addr& peer, std::uint32_t mark);

// Handles of fw4 input rules carrying the comment, in listing order.
Result<std::vector<std::string>> pptpInputHandles(const std::string& comment);

// Texts fed to nft: the dial table that re-marks this call's outgoing GRE,
// and the input rule that lets the call's GRE in from the outer device.
std::string nestedPPTPTableName(const std::string& network);
std::string nestedPPTPDialTable(const std::string& network, const std::string& peer, std::uint16_t peerCallID,
                                std::uint32_t mark);
std::string nestedPPTPInputComment(const std::string& network, std::uint16_t localCallID);
std::string nestedPPTPInputRule(const std::string& device, const std::string& peer, const std::string& local,
                                std::uint16_t localCallID, const std::string& comment);

// Handles of the input rules of the network's calls (of every network's
// when it is empty), in listing order.
Result<std::vector<std::string>> nestedPPTPInputHandles(const std::string& network);

// Removes the dial table and every input rule of the network's calls. A
// worker removes its own on the way out; this is for one that was killed
// before it could (its stop escalated to SIGKILL, or it crashed).
void dropNestedPPTPFirewall(const std::string& network);

// The private options file's content (credentials for pppd).
std::string nestedPPTPOptions(const config::rule& exit);
// pppd's arguments after its program path.
std::vector<std::string> nestedPPPDArguments(const std::string& network, const config::rule& exit,
                                             const std::string& optionsFile);

// Timings and programs of the worker; the defaults are the real ones, tests
// shorten them.
struct nestedPPTPSettings {
    std::chrono::milliseconds dialLimit{5000};
    std::chrono::milliseconds setupLimit{8000};
    std::chrono::milliseconds echoInterval{25000};
    std::chrono::milliseconds echoWriteLimit{5000};
    std::chrono::milliseconds inputCheck{3000};
    std::chrono::milliseconds controlIdle{90000};
    std::chrono::milliseconds pppdGrace{2000};
    std::uint16_t port = pptpControlPort;
    std::string pppd = "/usr/sbin/pppd";
    std::string statusDir;  // empty: the PID file's real place
    // Opens the call's GRE socket; empty: pptpGRE.
    std::function<Result<pptpCall>(pptpConn&, const net::Addr&, std::uint32_t)> openCall;
};

// What the controller writes to a nested PPTP worker's standard input.
struct nestedPPTPRequest {
    config::rule Inner;  // the inner PPTP exit in its configuration form
    std::string Device;  // the outer device
    std::uint32_t Mark = 0;
    friend bool operator==(const nestedPPTPRequest&, const nestedPPTPRequest&) = default;
};
const json::recordTable<nestedPPTPRequest>& jsonTable(const nestedPPTPRequest*);

// The largest request the worker reads.
inline constexpr std::size_t nestedPPTPRequestLimit = 1 << 20;

// Runs the tunnel of `inner` through the outer device until it ends: a stop
// request (no error), the end of the control connection, an echo write
// error or pppd's exit. Leaves no table, rule, file or directory behind.
Status runNestedPPTP(std::stop_token stop, const std::string& device, std::uint32_t mark,
                     const config::rule& inner, const nestedPPTPSettings& settings = {});

}  // namespace ovelix::ppp
