/*
 * Forwards the member to the free function; the `bryndal::` qualifier keeps it from calling
 * itself.
 */
#include "bryndal/binary_shape.h"

#include "bryndal/flatgraph_loader.h"

namespace bryndal {

std::vector<std::int64_t> FlatgraphLoader::calc_binary_shape(
    const std::vector<std::int64_t>& x, const std::vector<std::int64_t>& y) const {
  return bryndal::calc_binary_shape(x, y);
}

}  // namespace bryndal
