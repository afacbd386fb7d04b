#pragma once

// The 16-bit tanh and sigmoid of the runtime, which read a table of the
// sigmoid in place of computing the functions.

#include "compute/compute.h"

namespace bryndal::model_check::detail {

// Whether the layer's result is the table's: 16-bit data and result of zero
// point 0, the result in steps of 2^-15.
bool computes_by_activation_table(const Layer& layer, const TensorValues& input);
TensorValues activation_by_table(const Layer& layer, const TensorValues& input, bool tanh);

}  // namespace bryndal::model_check::detail
