// Random numbers from the system's own source.
#pragma once

#include <cstdint>

namespace ml {

// 64 bits from the system's random source, for names that no other writer picks. Throws
// Failure when the source cannot be read.
std::uint64_t RandomNumber();

}  // namespace ml
