#pragma once

#include <cstdint>
#include <vector>

namespace bryndal {

// Output shape of an element-wise operation on two operands: numpy's
// broadcast of the two shapes, aligned from the last dimension. The memory
// planner sizes activation buffers from this shape, so it must be the real
// broadcast, not one of the operands picked whole.
//
// An entry of zero or less is a dimension whose size is not known yet (-1
// before the batch size is set); against a known size it takes that size,
// against 1 or another unknown it stays unknown. Sizes that cannot broadcast
// (3 against 4) raise a value error naming both shapes.
//
// Kept free of any loader so that every importer's element-wise handlers can
// use the same rule.
std::vector<std::int64_t> calc_binary_shape(const std::vector<std::int64_t>& x,
                                            const std::vector<std::int64_t>& y);

}  // namespace bryndal
