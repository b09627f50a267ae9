// The end of an XXH3-128 checksum: the digest of the state integrity.cc fed. It runs once per
// checksum, so it is built at the hashing library's setting for the build, like the rest of the
// program; only the loop over the bytes keeps the library's speed setting (integrity.cc), which
// would otherwise inline a second and third copy of that loop here.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstring>

#include "extraction/integrity.h"

namespace ml {

Checksum DigestOf(const XXH3_state_t& state) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&state));
  Checksum checksum;
  std::memcpy(checksum.data(), canonical.digest, checksum.size());
  return checksum;
}

}  // namespace ml
