/*
 * Hashes bytes in two ways: SHA-256 through libcrypto's EVP_Digest, given as lowercase hex, and
 * 64-bit FNV-1a, which chains across pieces.
 */
#include "support/digest.hpp"

#include <openssl/evp.h>

namespace digest {

support::Result<std::string> sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed call, or a digest whose length is not 32 bytes, is an error.
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    return support::Error("cannot compute SHA-256 (libcrypto.so.3 not loadable)");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kDigits[md[i] >> 4];
    out += kDigits[md[i] & 0xF];
  }
  return out;
}

uint64_t fnv1a64(std::string_view bytes, uint64_t from) {
  // The unsigned multiply wraps modulo 2^64, so passing one call's result into the next gives the
  // same hash as hashing the joined bytes.
  for (const char c : bytes) from = (from ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return from;
}

}  // namespace digest
