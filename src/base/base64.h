// Base64 encoding, and decoding with the acceptance rules of Go's encoding/base64 in its
// default (not strict) mode: CR and LF are skipped anywhere, bits after the
// last whole byte are ignored, and the padded forms need their "=" while the
// raw forms refuse it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovelix::base64 {

enum class alphabet { standard, url };  // "+/" or "-_" for the values 62 and 63
enum class padding { required, none };   // StdEncoding / RawStdEncoding

// Encoding.DecodeString: the bytes, or nothing when any byte of the text does
// not fit.
std::optional<std::string> decode(std::string_view text, alphabet letters, padding pad);

// Encoding.EncodeToString.
std::string encode(std::string_view bytes, alphabet letters = alphabet::standard, padding pad = padding::required);

}  // namespace ovelix::base64
