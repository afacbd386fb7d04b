#pragma once

// The runtime's fixed-point arithmetic, in the evaluator's own namespace.

#include "bryndal/fixed_point.h"

namespace bryndal::model_check::detail {

using fixed_point::FixedMultiplier;
using fixed_point::fixed_multiplier;
using fixed_point::multiply_by_fixed;
using fixed_point::multiply_wide_by_fixed;
using fixed_point::rounding_divide_by_power_of_two;
using fixed_point::rounding_doubling_high_multiply;

}  // namespace bryndal::model_check::detail
