#include "wireless/prepare.h"

#include <sys/stat.h>

#include <bit>
#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "config/derived.h"
#include "config/init.h"
#include "config/validate.h"
#include "runtime/net_device.h"

namespace ovelix::wireless {

namespace {

bool pathExists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// The prefix length of a contiguous IPv4 netmask ("255.255.0.0": 16).
std::optional<int> maskBits(const std::string& netmask) {
    auto a = net::parseAddr(netmask);
    if (!a || !a->is4()) return std::nullopt;
    const auto& b = a->bytes;
    std::uint32_t m = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
    int bits = std::countl_one(m);
    if (bits < 32 && (m << bits) != 0) return std::nullopt;  // a one after the first zero
    return bits;
}

// The automatic subnets 192.168.N.0/24, N from 50 to 249, that a used
// subnet leaves free.
constexpr int firstAutomatic = 50, lastAutomatic = 249;

struct automaticSubnets {
    std::bitset<lastAutomatic - firstAutomatic + 1> taken;

    void use(const net::Prefix& p) {
        if (!p.addr.is4()) return;  // an IPv6 subnet overlaps none of them
        const auto& b = p.addr.bytes;
        std::uint32_t a = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
        std::uint32_t size = p.bits == 0 ? 0 : std::uint32_t(1) << (32 - p.bits);  // 0: all of IPv4
        std::uint32_t lo = a & ~(size - 1), hi = lo + (size - 1);
        for (int n = firstAutomatic; n <= lastAutomatic; ++n) {
            std::uint32_t start = 0xc0a80000u | std::uint32_t(n) << 8;
            if (start <= hi && lo <= start + 255) taken.set(std::size_t(n - firstAutomatic));
        }
    }
    // The first free one, as its gateway "192.168.N.1/24".
    std::optional<std::string> first() const {
        for (int n = firstAutomatic; n <= lastAutomatic; ++n)
            if (!taken.test(std::size_t(n - firstAutomatic))) return fmt::format("192.168.{}.1/24", n);
        return std::nullopt;
    }
};

// What the rows need of UCI network, worked out once.
struct networkFacts {
    std::vector<std::pair<std::string, std::vector<net::Prefix>>> subnets;  // by section, in name order
    std::map<std::string, std::vector<std::string>> interfaces;            // device -> interface sections
    std::set<std::string> bridges;                                          // declared bridge devices

    explicit networkFacts(const uciConfig& network) {
        for (const auto& [name, s] : network) {
            subnets.emplace_back(name, sectionSubnets(s));
            if (s.type() == "interface") interfaces[s.text("device")].push_back(name);
        }
        for (std::string& name : bridgeDevices(network)) bridges.insert(std::move(name));
    }
};

// A bridge the system is to create for an earlier row of this save.
struct plannedBridge {
    std::string network;
    std::string address;
};

struct preparation {
    config::config& next;
    const std::map<std::string, const config::wirelessRule*>& stored;
    const uciConfig& wireless;
    const uciConfig& network;
    const networkFacts facts;
    automaticSubnets used;
    std::map<std::string, plannedBridge> planned;  // bridge -> its network, by the row that planned it

    Status row(std::size_t index);
    Status independent(std::size_t index, const config::wirelessRule& old);
};

Status preparation::row(std::size_t index) {
    config::wirelessRule& w = next.Wireless[index];
    static const config::wirelessRule none;
    auto found = stored.find(w.ID);
    const config::wirelessRule& old = found == stored.end() ? none : *found->second;

    // Secrets the client did not send back come from the stored row.
    if (w.Encryption == "none") w.Key.clear();
    else if (w.Key.empty()) w.Key = old.Key;
    if (w.Encryption.empty()) w.Encryption = old.Encryption;

    if (sectionOf(wireless, w.Radio).type() != "wifi-device") return fail("所选无线射频不存在");

    // The section is the stored one while it exists; a client never picks it.
    w.Section.clear();
    if (!old.Section.empty() && wireless.contains(old.Section)) w.Section = old.Section;

    // An access point that already runs this SSID on this radio is adopted.
    for (const auto& [name, s] : wireless) {
        if (s.type() != "wifi-iface" || s.text("mode") != "ap" || s.text("ssid") != w.SSID ||
            s.text("device") != w.Radio)
            continue;
        if (!w.Section.empty() && w.Section != name) return fail("所选射频存在多个同名无线，请先在网络→无线中区分名称");
        w.Section = name;
        if (w.Encryption.empty()) w.Encryption = s.text("encryption");
        if (w.Encryption != "none" && w.Key.empty()) w.Key = s.text("key");
    }
    if (w.Section.empty()) {
        w.Section = "ovw_" + config::wirelessNetwork(w.ID);
        auto taken = wireless.find(w.Section);
        if (taken != wireless.end() && taken->second.text("ovelix_managed") != "1") return fail("无线配置名称已被占用");
    }
    // Rules that named the old section follow the access point.
    if (!old.Section.empty() && w.Section != old.Section) {
        std::string from = config::wirelessSectionSource(old.Section);
        std::string to = config::wirelessSectionSource(w.Section);
        if (next.Rules)
            for (config::rule& r : *next.Rules)
                if (r.Source == from) r.Source = to;
    }
    if (w.Encryption.empty()) w.Encryption = "psk2";
    if (w.Encryption == "none") w.Key.clear();

    if (!config::validInterfaceName(w.Bridge))
        return fail("请填写有效网桥名（最多 15 个字母、数字、点、下划线或短横线）");

    // The logical network of the bridge.
    std::string logical;
    if (auto found = facts.interfaces.find(w.Bridge); found != facts.interfaces.end()) {
        if (found->second.size() > 1) return fail("网桥对应多个逻辑网络，请先整理网络配置");
        logical = found->second.front();
    }
    if (!logical.empty()) {
        if (!(old.Independent && old.Bridge == w.Bridge)) w.Independent = false;
        if (!facts.bridges.contains(w.Bridge) && !pathExists("/sys/class/net/" + w.Bridge + "/bridge"))
            return fail(fmt::format("设备 {} 不是网桥", w.Bridge));
    } else if (auto plan = planned.find(w.Bridge); plan != planned.end()) {
        // An earlier row of this save creates this bridge: this row joins
        // its network, as it would in a later save, and cannot give the
        // network a second gateway.
        if (!w.Address.empty() && w.Address != plan->second.address)
            return fail(fmt::format("网桥 {} 同时用于其它无线，不能通过单条无线规则修改其网关", w.Bridge));
        w.Independent = false;
        w.Address.clear();
        w.IPv6Address.clear();
        w.Network = plan->second.network;
        return {};
    } else {
        if (runtime::deviceExists(w.Bridge))
            return fail(fmt::format("设备 {} 已存在且没有对应逻辑网络，请先在网络接口中配置", w.Bridge));
        w.Independent = true;
        if (auto st = independent(index, old); !st) return st;
        planned[w.Bridge] = {w.Network, w.Address};
        return {};
    }
    if (w.Independent) return independent(index, old);
    w.IPv6Address.clear();
    w.Network = logical;
    return {};
}

Status preparation::independent(std::size_t index, const config::wirelessRule& old) {
    config::wirelessRule& w = next.Wireless[index];
    w.Network = config::wirelessNetwork("bridge:" + w.Bridge);
    if (old.Independent && old.Bridge == w.Bridge && !old.Network.empty()) {
        // Only a hand-edited configuration holds a name too short for the
        // IPv6 gateway below.
        if (old.Network.size() < 6) return fail("无线网络接口名称无效");
        w.Network = old.Network;
    }
    w.IPv6Address = "fd72:" + w.Network.substr(2, 4) + ":" + w.Network.substr(6) + "::1/64";

    if (w.Address.empty()) {
        auto free = used.first();
        if (!free) return fail("没有可自动分配的子网，请填写独立网桥地址");
        w.Address = std::move(*free);
    }
    auto address = net::parsePrefix(w.Address);
    if (!address) return fail("独立网桥地址无效");

    for (const auto& [name, subnets] : facts.subnets) {
        if (name == w.Network) {
            if (sectionOf(network, name).text("ovelix_managed") != "1") return fail("独立网络名称已被其它配置占用");
            continue;
        }
        for (const net::Prefix& p : subnets)
            if (net::overlaps(*address, p)) return fail(fmt::format("独立网桥子网与网络 {} 重叠", name));
    }
    for (std::size_t i = 0; i < index; ++i) {
        const config::wirelessRule& earlier = next.Wireless[i];
        if (!earlier.Independent) continue;
        auto p = net::parsePrefix(earlier.Address);
        if (p && net::overlaps(*address, *p)) return fail("两条无线规则的独立子网不能重叠");
    }
    used.use(*address);
    return {};
}

}  // namespace

std::vector<net::Prefix> sectionSubnets(const wirelessSection& s) {
    std::vector<net::Prefix> out;
    std::vector<std::string> addresses = s.values("ipaddr");
    if (addresses.empty()) return out;
    int bits = maskBits(s.text("netmask")).value_or(24);
    for (const std::string& a : addresses) {
        auto p = net::parsePrefix(a.find('/') == std::string::npos ? fmt::format("{}/{}", a, bits) : a);
        if (p) out.push_back(*p);
    }
    return out;
}

Status prepareRows(config::config& next, const config::config& current, const uciConfig& wireless,
                   const uciConfig& network) {
    std::map<std::string, const config::wirelessRule*> stored;
    for (const config::wirelessRule& w : current.Wireless) stored[w.ID] = &w;  // of a repeated id the last
    preparation p{next, stored, wireless, network, networkFacts(network), {}, {}};
    for (const auto& [name, subnets] : p.facts.subnets)
        for (const net::Prefix& subnet : subnets) p.used.use(subnet);
    for (std::size_t i = 0; i < next.Wireless.size(); ++i)
        if (auto st = p.row(i); !st) return st;

    // A rule may name a new access point by its row ("wifi:" and the id);
    // now that every row has its section, the rule takes the section's form.
    if (next.Rules)
        for (config::rule& r : *next.Rules)
            if (r.Source.starts_with("wifi:")) r.Source = config::accessSource(r.Source, next);
    return config::validateWireless(next);
}

Status prepareWireless(config::config& next, const config::config& current) {
    // A row that is gone must not be named by an access rule in either form.
    for (const config::wirelessRule& old : current.Wireless) {
        bool kept = false;
        for (const config::wirelessRule& w : next.Wireless) kept = kept || w.ID == old.ID;
        if (kept) continue;
        std::string bySection = config::wirelessSource(old), byID = "wifi:" + old.ID;
        for (const config::rule& r : next.rules())
            if (r.Source == bySection || r.Source == byID)
                return fail(fmt::format("无线 {} 仍被访问控制引用，请先删除对应访问规则", old.SSID));
    }
    if (next.Wireless.empty()) return {};
    auto wireless = wirelessUCI("wireless");
    if (!wireless) return fail(wireless.error());
    auto network = wirelessUCI("network");
    if (!network) return fail(network.error());
    return prepareRows(next, current, *wireless, *network);
}

}  // namespace ovelix::wireless
