// One form for every node's quantisation parameters before any pass reads
// them: `quant_scale` and `zero_point` become one-dimensional tensors, so
// later passes and the layer writers read them as tensors without testing
// what kind of value they hold.

#include <optional>
#include <string>
#include <variant>

#include "bryndal/error.h"
#include "bryndal/optimizer.h"

namespace bryndal {
namespace quant_scales {

// A number or a list of numbers as a one-dimensional tensor of `type`,
// converted as astype converts (a zero point 2.0 becomes 2).
std::optional<Tensor> tensor_from_plain(const Value& value, DType type) {
  if (const auto* real = std::get_if<double>(&value))
    return Tensor::from_vector<double>({*real}, {1}).astype(type);
  if (const auto* integer = std::get_if<std::int64_t>(&value))
    return Tensor::from_vector<std::int64_t>({*integer}, {1}).astype(type);
  if (const auto* flag = std::get_if<bool>(&value))
    return Tensor::from_vector<std::int64_t>({*flag ? 1 : 0}, {1}).astype(type);
  if (const auto* list = std::get_if<Ints>(&value))
    return Tensor::from_vector<std::int64_t>(*list, {static_cast<std::int64_t>(list->size())})
        .astype(type);
  return std::nullopt;
}

// Brings one key to the common form; returns whether it changed. A tensor
// keeps its element type and values (an int8 zero point stays int8) and is
// only flattened when it is not one-dimensional: the layer writers take one
// entry per channel, whatever shape an importer gave the list. A key that
// holds none stays as it is: it stands for no value, as everywhere else.
bool normalise_quant_key(const std::string& node, NodeAttributes& record, const char* key,
                         DType type) {
  Value* value = record.find(key);
  if (!value || std::holds_alternative<None>(*value)) return false;
  if (const auto* tensor = std::get_if<Tensor>(value)) {
    if (tensor->rank() == 1) return false;
    *value = tensor->reshape({tensor->size()});
    return true;
  }
  std::optional<Tensor> converted = tensor_from_plain(*value, type);
  if (!converted)
    raise_value_error(std::string(key) + " of node '" + node + "' holds " + describe(*value) +
                          ", which is not a number or a list of numbers",
                      node);
  *value = std::move(*converted);
  return true;
}

}  // namespace quant_scales

bool BryndalOptimizer::scale_zero_to_list() {
  using quant_scales::normalise_quant_key;
  bool changed = false;
  for (auto& [name, record] : qz_nx_graph.nodes()) {
    // Scales and zero points are brought to form independently: a record
    // may have either one, or both.
    if (normalise_quant_key(name, *record, "quant_scale", DType::float32)) changed = true;
    if (normalise_quant_key(name, *record, "zero_point", DType::int64)) changed = true;
  }
  return changed;
}

}  // namespace bryndal
