// For tests of the keyed hashing: a fixed key in place of the process's random one.
#pragma once

#include <cstdint>

#include "common/hash.h"

namespace common {

// For tests that show that nothing depends on the key: replaces it by one derived from `seed`.
// Tables made before keep hashes made with the old key, so call it before making any.
inline void forceHashSeed(uint64_t seed) {
  detail::processKeys() = detail::keysFrom(detail::keyFromSeed(seed));
}

}  // namespace common
