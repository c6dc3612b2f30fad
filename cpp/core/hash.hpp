// The one 64-bit mixer of the core's hash tables and signatures
// (SplitMix64's finalizer: every input bit reaches every output bit).
#pragma once

#include <cstdint>

namespace karvel::core {

inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace karvel::core
