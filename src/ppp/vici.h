// A client of strongSwan's VICI protocol: packets over a unix stream socket,
// messages of key-values, lists and nested sections, plain command requests
// and streamed requests whose results arrive as events.
//
// Every session is bounded: the connect may take 1 s, and once connected
// every read and write of the session must end before one absolute deadline
// (15 s after the connect), so a daemon that stops answering cannot hold a
// dial for longer than that.
//
// Module floor: ppp (floor 6). Includes base, system, config, render,
// runtime and guard only; the controller and everything above call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovelix::ppp {

struct viciValue;
// The keys of a message or section; their order carries no meaning.
using viciMessage = std::map<std::string, viciValue>;

// One value of a message: a text, a list of texts, or a section.
struct viciValue {
    enum class kind { text, list, section };
    kind type = kind::text;
    std::string text;
    std::vector<std::string> items;
    viciMessage section;

    viciValue() = default;
    viciValue(std::string t) : text(std::move(t)) {}
    viciValue(const char* t) : text(t) {}
    viciValue(std::string_view t) : text(t) {}
    viciValue(viciMessage s) : type(kind::section), section(std::move(s)) {}
    static viciValue list(std::vector<std::string> items) {
        viciValue v;
        v.type = kind::list;
        v.items = std::move(items);
        return v;
    }
    friend bool operator==(const viciValue&, const viciValue&) = default;
};

// The section under key, or nullptr when the key is absent or holds no section.
const viciMessage* viciSection(const viciMessage& m, std::string_view key);
// The text under key, or nullptr when the key is absent or holds no text.
const std::string* viciText(const viciMessage& m, std::string_view key);

// The wire form of a message. Keys and names are at most 255 bytes, values
// and list items at most 65535.
Result<std::string> encodeVici(const viciMessage& m);
// A message from its wire form; sections nest at most 32 deep.
Result<viciMessage> decodeVici(std::string_view data);

// strongSwan's default VICI socket.
inline constexpr std::string_view viciSocketPath = "/var/run/charon.vici";
inline constexpr std::chrono::milliseconds viciConnectLimit{1000};
inline constexpr std::chrono::milliseconds viciSessionLimit{15000};
// The protocol's largest packet.
inline constexpr std::size_t viciPacketLimit = 512 * 1024;

// One open connection to the daemon. It owns its socket and closes it when
// it goes; a failed read or write closes it at once, so a half-read reply
// can never be taken for the next one.
struct viciSession {
    int fd = -1;
    std::string path;
    std::chrono::steady_clock::time_point deadline;

    viciSession() = default;
    viciSession(viciSession&& other) noexcept;
    viciSession& operator=(viciSession&& other) noexcept;
    viciSession(const viciSession&) = delete;
    viciSession& operator=(const viciSession&) = delete;
    ~viciSession() { close(); }

    void close();
};

// Connects to the socket at path within connectLimit; the session's
// deadline is sessionLimit after the connect.
Result<viciSession> openVici(std::string_view path = viciSocketPath,
                             std::chrono::milliseconds connectLimit = viciConnectLimit,
                             std::chrono::milliseconds sessionLimit = viciSessionLimit);

// One command request; its reply message, whatever it says.
Result<viciMessage> viciRequest(viciSession& s, std::string_view command, const viciMessage& message);

// A streamed request: registers for the event, sends the command, collects
// every event of that name until the command's reply, and unregisters.
struct viciStreamed {
    std::vector<viciMessage> events;
    viciMessage reply;
};
Result<viciStreamed> viciStream(viciSession& s, std::string_view command, std::string_view event,
                                const viciMessage& message);

// Fails with "command failed: <errmsg>" when the reply carries a "success"
// other than "yes".
Status viciReplyStatus(const viciMessage& reply);

}  // namespace ovelix::ppp
