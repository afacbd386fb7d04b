// The parameter readers shared by every layer computation.

#include "file/file_layers.h"

#include "bryndal/error.h"

namespace bryndal::model_check::detail {

// Falls back to "unknown" when the schema has no name for the value, whether the lookup gives null
// or an empty string, so callers can build text from the result without a check.
const char* op_name(vynx::Op op) {
  const char* name = vynx::EnumNameOp(op);
  return name && *name ? name : "unknown";
}

void not_computable(const Layer& layer, const std::string& what) {
  throw Error(ErrorKind::unsupported,
              "layer '" + layer.name + "' (" + op_name(layer.op) + ") cannot be computed: " + what,
              layer.name);
}

const vynx::Tensor* find_param(const Layer& layer, std::string_view name) {
  const auto* params = layer.table->params();
  // A layer without a parameter table has no parameters. Entries without a name are passed over,
  // and of two with the same name the first is taken.
  if (!params) return nullptr;
  for (const vynx::Tensor* param : *params)
    if (param && param->name() && param->name()->string_view() == name) return param;
  return nullptr;
}

bool has_param(const Layer& layer, std::string_view name) { return find_param(layer, name) != nullptr; }

Extents param_list(const Layer& layer, std::string_view name, const Extents& fallback) {
  const vynx::Tensor* param = find_param(layer, name);
  // The list is the shape itself, not the data: a parameter of shape [0, 2, 3, 1] is read as the
  // list 0, 2, 3, 1.
  if (!param || !param->shape()) return fallback;
  return Extents(param->shape()->begin(), param->shape()->end());
}

Extents required_list(const Layer& layer, std::string_view name) {
  const vynx::Tensor* param = find_param(layer, name);
  if (!param || !param->shape()) not_computable(layer, "it has no '" + std::string(name) + "' list");
  return Extents(param->shape()->begin(), param->shape()->end());
}

namespace {

template <class Vector>
bool first_of(const Vector* values, double& out) {
  // Leaves `out` untouched on failure, so param_number can try one data field after another with
  // the same variable.
  if (!values || values->size() == 0) return false;
  out = static_cast<double>(values->Get(0));
  return true;
}

}  // namespace

double param_number(const Layer& layer, std::string_view name, double fallback) {
  const vynx::Tensor* param = find_param(layer, name);
  if (!param) return fallback;
  double value = fallback;
  // The fields are tried in this order and the first non-empty one decides. Text is looked at only
  // when no numeric field holds a value.
  if (first_of(param->data_i16(), value) || first_of(param->data_f32(), value) ||
      first_of(param->data_i32(), value) || first_of(param->data_i8(), value) ||
      first_of(param->data_raw(), value))
    return value;
  if (param->data_str() && param->data_str()->size() > 0) {
    const std::string text = param->data_str()->Get(0)->str();
    try {
      return std::stod(text);
    } catch (const std::exception&) {
      not_computable(layer, "its '" + std::string(name) + "' holds the text '" + text +
                                "', not a number");
    }
  }
  return fallback;
}

double required_number(const Layer& layer, std::string_view name) {
  // Only the parameter's presence is required here: one that is present but holds no data reads as
  // 0.
  if (!find_param(layer, name)) not_computable(layer, "it has no '" + std::string(name) + "'");
  return param_number(layer, name, 0.0);
}

std::string param_text(const Layer& layer, std::string_view name, const std::string& fallback) {
  const vynx::Tensor* param = find_param(layer, name);
  if (!param || !param->data_str() || param->data_str()->size() == 0) return fallback;
  const auto* text = param->data_str()->Get(0);
  return text ? text->str() : fallback;
}

bool param_flag(const Layer& layer, std::string_view name) {
  const vynx::Tensor* param = find_param(layer, name);
  if (!param) return false;
  // Text is decided before numbers, and text other than these four spellings is false.
  if (param->data_str() && param->data_str()->size() > 0) {
    const std::string text = param_text(layer, name, "");
    return text == "true" || text == "True" || text == "1" || text == "yes";
  }
  return param_number(layer, name, 0.0) != 0.0;
}

bool shape_fits(const Extents& shape) {
  std::size_t count = 1;
  for (const std::int64_t extent : shape) {
    if (extent < -1) return false;
    // Open (-1) and zero extents are skipped, so `count` stays at least 1 and the division below
    // is defined.
    if (extent <= 0) continue;
    // Dividing first keeps the product from overflowing: [16384, 16384] reaches exactly 2^28 and
    // fits, while a further extent of 2 exceeds 2^28 / 2^28 = 1 and does not.
    if (static_cast<std::size_t>(extent) > kLargestValue / count) return false;
    count *= static_cast<std::size_t>(extent);
  }
  return true;
}

std::size_t element_count(const Extents& shape) {
  std::size_t count = 1;
  // Unlike shape_fits, an open or zero extent makes the whole count 0: [-1, 224] gives 0, not 224.
  for (const std::int64_t extent : shape) count *= static_cast<std::size_t>(extent > 0 ? extent : 0);
  return count;
}

}  // namespace bryndal::model_check::detail
