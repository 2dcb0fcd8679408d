// Bytes from the kernel's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace ovelix {

// Fills `out` from getrandom(2), waiting for the pool at boot as Go's
// crypto/rand does; interrupted calls are retried. Fails only when the kernel
// refuses ("read random bytes: <errno text>"), and then `out` is not to be used.
Status randomBytes(std::span<std::uint8_t> out);

}  // namespace ovelix
