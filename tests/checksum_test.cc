// The integrity record's checksums are XXH3-128 as the library computes it in one go, whatever
// the pieces they were fed in.
#include <gtest/gtest.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "extraction/integrity.h"

namespace ml {
namespace {

Checksum Reference(std::string_view bytes) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes.data(), bytes.size()));
  Checksum checksum;
  std::memcpy(checksum.data(), canonical.digest, checksum.size());
  return checksum;
}

// Every length of the short forms and lengths across several of the hash's blocks, fed whole
// and in pieces of assorted sizes: each way the digest ends a checksum comes through.
TEST(Checksum, IsTheLibrarysXxh3Of128BitsFedInAnyPieces) {
  std::mt19937 random(5);
  std::string bytes(4200, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  for (std::size_t length = 0; length <= bytes.size(); length += length < 300 ? 1 : 37) {
    const std::string_view input = std::string_view(bytes).substr(0, length);
    ChecksumBuilder whole;
    whole.Add(input);
    ChecksumBuilder pieces;
    for (std::size_t at = 0; at < length;) {
      const std::size_t piece = std::min<std::size_t>(length - at, 1 + random() % 300);
      pieces.Add(input.substr(at, piece));
      at += piece;
    }
    const Checksum expected = Reference(input);
    EXPECT_EQ(whole.Finish(), expected) << length;
    EXPECT_EQ(pieces.Finish(), expected) << length;
  }
}

}  // namespace
}  // namespace ml
