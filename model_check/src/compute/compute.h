#pragma once

// The layer computations: one entry that chooses a layer's computation by
// its type, and the pieces the computation families share.

#include <span>

#include "bryndal/model_check.h"
#include "file/file_layers.h"

namespace bryndal::model_check::detail {

using Operands = std::span<const TensorValues* const>;

// The layer's result from the values of the layers it reads, in the order of
// layer.inputs. Inputs, constants and variables are not computed here.
TensorValues compute_layer_values(const Layer& layer, Operands in);

// The stored value of a constant or variable layer.
TensorValues stored_data(const Layer& layer);

}  // namespace bryndal::model_check::detail
