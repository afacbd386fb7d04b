#pragma once

// Checked arithmetic of the memory planner: the sizes and counts of a hostile
// model can be huge, and a wrapped count would give a plan too small for its
// buffers.

#include <cstdint>
#include <string>

#include "bryndal/error.h"

namespace bryndal::planner {

inline std::int64_t refuse_overflow(bool overflowed, std::int64_t value, const std::string& what,
                                    const std::string& subject) {
  if (overflowed)
    raise_value_error("The activation memory of " + what + " is too large to plan", subject);
  return value;
}

inline std::int64_t checked_add(std::int64_t a, std::int64_t b, const std::string& what,
                                const std::string& subject) {
  std::int64_t sum = 0;
  const bool overflowed = __builtin_add_overflow(a, b, &sum);
  return refuse_overflow(overflowed, sum, what, subject);
}

inline std::int64_t checked_mul(std::int64_t a, std::int64_t b, const std::string& what,
                                const std::string& subject) {
  std::int64_t product = 0;
  const bool overflowed = __builtin_mul_overflow(a, b, &product);
  return refuse_overflow(overflowed, product, what, subject);
}

// Whole Blocks holding `bytes`, rounded up; exact where a real division
// would lose digits.
inline std::int64_t blocks_for(std::int64_t bytes, std::int64_t block_size) {
  return bytes / block_size + (bytes % block_size != 0 ? 1 : 0);
}

}  // namespace bryndal::planner
