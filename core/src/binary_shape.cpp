#include "bryndal/binary_shape.h"

#include <algorithm>

#include "bryndal/error.h"
#include "bryndal/tensor.h"

namespace bryndal {

std::optional<std::vector<std::int64_t>> broadcast_binary_shape(
    const std::vector<std::int64_t>& x, const std::vector<std::int64_t>& y) {
  const std::size_t rank = std::max(x.size(), y.size());
  std::vector<std::int64_t> shape(rank);
  // Aligned from the last dimension; a missing leading dimension counts as 1.
  for (std::size_t k = 0; k < rank; ++k) {
    const std::int64_t a = k < x.size() ? x[x.size() - 1 - k] : 1;
    const std::int64_t b = k < y.size() ? y[y.size() - 1 - k] : 1;
    std::int64_t size = 0;
    if (a == b || b == 1) {
      size = a;
    } else if (a == 1) {
      size = b;
    } else if (a <= 0 || b <= 0) {
      // An unknown size can only be the known one (or 1, which broadcasts
      // to it); two unknowns stay unknown.
      size = a <= 0 && b <= 0 ? a : std::max(a, b);
    } else {
      return std::nullopt;
    }
    shape[rank - 1 - k] = size;
  }
  return shape;
}

std::vector<std::int64_t> calc_binary_shape(const std::vector<std::int64_t>& x,
                                            const std::vector<std::int64_t>& y) {
  auto shape = broadcast_binary_shape(x, y);
  if (!shape)
    raise_value_error("shapes " + shape_to_string(x) + " and " + shape_to_string(y) +
                      " cannot be broadcast together");
  return std::move(*shape);
}

}  // namespace bryndal
