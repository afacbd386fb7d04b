#pragma once
#pragma GCC visibility push(default)

#include <cstdint>
#include <optional>
#include <vector>

namespace bryndal {

// The one broadcasting rule of the converter for the output shape of an
// element-wise operation on two operands: numpy's broadcast of the two
// shapes, aligned from the last dimension. The memory planner sizes
// activation buffers from this shape, so it must be the real broadcast, not
// one of the operands picked whole. The importers' element-wise handlers and
// the stand-alone shape rules both use it, so it lives here rather than in
// any one of them.
//
// An entry of zero or less is a dimension whose size is not known yet (-1
// before the batch size is set); against a known size it takes that size,
// against 1 or another unknown it stays unknown.
//
// Nothing when the shapes cannot broadcast (3 against 4); each caller
// reports that in its own words.
std::optional<std::vector<std::int64_t>> broadcast_binary_shape(
    const std::vector<std::int64_t>& x, const std::vector<std::int64_t>& y);

// The same, with shapes that cannot broadcast a value error naming both.
std::vector<std::int64_t> calc_binary_shape(const std::vector<std::int64_t>& x,
                                            const std::vector<std::int64_t>& y);

}  // namespace bryndal

#pragma GCC visibility pop
