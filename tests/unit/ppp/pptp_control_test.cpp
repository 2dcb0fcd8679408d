// The PPTP control protocol of the nested client against a scripted server on
// loopback: the exact requests, the replies it refuses, and the service of
// the control connection after set-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ppp/nested_pptp_client.h"
#include "support/pptp_server.h"

using namespace ovelix;
using namespace ovelix::ppp;
using server = ovelix::test::pptpServer;

namespace {

// A connect failure is reported with EXPECT_EQ because the ASSERT macros return without a value
// and cannot be used in a function that returns one.
std::unique_ptr<pptpConn> connectTo(std::uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto c = std::make_unique<pptpConn>(s);
    // Both deadlines are one fixed point in time, not a limit per call, so the exchange as a whole
    // has ten seconds and a stuck script fails the test instead of hanging it.
    c->readDeadline = c->writeDeadline = pptpConn::clock::now() + std::chrono::seconds(10);
    return c;
}

// The bytes are taken as unsigned so that values from 0x80 up index the digit table correctly.
std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The argument counts bytes and each byte is two hex digits, so zeros(58) is 116 characters: the
// padding that brings the 6 bytes of "Ovelix" to 64.
std::string zeros(std::size_t n) { return std::string(n * 2, '0'); }

}  // namespace

// The two call IDs differ, and so do the bytes within each. Returning our own 0x0102 instead of
// the server's 0x4321, or swapping bytes, therefore fails the test.
TEST(PPTPOpenCall, SendsExactStartAndOutgoingCallRequestsAndTakesThePeerCallID) {
    server s([](server::peer& p) { server::answerSetup(p, 0x4321); });
    auto conn = connectTo(s.port());
    auto peerCall = pptpOpenCall(*conn, 0x0102);
    ASSERT_TRUE(peerCall) << peerCall.error().text();
    EXPECT_EQ(*peerCall, 0x4321);
    // The script is joined before its record is read, so the requests are compared after the
    // server has finished with them.
    s.join();
    auto got = s.received();
    ASSERT_EQ(got.size(), 2u);
    // Length 156, control message, cookie, type 1; version 1.0, framing and
    // bearer 3, host name "Ovelix" padded to 64, empty vendor string.
    EXPECT_EQ(hex(got[0].bytes), "009c" "0001" "1a2b3c4d" "0001" "0000"
                                 "0100" "0000" "00000003" "00000003" "0000" "0000"
                                 "4f76656c6978" + zeros(58) + zeros(64));
    // Length 168, type 7: call ID and serial number, 2400..100000000 BPS,
    // bearer and framing 3, window 50, no delay, no phone number.
    EXPECT_EQ(hex(got[1].bytes), "00a8" "0001" "1a2b3c4d" "0007" "0000"
                                 "0102" "0102" "00000960" "05f5e100" "00000003" "00000003"
                                 "0032" "0000" "0000" "0000" + zeros(64) + zeros(64));
}

TEST(PPTPOpenCall, RefusesWrongRepliesWithTheirMessages) {
    // The prefix of the error tells the stage: faults in reading the start reply are reported
    // under one text and those in reading the call reply under another. An empty callReply means
    // that the exchange is expected to fail at the start reply. The two length rows replace just
    // the first two bytes of a packet, so the wrong length alone causes the refusal. A call reply
    // must name our own call ID: 0x0103 is refused where 0x0102 was sent.
    struct row {
        const char* what;
        std::string startReply;  // empty: the server closes instead
        std::string callReply;
        std::string want;
    } rows[] = {
        {"start result 2", server::packet(2, server::startReply(2)), "", "PPTP 服务器拒绝控制连接"},
        {"start reply short", server::packet(2, server::startReply(1, 140)), "", "PPTP 服务器拒绝控制连接"},
        {"start reply of another type", server::packet(4, server::startReply(1)), "",
         "PPTP 控制连接: unexpected PPTP control message 4"},
        {"length below 12", server::u16(11) + server::packet(2, "").substr(2), "",
         "PPTP 控制连接: invalid PPTP control packet"},
        {"length above 156", server::u16(157) + server::packet(2, server::startReply(1)).substr(2), "",
         "PPTP 控制连接: invalid PPTP control packet"},
        {"another cookie", server::packet(2, server::startReply(1), 0x1a2b3c4e), "",
         "PPTP 控制连接: invalid PPTP control packet"},
        {"management message", server::packet(2, server::startReply(1), 0x1a2b3c4d, 2), "",
         "PPTP 控制连接: invalid PPTP control packet"},
        {"server closes", "", "", "PPTP 控制连接: EOF"},
        {"call reply with another peer's call ID", server::packet(2, server::startReply(1)),
         server::packet(8, server::callReply(9, 0x0103, 1)), "PPTP 会话响应无效"},
        {"call reply short", server::packet(2, server::startReply(1)),
         server::packet(8, server::callReply(9, 0x0102, 1, 0, 16)), "PPTP 会话响应无效"},
        {"call refused", server::packet(2, server::startReply(1)),
         server::packet(8, server::callReply(9, 0x0102, 3, 5)), "PPTP 服务器拒绝会话，结果 3，错误 5"},
        {"call reply of another type", server::packet(2, server::startReply(1)),
         server::packet(13, server::callReply(9, 0x0102, 1)), "PPTP 建立会话: unexpected PPTP control message 13"},
    };
    for (const auto& r : rows) {
        // The script follows the order of the protocol, reading a request before each answer. For
        // the row without a start reply it returns after the first read, which the client sees as
        // EOF.
        server s([&](server::peer& p) {
            if (!p.read()) return;
            if (r.startReply.empty()) return;
            p.send(r.startReply);
            if (r.callReply.empty() || !p.read()) return;
            p.send(r.callReply);
            p.awaitClose(2000);
        });
        auto conn = connectTo(s.port());
        auto got = pptpOpenCall(*conn, 0x0102);
        ASSERT_FALSE(got) << r.what;
        EXPECT_EQ(got.error().text(), r.want) << r.what;
        conn.reset();
    }
}

// Types 3, 12 and 13 each end the session with the same error. The function reports even this
// orderly end as an error, so a caller tells the cases apart by the text.
TEST(MaintainPPTPControl, AnswersEchoRequestsIgnoresOthersAndEndsWhenThePeerEndsTheSession) {
    for (std::uint16_t ending : {3, 12, 13}) {
        // The script waits for the answer to echo 7 before it sends the two messages to be
        // ignored, and then sends echo 9. If the malformed echo 8 were answered, that reply would
        // be read second and its identifier would be 8, so the check on the second packet also
        // proves the silence in between.
        server s([&](server::peer& p) {
            p.send(server::packet(5, server::u32(7)));
            auto reply = p.read();
            // The body is 6 bytes where an echo request has 4. A wrong size is skipped and does
            // not end the connection.
            p.send(server::packet(5, server::u32(8) + "xx"));  // another size: ignored
            p.send(server::packet(15, std::string(24, '\0')));  // Set-Link-Info: ignored
            p.send(server::packet(5, server::u32(9)));
            auto second = p.read();
            p.send(server::packet(ending, std::string(4, '\0')));
            p.awaitClose(2000);
        });
        auto conn = connectTo(s.port());
        auto ended = maintainPPTPControl(*conn, std::chrono::seconds(10));
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().text(), "PPTP 对端结束会话") << ending;
        // The connection is destroyed before the join because the script's last step is to wait
        // for the client to close.
        conn.reset();
        s.join();
        auto got = s.received();
        ASSERT_EQ(got.size(), 2u);
        // The identifier is copied from the request into the reply, so 7 returns as 00000007,
        // followed by result code 1 and error code 0.
        EXPECT_EQ(hex(got[0].bytes), "0014" "0001" "1a2b3c4d" "0006" "0000" "00000007" "01" "00" "0000");
        EXPECT_EQ(hex(got[1].bytes), "0014" "0001" "1a2b3c4d" "0006" "0000" "00000009" "01" "00" "0000");
    }
}

// Here the connection itself fails, so the bare read error comes back, without the text used when
// the peer ends the session.
TEST(MaintainPPTPControl, EndsWithTheReadErrorWhenTheServerClosesOrFallsSilent) {
    {
        server s([](server::peer& p) { p.close(); });
        auto conn = connectTo(s.port());
        auto ended = maintainPPTPControl(*conn, std::chrono::seconds(10));
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().text(), "EOF");
    }
    {
        // The server stays quiet for up to 5 seconds, far longer than the client's 200 ms, so the
        // timeout comes from the limit passed in and not from the server's close.
        server s([](server::peer& p) { p.awaitClose(5000); });
        auto conn = connectTo(s.port());
        auto ended = maintainPPTPControl(*conn, std::chrono::milliseconds(200));
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().text(), "read: i/o timeout");
    }
}
