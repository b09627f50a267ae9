/* The hashing library's own speed, the limit of the integrity check: XXH3-128 streamed over
 * MIB mebibytes from one buffer of the size the check reads its pieces in, kept in memory, so
 * nothing is read from a file. Prints the checksum's first byte so that no compiler leaves the
 * work out.
 * Usage: hash-speed MIB */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

enum { kPiece = 256 * 1024 };

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "Usage: hash-speed MIB\n");
    return 2;
  }
  const long long total = atoll(argv[1]) * 1024 * 1024;
  static unsigned char buffer[kPiece];
  for (size_t i = 0; i < sizeof buffer; ++i) buffer[i] = (unsigned char)(i * 2654435761u >> 13);
  XXH3_state_t* state = XXH3_createState();
  if (state == NULL) return 1;
  XXH3_128bits_reset(state);
  for (long long done = 0; done < total; done += kPiece) {
    XXH3_128bits_update(state, buffer, kPiece);
  }
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state));
  XXH3_freeState(state);
  printf("%02x\n", canonical.digest[0]);
  return 0;
}
