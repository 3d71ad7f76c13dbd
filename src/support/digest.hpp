// SHA-256 of a byte string, through the lazily loaded libcrypto.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace digest {

// The 64 lowercase hex digits of the SHA-256 of bytes; an error when
// libcrypto cannot be loaded.
support::Result<std::string> sha256_hex(std::string_view bytes);

// FNV-1a (64 bits) of bytes, going on from `from` (another call's result):
// a small hash that stays the same from one build of the program to the next.
inline constexpr uint64_t kFnvStart = 14695981039346656037ull;
uint64_t fnv1a64(std::string_view bytes, uint64_t from = kFnvStart);

}  // namespace digest
