#include "base/netaddr.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/quote.h"

namespace ovelix::net {

namespace {

// ParseAddr's error text: `ParseAddr("in"): msg` with an optional
// ` (at "rest")` naming where parsing stopped.
Error addrError(std::string_view in, std::string_view msg, std::optional<std::string_view> at = std::nullopt) {
    std::string t = "ParseAddr(" + quote(in) + "): " + std::string(msg);
    if (at && !at->empty()) t += " (at " + quote(*at) + ")";
    return Error(std::move(t));
}

// Four dotted decimal fields of in[off, end) into out; errors name the whole
// input, as the embedded tail of an IPv6 address is reported against it.
std::optional<Error> parseIPv4Fields(std::string_view in, std::size_t off, std::size_t end, std::uint8_t* out) {
    std::string_view s = in.substr(off, end - off);
    int val = 0, pos = 0, digits = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') {
            if (digits == 1 && val == 0) return addrError(in, "IPv4 field has octet with leading zero");
            val = val * 10 + (c - '0');
            ++digits;
            if (val > 255) return addrError(in, "IPv4 field has value >255");
        } else if (c == '.') {
            if (i == 0 || i == s.size() - 1 || s[i - 1] == '.')
                return addrError(in, "IPv4 field must have at least one digit", s.substr(i));
            if (pos == 3) return addrError(in, "IPv4 address too long");
            out[pos++] = std::uint8_t(val);
            val = 0;
            digits = 0;
        } else {
            return addrError(in, "unexpected character", s.substr(i));
        }
    }
    if (pos < 3) return addrError(in, "IPv4 address too short");
    out[3] = std::uint8_t(val);
    return std::nullopt;
}

Result<Addr> parseIPv4(std::string_view in) {
    Addr a;
    a.v4 = true;
    if (auto e = parseIPv4Fields(in, 0, in.size(), a.bytes.data())) return fail(*e);
    return a;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Result<Addr> parseIPv6(std::string_view in) {
    std::string_view s = in;
    std::string zone;
    if (auto z = s.find('%'); z != std::string_view::npos) {
        zone = std::string(s.substr(z + 1));
        s = s.substr(0, z);
        if (zone.empty()) return fail(addrError(in, "zone must be a non-empty string"));
    }

    Addr a;
    a.zone = zone;
    auto& ip = a.bytes;
    int ellipsis = -1;

    if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
        ellipsis = 0;
        s.remove_prefix(2);
        if (s.empty()) return a;
    }

    int i = 0;
    while (i < 16) {
        std::size_t off = 0;
        std::uint32_t acc = 0;
        for (; off < s.size(); ++off) {
            int d = hexDigit(s[off]);
            if (d < 0) break;
            acc = (acc << 4) + std::uint32_t(d);
            if (off > 3) return fail(addrError(in, "each group must have 4 or less digits", s));
            if (acc > 0xffff) return fail(addrError(in, "IPv6 field has value >=2^16", s));
        }
        if (off == 0) return fail(addrError(in, "each colon-separated field must have at least one digit", s));

        if (off < s.size() && s[off] == '.') {
            if (ellipsis < 0 && i != 12)
                return fail(addrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s));
            if (i + 4 > 16)
                return fail(addrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
            std::size_t end = in.size();
            if (!zone.empty()) end -= zone.size() + 1;
            if (auto e = parseIPv4Fields(in, end - s.size(), end, ip.data() + i)) return fail(*e);
            s = {};
            i += 4;
            break;
        }

        ip[i] = std::uint8_t(acc >> 8);
        ip[i + 1] = std::uint8_t(acc);
        i += 2;

        s.remove_prefix(off);
        if (s.empty()) break;

        if (s[0] != ':') return fail(addrError(in, "unexpected character, want colon", s));
        if (s.size() == 1) return fail(addrError(in, "colon must be followed by more characters", s));
        s.remove_prefix(1);

        if (s[0] == ':') {
            if (ellipsis >= 0) return fail(addrError(in, "multiple :: in address", s));
            ellipsis = i;
            s.remove_prefix(1);
            if (s.empty()) break;
        }
    }

    if (!s.empty()) return fail(addrError(in, "trailing garbage after address", s));

    if (i < 16) {
        if (ellipsis < 0) return fail(addrError(in, "address string too short"));
        int n = 16 - i;
        for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
        std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
    } else if (ellipsis >= 0) {
        return fail(addrError(in, "the :: must expand to at least one field of zeros"));
    }
    return a;
}

std::string string4(const Addr& a) {
    return fmt::format("{}.{}.{}.{}", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
}

}  // namespace

Addr Addr::from4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    Addr r;
    r.v4 = true;
    r.bytes[0] = a;
    r.bytes[1] = b;
    r.bytes[2] = c;
    r.bytes[3] = d;
    return r;
}

Addr Addr::from16(const std::array<std::uint8_t, 16>& b) {
    Addr r;
    r.bytes = b;
    return r;
}

bool Addr::is4In6() const {
    if (v4) return false;
    for (int i = 0; i < 10; ++i)
        if (bytes[i] != 0) return false;
    return bytes[10] == 0xff && bytes[11] == 0xff;
}

Addr Addr::unmap() const {
    if (!is4In6()) return *this;
    return from4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

bool Addr::isPrivate() const {
    Addr a = unmap();
    if (a.v4)
        return a.bytes[0] == 10 || (a.bytes[0] == 172 && (a.bytes[1] & 0xf0) == 16) ||
               (a.bytes[0] == 192 && a.bytes[1] == 168);
    return (a.bytes[0] & 0xfe) == 0xfc;
}

bool Addr::isUnspecified() const {
    // A zoned "::" is not the unspecified address (netip compares the zone).
    if (!zone.empty()) return false;
    int n = v4 ? 4 : 16;
    for (int i = 0; i < n; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

bool Addr::isLoopback() const {
    Addr a = unmap();
    if (a.v4) return a.bytes[0] == 127;
    for (int i = 0; i < 15; ++i)
        if (a.bytes[i] != 0) return false;
    return a.bytes[15] == 1;
}

bool Addr::isMulticast() const {
    Addr a = unmap();
    if (a.v4) return (a.bytes[0] & 0xf0) == 0xe0;
    return a.bytes[0] == 0xff;
}

std::string Addr::str() const {
    if (v4) return string4(*this);
    std::string out;
    if (is4In6()) {
        out = "::ffff:" + string4(unmap());
    } else {
        auto group = [&](int g) { return unsigned(bytes[2 * g]) << 8 | bytes[2 * g + 1]; };
        // RFC 5952: the first longest run of two or more zero groups becomes "::".
        int zeroStart = -1, zeroLen = 0;
        for (int i = 0; i < 8; ++i) {
            int j = i;
            while (j < 8 && group(j) == 0) ++j;
            if (j - i >= 2 && j - i > zeroLen) {
                zeroStart = i;
                zeroLen = j - i;
            }
        }
        for (int i = 0; i < 8; ++i) {
            if (i == zeroStart) {
                out += "::";
                i += zeroLen - 1;
                continue;
            }
            if (i > 0 && out.back() != ':') out += ':';
            out += fmt::format("{:x}", group(i));
        }
    }
    if (!zone.empty()) out += "%" + zone;
    return out;
}

int compare(const Addr& a, const Addr& b) {
    if (a.bitLen() != b.bitLen()) return a.bitLen() < b.bitLen() ? -1 : 1;
    int n = a.v4 ? 4 : 16;
    for (int i = 0; i < n; ++i)
        if (a.bytes[i] != b.bytes[i]) return a.bytes[i] < b.bytes[i] ? -1 : 1;
    int z = a.zone.compare(b.zone);
    return z < 0 ? -1 : (z > 0 ? 1 : 0);
}

Prefix Prefix::masked() const {
    Prefix p = *this;
    p.addr.zone.clear();
    int n = addr.v4 ? 4 : 16;
    for (int i = 0; i < n; ++i) {
        int keep = std::clamp(bits - 8 * i, 0, 8);
        std::uint8_t m = keep == 0 ? 0 : std::uint8_t(0xff << (8 - keep));
        p.addr.bytes[i] &= m;
    }
    return p;
}

bool Prefix::contains(const Addr& a) const {
    if (!a.zone.empty() || a.v4 != addr.v4) return false;
    Prefix other{a, bits};
    return other.masked().addr == masked().addr;
}

bool overlaps(const Prefix& a, const Prefix& b) {
    if (a.addr.v4 != b.addr.v4) return false;
    // They overlap when the leading bits of the shorter prefix agree.
    int bits = std::min(a.bits, b.bits);
    int whole = bits / 8;
    for (int i = 0; i < whole; ++i)
        if (a.addr.bytes[i] != b.addr.bytes[i]) return false;
    if (bits % 8 == 0) return true;
    std::uint8_t mask = std::uint8_t(0xff << (8 - bits % 8));
    return (a.addr.bytes[whole] & mask) == (b.addr.bytes[whole] & mask);
}

std::string Prefix::str() const { return addr.str() + "/" + std::to_string(bits); }

Result<Addr> parseAddr(std::string_view s) {
    for (char c : s) {
        if (c == '.') return parseIPv4(s);
        if (c == ':') return parseIPv6(s);
        if (c == '%') return fail(addrError(s, "missing IPv6 address"));
    }
    return fail(addrError(s, "unable to parse IP"));
}

Result<Prefix> parsePrefix(std::string_view s) {
    auto head = [&] { return "netip.ParsePrefix(" + quote(s) + "): "; };
    auto slash = s.rfind('/');
    if (slash == std::string_view::npos) return fail(head() + "no '/'");
    auto ip = parseAddr(s.substr(0, slash));
    if (!ip) return fail(head() + ip.error().text());
    if (ip->is6() && !ip->zone.empty()) return fail(head() + "IPv6 zones cannot be present in a prefix");

    std::string_view bitsText = s.substr(slash + 1);
    auto badBits = [&] { return fail(head() + "bad bits after slash: " + quote(bitsText)); };
    // Decimal only: no sign, no leading zero (a lone "0" is fine).
    if (bitsText.empty()) return badBits();
    if (bitsText.size() > 1 && (bitsText[0] < '1' || bitsText[0] > '9')) return badBits();
    for (char c : bitsText)
        if (c < '0' || c > '9') return badBits();
    long long bits = 0;
    auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    if (ec != std::errc() || end != bitsText.data() + bitsText.size()) return badBits();
    if (bits < 0 || bits > ip->bitLen()) return fail(head() + "prefix length out of range");
    return Prefix{*ip, int(bits)};
}

namespace {

// Two hex digits at s, followed by the separator sep when more text follows.
bool hexPair(std::string_view s, char sep, std::uint8_t& out) {
    if (s.size() > 2 && s[2] != sep) return false;
    if (s.size() < 2) return false;
    int hi = hexDigit(s[0]), lo = hexDigit(s[1]);
    if (hi < 0 || lo < 0) return false;
    out = std::uint8_t(hi << 4 | lo);
    return true;
}

}  // namespace

Result<hostPort> splitHostPort(std::string_view hp) {
    // An AddrError names its address only when there is one.
    auto addrErr = [&](std::string_view why) {
        return fail(hp.empty() ? std::string(why) : fmt::format("address {}: {}", hp, why));
    };
    constexpr std::string_view missingPort = "missing port in address";
    constexpr std::string_view tooManyColons = "too many colons in address";
    std::size_t i = hp.rfind(':');
    if (i == std::string_view::npos) return addrErr(missingPort);
    std::size_t j = 0, k = 0;
    std::string_view host;
    if (hp[0] == '[') {
        std::size_t end = hp.find(']');
        if (end == std::string_view::npos) return addrErr("missing ']' in address");
        if (end + 1 == hp.size()) return addrErr(missingPort);
        if (end + 1 != i) {
            if (hp[end + 1] == ':') return addrErr(tooManyColons);
            return addrErr(missingPort);
        }
        host = hp.substr(1, end - 1);
        j = 1;
        k = end + 1;
    } else {
        host = hp.substr(0, i);
        if (host.find(':') != std::string_view::npos) return addrErr(tooManyColons);
    }
    if (hp.substr(j).find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
    if (hp.substr(k).find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
    return hostPort{std::string(host), std::string(hp.substr(i + 1))};
}

Result<std::vector<std::uint8_t>> parseMAC(std::string_view s) {
    // net.AddrError: the address is named only when there is one.
    auto bad = [&] {
        if (s.empty()) return fail("invalid MAC address");
        return fail("address " + std::string(s) + ": invalid MAC address");
    };
    if (s.size() < 14) return bad();
    std::vector<std::uint8_t> hw;
    if (s[2] == ':' || s[2] == '-') {
        if ((s.size() + 1) % 3 != 0) return bad();
        std::size_t n = (s.size() + 1) / 3;
        if (n != 6 && n != 8 && n != 20) return bad();
        hw.resize(n);
        for (std::size_t i = 0, x = 0; i < n; ++i, x += 3)
            if (!hexPair(s.substr(x), s[2], hw[i])) return bad();
    } else if (s[4] == '.') {
        if ((s.size() + 1) % 5 != 0) return bad();
        std::size_t n = 2 * (s.size() + 1) / 5;
        if (n != 6 && n != 8 && n != 20) return bad();
        hw.resize(n);
        for (std::size_t i = 0, x = 0; i < n; i += 2, x += 5) {
            if (!hexPair(s.substr(x, 2), 0, hw[i])) return bad();
            if (!hexPair(s.substr(x + 2), '.', hw[i + 1])) return bad();
        }
    } else {
        return bad();
    }
    return hw;
}

std::string macString(const std::vector<std::uint8_t>& hw) {
    std::string out;
    for (std::size_t i = 0; i < hw.size(); ++i) {
        if (i > 0) out += ':';
        out += fmt::format("{:02x}", hw[i]);
    }
    return out;
}

}  // namespace ovelix::net
