#pragma once

// Checked arithmetic of the memory planner: the sizes and counts of a hostile
// model can be huge, and a wrapped count would give a plan too small for its
// buffers.

#include <cstdint>
#include <string>

#include "bryndal/error.h"

namespace bryndal::planner {

inline std::int64_t checked_add(std::int64_t a, std::int64_t b, const std::string& what,
                                const std::string& subject) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    raise_value_error("The activation memory of " + what + " is too large to plan", subject);
  return sum;
}

inline std::int64_t checked_mul(std::int64_t a, std::int64_t b, const std::string& what,
                                const std::string& subject) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product))
    raise_value_error("The activation memory of " + what + " is too large to plan", subject);
  return product;
}

// Whole Blocks holding `bytes`, rounded up; exact where a real division
// would lose digits.
inline std::int64_t blocks_for(std::int64_t bytes, std::int64_t block_size) {
  return bytes / block_size + (bytes % block_size != 0 ? 1 : 0);
}

}  // namespace bryndal::planner
