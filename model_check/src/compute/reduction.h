#pragma once

// The groups a reduction or a softmax forms: every element's group, the
// groups in row-major order of the extents kept.

#include <cstddef>
#include <vector>

#include "file/file_layers.h"

namespace bryndal::model_check::detail {

struct Reduction {
  std::vector<std::size_t> of;  // the group of each element
  std::size_t count = 0;        // the number of groups
  std::size_t size = 0;         // the elements in each group
};

// The groups over `axes` (negative counted from the end) of a value of
// `shape`; an axis outside it makes the layer not computable.
Reduction reduction_over(const Layer& layer, const Extents& shape, const Extents& axes);

}  // namespace bryndal::model_check::detail
