// The core bundle's manifest: supported versions and the validation rules.
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "corebundle/manifest.h"

using namespace ovelix;
using corebundle::Manifest;

namespace {

// 64 hexadecimal characters spell the 32 bytes of a SHA-256. valid() gives its other two digests
// different letters, so a mix-up of fields stays visible.
const std::string digest(64, 'a');

// The baseline that passes Validate for "amd64". It sits on two limits, the lowest supported
// version and the largest size (134217728 bytes, 128 MiB), so a test that changes one field has
// one reason for the refusal.
Manifest valid() {
    Manifest m;
    m.Version = "1.14.4";
    m.Arch = "amd64";
    m.SHA256 = digest;
    m.BinarySHA256 = std::string(64, 'b');
    m.Size = 134217728;
    m.SourceSHA256 = std::string(64, 'c');
    return m;
}

// Components compare as numbers from the left: 1.15.0 passes despite its smaller last part, and
// 1.13.99 fails despite its larger one. The form is strict too, with exactly three parts and no
// sign, prefix, suffix, blank or leading zero. The twenty-digit major exceeds 64 bits and has to
// be refused, not wrapped.
TEST(SupportedVersion, AcceptsStableVersionsFromTheMinimumOn) {
    struct {
        const char* version;
        bool supported;
    } cases[] = {
        {"1.14.4", true},   {"1.14.5", true},      {"1.15.0", true},     {"2.0.0", true},
        {"10.0.0", true},   {"1.14.3", false},     {"1.13.99", false},   {"0.99.99", false},
        {"1.14", false},    {"1.14.4.1", false},   {"v1.14.4", false},   {"1.14.4-rc.1", false},
        {"1.14.04", false}, {"01.14.4", false},    {"+1.14.4", false},   {"1.-14.4", false},
        {"1..4", false},    {"", false},           {"1.14.4 ", false},   {"99999999999999999999.0.0", false},
    };
    for (const auto& c : cases) EXPECT_EQ(corebundle::SupportedVersion(c.version), c.supported) << c.version;
}

TEST(ManifestValidate, RefusesVersionArchitectureAndSizeOutsideTheRules) {
    const std::string message = "核心版本、架构或大小不符合要求";
    EXPECT_TRUE(corebundle::Validate(valid(), "amd64"));
    // Changes a fresh copy of the baseline, so every entry below breaks one rule and the entries
    // cannot affect each other.
    auto with = [](auto change) {
        Manifest m = valid();
        change(m);
        return m;
    };
    // 134217729 is one byte above the baseline's size, which makes the upper limit inclusive.
    // "arm64" fails here because the caller asks for amd64.
    Manifest refused[] = {
        with([](Manifest& m) { m.Version = "1.14.04"; }),
        with([](Manifest& m) { m.Version = "v1.14.4"; }),
        with([](Manifest& m) { m.Version = "1.14.4-rc.1"; }),
        with([](Manifest& m) { m.Arch = "arm64"; }),
        with([](Manifest& m) { m.Arch = ""; }),
        with([](Manifest& m) { m.Size = 0; }),
        with([](Manifest& m) { m.Size = -1; }),
        with([](Manifest& m) { m.Size = 134217729; }),
    };
    for (const auto& m : refused) {
        auto v = corebundle::Validate(m, "amd64");
        // ASSERT rather than EXPECT: the test has to stop here on an unexpected success, as
        // error() is read next.
        ASSERT_FALSE(v) << m.Version << " " << m.Arch << " " << m.Size;
        EXPECT_EQ(v.error().text(), message);
    }
    EXPECT_TRUE(corebundle::Validate(with([](Manifest& m) { m.Size = 1; }), "amd64"));
    EXPECT_FALSE(corebundle::Validate(valid(), "arm64"));
}

TEST(ManifestValidate, EveryDigestMustBeThirtyTwoBytesOfHexadecimal) {
    const std::string message = "核心校验信息无效";
    // Lambdas without captures convert to plain function pointers. Each returns the address of one
    // digest field, so the same loop can overwrite any of the three.
    std::string* (*fields[])(Manifest&) = {
        [](Manifest& m) { return &m.SHA256; },
        [](Manifest& m) { return &m.BinarySHA256; },
        [](Manifest& m) { return &m.SourceSHA256; },
    };
    for (auto field : fields) {
        // Two values have the wrong length. The next two have the right length of 64, but "g" and
        // "x" are not hexadecimal digits, so a length check alone would let them through.
        for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                std::string(62, 'a') + "0x", std::string()}) {
            Manifest m = valid();
            *field(m) = bad;
            auto v = corebundle::Validate(m, "amd64");
            ASSERT_FALSE(v) << bad;
            EXPECT_EQ(v.error().text(), message);
        }
        Manifest upper = valid();
        *field(upper) = std::string(64, 'F');
        EXPECT_TRUE(corebundle::Validate(upper, "amd64"));
    }
    // The version rule comes first.
    Manifest both = valid();
    both.Version = "1.0.0";
    both.SHA256 = "x";
    EXPECT_EQ(corebundle::Validate(both, "amd64").error().text(), "核心版本、架构或大小不符合要求");
}

// Decoding does not validate: "s" as a digest and a size of 42 are taken as they are. Marshalling
// then writes the keys in a fixed order and without "extra".
TEST(ManifestJSON, DecodesItsKeysAndIgnoresUnknownOnes) {
    Manifest m;
    auto decoded = json::unmarshal(R"({"version":"1.14.4","arch":"amd64","sha256":"s","binary_sha256":"b",)"
                                   R"("size":42,"source":"src","source_sha256":"ss","build_tags":"t","extra":1})",
                                   m);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(m.Version, "1.14.4");
    EXPECT_EQ(m.Arch, "amd64");
    EXPECT_EQ(m.SHA256, "s");
    EXPECT_EQ(m.BinarySHA256, "b");
    EXPECT_EQ(m.Size, 42);
    EXPECT_EQ(m.Source, "src");
    EXPECT_EQ(m.SourceSHA256, "ss");
    EXPECT_EQ(m.BuildTags, "t");
    EXPECT_EQ(json::marshal(m),
              R"({"version":"1.14.4","arch":"amd64","sha256":"s","binary_sha256":"b","size":42,)"
              R"("source":"src","source_sha256":"ss","build_tags":"t"})");
    Manifest fraction;
    auto refused = json::unmarshal(R"({"size":1.5})", fraction);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "json: cannot unmarshal number 1.5 into Go struct field Manifest.size of type int64");
}

}  // namespace
