// IP addresses, prefixes and hardware addresses with the acceptance rules and
// canonical text forms of Go's net/netip and net.ParseMAC (RFC 5952 output of
// our own: glibc's inet_ntop writes some forms differently).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ovelix::net {

struct Addr {
    // IPv4 addresses use the first 4 bytes; IPv6 all 16.
    std::array<std::uint8_t, 16> bytes{};
    bool v4 = false;
    std::string zone;  // IPv6 only

    bool is4() const { return v4; }
    bool is6() const { return !v4; }
    bool is4In6() const;        // ::ffff:a.b.c.d
    Addr unmap() const;         // is4In6 -> IPv4, else unchanged
    bool isPrivate() const;     // 10/8, 172.16/12, 192.168/16, fc00::/7
    bool isUnspecified() const; // 0.0.0.0 or ::
    bool isLoopback() const;
    bool isMulticast() const;   // 224.0.0.0/4, ff00::/8 (a mapped address by its IPv4 form)
    int bitLen() const { return v4 ? 32 : 128; }
    std::string str() const;    // canonical text (netip.Addr.String)
    friend bool operator==(const Addr&, const Addr&) = default;

    static Addr from4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    static Addr from16(const std::array<std::uint8_t, 16>& b);
};

// netip.Addr.Compare: IPv4 before IPv6, then by address bytes, then by zone.
int compare(const Addr& a, const Addr& b);
inline bool operator<(const Addr& a, const Addr& b) { return compare(a, b) < 0; }

struct Prefix {
    Addr addr;
    int bits = 0;
    Prefix masked() const;      // host bits cleared
    // Same family and leading bits; a zoned address is never contained, and an
    // IPv4 prefix does not contain an IPv4-mapped IPv6 address.
    bool contains(const Addr& a) const;
    std::string str() const;    // "addr/bits"
    friend bool operator==(const Prefix&, const Prefix&) = default;
};

// netip.Prefix.Overlaps: the two share an address. Prefixes of different
// families never overlap (an IPv4 prefix and an IPv4-mapped IPv6 one neither).
bool overlaps(const Prefix& a, const Prefix& b);

// netip.ParseAddr: dotted decimal IPv4 without leading zeros; IPv6 with an
// optional embedded IPv4 tail and an optional %zone. Errors carry Go's text.
Result<Addr> parseAddr(std::string_view s);
// netip.ParsePrefix: no zone, decimal bits without sign or leading zeros.
Result<Prefix> parsePrefix(std::string_view s);

// net.SplitHostPort: the port after the last ":", an IPv6 host in brackets;
// errors carry Go's text ("address h: missing port in address").
struct hostPort {
    std::string host, port;
};
Result<hostPort> splitHostPort(std::string_view hostport);

// net.ParseMAC: xx:xx:..., xx-xx-... or xxxx.xxxx.xxxx for 6, 8 or 20 bytes.
Result<std::vector<std::uint8_t>> parseMAC(std::string_view s);
// net.HardwareAddr.String: two lower-case hex digits per byte joined by ":".
std::string macString(const std::vector<std::uint8_t>& hw);

}  // namespace ovelix::net
