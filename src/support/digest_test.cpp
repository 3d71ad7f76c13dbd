/*
 * Pins sha256_hex's lowercase hex output against two fixed digests, one for empty input.
 */
#include "support/digest.hpp"

#include <gtest/gtest.h>

namespace digest {
namespace {

TEST(Digest, Sha256Hex) {
  EXPECT_EQ(sha256_hex("").value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace digest
