#pragma once

#include <string>
#include <string_view>

namespace ovelix {

// Go's strconv.Quote: a double-quoted literal with Go's escapes; printable
// means Unicode letters, marks, numbers, punctuation, symbols and ASCII space.
std::string quote(std::string_view s);

}  // namespace ovelix
