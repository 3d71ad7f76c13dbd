// SHA-256 of a byte string, through the lazily loaded libcrypto.
#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace digest {

// The 64 lowercase hex digits of the SHA-256 of bytes; an error when
// libcrypto cannot be loaded.
support::Result<std::string> sha256_hex(std::string_view bytes);

}  // namespace digest
