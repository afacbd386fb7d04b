#pragma once

// What the planner's files share: checked arithmetic (the sizes and counts
// of a hostile model can be huge, and a wrapped count would give a plan too
// small for its buffers), and the strategies' check of their input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/memory_plan.h"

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

inline std::int64_t last_block(std::int64_t start, std::int64_t size) { return start + size - 1; }

// "Blocks 3-4" for the Blocks of a layer of `size` at `start`.
inline std::string blocks_text(std::int64_t start, std::int64_t size) {
  return "Blocks " + std::to_string(start) + "-" + std::to_string(last_block(start, size));
}

// The value error of a layer a strategy cannot place, naming it.
[[noreturn]] void raise_unplaceable(const LayerBlocks& layer_blocks, std::size_t layer,
                                    const std::string& why);

// The strategies end on any input: a value outside their precondition is
// refused here (a size below 1, a total below 0, lifetimes that name a layer
// that does not exist or twice, run past the last step, end before they
// begin or are out of order), and every later failure to place a layer is an
// error too, never an endless pass or an overlap.
void check_strategy_input(const LayerLifetimes& layer_steps, const LayerBlocks& layer_blocks,
                          std::int64_t total_blocks);

// The layers by size, largest first, the first in planning order among
// equals: the order of the largest-first strategy.
std::vector<std::size_t> largest_first_order(const LayerBlocks& layer_blocks);

// The largest-first placement in the given order (each layer at the lowest
// start free in every step of its lifetime), or none when some layer would
// end beyond `limit` Blocks. The input is taken as checked.
std::optional<BlockStarts> place_within(const LayerLifetimes& layer_steps,
                                        const LayerBlocks& layer_blocks,
                                        const std::vector<std::size_t>& order, std::int64_t limit);

// Why the node `name` of `shape` makes no values: its extent on `axis` is
// below 1 ("Found negative value for output shape in node ...").
std::string bad_extent_text(const std::string& name, const Ints& shape, std::size_t axis);

}  // namespace bryndal::planner
