#pragma once

// The evaluator's view of a verified file: each layer with its resolved
// element type and quantisation, and the parameter readers every layer
// computation shares. Not part of the library's interface.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bryndal/model_check.h"
#include "schema/vynx_generated.h"

namespace bryndal::model_check::detail {

using Extents = std::vector<std::int64_t>;

struct Layer {
  std::size_t index = 0;
  const vynx::Layer* table = nullptr;
  vynx::Op op = vynx::Op::none;
  std::string name;
  Extents shape;
  std::vector<std::size_t> inputs;
  ElementType type = ElementType::float32;
  Quantisation quant;  // its axis resolved against the shape
  std::int32_t panel_size = 0;
  // Why the layer cannot be computed whatever its inputs (a quantisation
  // that cannot be read, a shape too large to hold); empty when it can. A
  // constant's unreadable quantisation leaves it its stored integers: the
  // int32 bias of a convolution is read in the units of its sums.
  std::string problem;
  bool quantisation_unread = false;
};

const char* op_name(vynx::Op op);

// Ends the evaluation: the layer (name and type) and what of it cannot be
// computed, in one line.
[[noreturn]] void not_computable(const Layer& layer, const std::string& what);

// The parameter tensor of that name, or null.
const vynx::Tensor* find_param(const Layer& layer, std::string_view name);
bool has_param(const Layer& layer, std::string_view name);
// A list carried in the parameter's shape; `fallback` when there is none.
Extents param_list(const Layer& layer, std::string_view name, const Extents& fallback);
// The list, which the layer must have.
Extents required_list(const Layer& layer, std::string_view name);
// The first number of the parameter's data, whichever field holds it;
// `fallback` when absent or empty.
double param_number(const Layer& layer, std::string_view name, double fallback);
double required_number(const Layer& layer, std::string_view name);
// The first text of the parameter's data; `fallback` when absent or empty.
std::string param_text(const Layer& layer, std::string_view name, const std::string& fallback);
// A flag: a non-zero number, or the text "true", "1" or "yes".
bool param_flag(const Layer& layer, std::string_view name);

std::size_t element_count(const Extents& shape);

// The most elements a value may hold, 2^28: a larger shape in a file is
// damage or no model a device runs, and is not computed.
inline constexpr std::size_t kLargestValue = std::size_t{1} << 28;
// Whether every extent is at least -1 (open) and the known ones multiply to
// at most kLargestValue.
bool shape_fits(const Extents& shape);

}  // namespace bryndal::model_check::detail
