#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "base/digest.h"
#include "config/config_json.h"
#include "config/validate.h"

namespace ovelix::config {

namespace {

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The valid copy: the configuration's exact bytes and their checksum.
struct validCopy {
    json::rawMessage Config;
    std::string SHA256;
};

const json::recordTable<validCopy>& jsonTable(const validCopy*) {
    static const auto t = json::makeTable<validCopy>("config.validCopy", {{
        json::member("config", &validCopy::Config),
        json::member("sha256", &validCopy::SHA256),
    }});
    return t;
}

}  // namespace

namespace {

decodedConfig decodeAndValidate(std::string_view data) {
    decodedConfig out;
    std::size_t pos = 0;
    while (pos < data.size() && isSpaceByte(data[pos])) ++pos;
    if (pos == data.size()) {
        out.error = Error("EOF");
        return out;
    }
    auto raw = json::rawValue(data, pos, "unexpected EOF");
    if (!raw) {
        out.error = raw.error();
        return out;
    }
    if (auto st = json::decodeChecked(*raw, out.value); !st) {
        out.error = st.error();
        return out;
    }
    while (pos < data.size() && isSpaceByte(data[pos])) ++pos;
    if (pos != data.size()) {
        out.error = Error("expected one JSON configuration");
        return out;
    }
    if (auto st = validate(out.value); !st) out.error = st.error();
    return out;
}

}  // namespace

decodedConfig decodeConfig(std::string_view data) {
    // Decoding keeps to the list limits, so this is a last resort: memory
    // running out while a configuration from outside is read is its refusal,
    // not the end of the process.
    try {
        return decodeAndValidate(data);
    } catch (const std::bad_alloc&) {
        decodedConfig out;
        out.error = Error("configuration too large: out of memory");
        return out;
    }
}

namespace {

// The file of a configuration or of its valid copy; an oversized one is
// named as a configuration file.
Result<std::string> readConfigFile(const std::string& path) {
    auto data = readWholeFile(path, maxConfigFileBytes);
    if (!data && data.error().hasErrno(EFBIG)) return fail(withCause("configuration " + data.error().text(), data.error()));
    return data;
}

Result<config> readValidCopy(const std::string& path) {
    auto data = readConfigFile(path);
    if (!data) return fail(data.error());
    validCopy copy;
    if (auto st = json::unmarshal(*data, copy); !st) return fail(st.error());
    if (sha256Hex(copy.Config.bytes) != copy.SHA256) return fail("valid configuration snapshot checksum mismatch");
    auto decoded = decodeConfig(copy.Config.bytes);
    if (decoded.error) return fail(*decoded.error);
    return std::move(decoded.value);
}

}  // namespace

Result<config> readConfig(const std::string& path) {
    Error primary;
    if (auto data = readConfigFile(path); !data) {
        primary = data.error();
    } else {
        auto decoded = decodeConfig(*data);
        if (!decoded.error) return std::move(decoded.value);
        primary = *decoded.error;
    }
    auto snapshot = readValidCopy(path + ".valid");
    if (!snapshot) {
        return fail(errorf("configuration unavailable: primary: {}; snapshot: {}", primary.text(), snapshot.error().text()));
    }
    snapshot->recovery = recoveryNotice;
    return snapshot;
}

config clone(const config& c) {
    // Every list and list selection of a config is held by value, so a copy
    // owns fresh copies of all of them.
    return c;
}

std::string encodeConfig(const config& c) {
    // Rule-set contents dominate a large configuration: room for them and
    // their escapes up front saves copying the text while it grows.
    std::size_t hint = 65536;
    for (const auto& s : c.RuleSets) hint += s.Content.size() + s.Content.size() / 8;
    std::string out;
    out.reserve(hint);
    json::appendMarshalled(out, c);
    return out;
}

std::string encodeConfigIndent(const config& c) { return json::indent(encodeConfig(c)); }

std::string configRevision(const config& c) { return sha256Hex(encodeConfig(c)); }

Result<configSnapshot> configurationSnapshot(const config& c) {
    configSnapshot s;
    s.compact = encodeConfig(c);
    s.sha256 = sha256Hex(s.compact);
    // What marshalling {config, sha256} writes: the compact text is already
    // compact and escaped, so it goes in unchanged.
    s.valid.reserve(s.compact.size() + 90);
    s.valid += "{\"config\":";
    s.valid += s.compact;
    s.valid += ",\"sha256\":\"";
    s.valid += s.sha256;
    s.valid += "\"}";
    return s;
}

}  // namespace ovelix::config
