#include "compute/compute.h"

namespace bryndal::model_check::detail {

TensorValues compute_layer_values(const Layer& layer, Operands) {
  not_computable(layer, "not computed yet");
}

TensorValues stored_data(const Layer& layer) { not_computable(layer, "not computed yet"); }

}  // namespace bryndal::model_check::detail
