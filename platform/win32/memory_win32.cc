#include "platform/memory.h"

namespace ml {

// Nothing on Windows: the cost of a fault is measured by the benchmarks, which run on Linux.
void KeepFreedMemory() {}

void PrepareMemory(std::size_t) {}

}  // namespace ml
