#pragma once
#pragma GCC visibility push(default)

// Splits the packed parameter blob of a cuDNN GRU layer into the gate
// weights of the runtime's GRU layer.
//
// The blob holds, as float values in this order, the input matrices of the
// reset, update and new gates ([units, in_units] each, row-major), the
// recurrent matrices of the same gates ([units, units] each), then the six
// bias vectors of [units] in the same order (input biases, then recurrent
// ones): 3u^2 + 3u*in + 6u values.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bryndal/tensor.h"

namespace bryndal {

class GRUWeightsConverter {
 public:
  GRUWeightsConverter(std::int64_t in_units, std::int64_t num_units);

  // In this order, all float32:
  //   w_ir [in + units, 2 * units]: reset then update gate, input rows first;
  //   b_ir [2 * units]: input plus recurrent biases of those gates;
  //   w_h [in, units], b_wh [units]: the new gate's input part;
  //   r_h [units, units], b_rh [units]: the new gate's recurrent part.
  // Fails with a value error when the blob does not hold exactly the values
  // of a layer of these sizes.
  std::vector<std::pair<std::string, Tensor>> convert_cudnn_memblob_to_tf(
      const Tensor& blob_tensor, std::int64_t num_units, std::int64_t in_units) const;

 private:
  std::int64_t in_units_;
  std::int64_t num_units_;
};

}  // namespace bryndal

#pragma GCC visibility pop
