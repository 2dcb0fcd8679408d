// The generic JSON parser and the checker: what parses is valid, and a
// parsed value encodes to a text that parses back to the same value, and
// the same text is written from the bytes alone.
#include "base/json.h"
#include "fuzz.h"

using namespace ovelix;

OVELIX_FUZZ_TARGET(input) {
    auto value = json::parse(input);
    // A number beyond float64 is valid syntax that parse refuses; nothing
    // else parses that the checker refuses.
    if (value) fuzz::require(json::checkValid(input).has_value(), "what parses is valid");
    std::size_t pos = 0;
    auto raw = json::rawValue(input, pos);
    if (value) fuzz::require(raw.has_value(), "a valid document has a first value");
    if (!value) return;
    const std::string compact = json::encode(*value);
    auto back = json::parse(compact);
    fuzz::require(back.has_value(), "the encoding parses");
    fuzz::require(json::encode(*back) == compact, "the encoding is stable");
    std::string canonical;
    fuzz::require(json::appendCanonical(canonical, input).has_value() && canonical == compact,
                  "the text written from its bytes is the encoding of its value");
    auto indented = json::parse(json::encodeIndent(*value));
    fuzz::require(indented && json::encode(*indented) == compact, "the indented encoding holds the same value");
}
