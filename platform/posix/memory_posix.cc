#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace ml {

namespace {

// Blocks from this size on are mapped apart, and given back when freed.
constexpr int kMappedApartFrom = 64 << 20;

}  // namespace

void KeepFreedMemory() {
  mallopt(M_MMAP_THRESHOLD, kMappedApartFrom);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

void PrepareMemory(std::size_t bytes) {
  // The block made ready here and freed is what the next allocations get.
  KeepFreedMemory();
  constexpr std::size_t kMost = kMappedApartFrom / 2;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  bytes = std::min(bytes, kMost);
  if (bytes < 2 * page) return;
  void* block = std::malloc(bytes);
  if (block == nullptr) return;
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
  // From Linux 5.14; an older kernel refuses it, and the pages come one by one as before.
  madvise(reinterpret_cast<void*>(start), (bytes - page) & ~(page - 1), MADV_POPULATE_WRITE);
  std::free(block);
}

}  // namespace ml
