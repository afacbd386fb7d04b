#pragma once

#include "bryndal/outside_components.h"

namespace bryndal {

// Fills in the TensorFlow components of this build and the settings they
// share; they start TensorFlow's Python process when first asked.
void add_tensorflow_components(OutsideComponents& components);

}  // namespace bryndal
