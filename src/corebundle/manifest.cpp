/*
 * Binds the manifest's JSON keys to its fields and decides whether a filled manifest is
 * acceptable. Validate relies on SupportedVersion for the version and hexDigest for the three
 * digests; nothing is hashed here, so a pass covers only the form of the digests.
 */
#include "corebundle/manifest.h"

#include <array>
#include <charconv>

namespace ovelix::corebundle {

namespace {

// One part of a version: a decimal integer of 0 or more, written the way the
// integer would be written back (no sign, no leading zero, no suffix).
bool canonicalNumber(std::string_view part, std::int64_t& value) {
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Parsing stops at the first non-digit, so the end test refuses "4-rc1"; a value beyond 64
    // bits fails through ec.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value < 0) return false;
    // Catches what still parses: "04" gives 4 and "-0" gives 0, and neither matches its text.
    return part == std::to_string(value);
}

// Exactly 64 hexadecimal digits, either case (32 bytes).
bool hexDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace

const json::recordTable<Manifest>& jsonTable(const Manifest*) {
    static const auto t = json::makeTable<Manifest>("corebundle.Manifest", {{
        json::member("version", &Manifest::Version),
        json::member("arch", &Manifest::Arch),
        json::member("sha256", &Manifest::SHA256),
        json::member("binary_sha256", &Manifest::BinarySHA256),
        json::member("size", &Manifest::Size, false, "int64"),
        json::member("source", &Manifest::Source),
        json::member("source_sha256", &Manifest::SourceSHA256),
        json::member("build_tags", &Manifest::BuildTags),
    }});
    return t;
}

bool SupportedVersion(std::string_view version) {
    std::array<std::int64_t, 3> numbers{};
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = version.find('.', start);
        std::string_view part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The count test must come first: it keeps a fourth part from indexing past the array.
        if (count == numbers.size() || !canonicalNumber(part, numbers[count])) return false;
        ++count;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != numbers.size()) return false;
    // Must agree with minimumVersion in the header, which is not read here.
    constexpr std::array<std::int64_t, 3> minimum{1, 14, 4};
    // The first differing part decides: 1.15.0 passes on 15 > 14, though its 0 is below 4.
    for (std::size_t i = 0; i < numbers.size(); ++i)
        if (numbers[i] != minimum[i]) return numbers[i] > minimum[i];
    return true;
}

Status Validate(const Manifest& m, std::string_view arch) {
    // A Size left at its default of 0 is refused too.
    if (m.Arch != arch || !SupportedVersion(m.Version) || m.Size < 1 || m.Size > maximumSize)
        return fail("核心版本、架构或大小不符合要求");
    for (const std::string* digest : {&m.SHA256, &m.BinarySHA256, &m.SourceSHA256})
        if (!hexDigest(*digest)) return fail("核心校验信息无效");
    return {};
}

}  // namespace ovelix::corebundle
