// Steps shared by the shape, slicing, element-wise and reduction handlers.

#include "bryndal/operation_names.h"
#include "ops_support.h"

#include <cmath>
#include <limits>

namespace bryndal::irgraph {

const Ints& operand_shape(const NodeAttributes& producer, const ir::NodeDef& dnn_node,
                          std::string_view role) {
  // Looked up before use so that a missing shape fails with an error naming the consuming node and
  // the operand's role.
  const Value* shape = producer.find("output_shape");
  if (!shape)
    raise_lookup_error(node_label(dnn_node.name()) + ": its " + std::string(role) +
                           " input has no output shape yet",
                       dnn_node.name());
  return producer.output_shape();
}

// The stored value decides, not the `op`: import_Const writes `np_tensor`, and a record of another
// operation carrying that key passes too.
bool holds_constant(const NodeAttributes& producer) { return producer.has("np_tensor"); }

Ints constant_ints(const NodeAttributes& producer, const ir::NodeDef& dnn_node,
                   std::string_view role) {
  const std::string& name = dnn_node.name();
  if (!holds_constant(producer))
    raise_lookup_error(node_label(name) + ": its " + std::string(role) +
                           " input must be a constant, and this one holds no value",
                       name);
  const Value& stored = producer.at("np_tensor");
  // A value already stored as a whole-number list is returned as it is; the int32 range check
  // below applies to tensors only.
  if (const auto* list = std::get_if<Ints>(&stored)) return *list;
  const auto* tensor = std::get_if<Tensor>(&stored);
  if (!tensor || !(is_integer(tensor->dtype()) || is_floating(tensor->dtype())))
    raise_value_error(node_label(name) + ": its " + std::string(role) + " input holds " +
                          describe(stored) + ", not numbers",
                      name);
  Ints values;
  for (const double value : tensor->as_doubles()) {
    const double whole = std::trunc(value);
    // NaN compares false with both bounds, so the range tests alone would let it through to the
    // integer cast.
    if (!std::isfinite(value) || whole < std::numeric_limits<std::int32_t>::min() ||
        whole > std::numeric_limits<std::int32_t>::max())
      raise_value_error(node_label(name) + ": its " + std::string(role) + " input holds " +
                            std::to_string(value) + ", which is not an int32",
                        name);
    values.push_back(static_cast<std::int64_t>(whole));
  }
  return values;
}

// The assertion kind is what guarded_shape_check looks for: a check raised with another kind would
// pass it by and leave no bare node.
void shape_assert(bool ok, const std::string& message) {
  if (!ok) throw Error(ErrorKind::assertion, message);
}

void guarded_shape_check(IrgraphLoader& loader, const std::string& name,
                         const std::vector<std::string>& data_inputs,
                         const std::function<void()>& checks) {
  try {
    checks();
  } catch (const Error& failed) {
    // A plain rethrow keeps the original error object, with its kind and node name.
    if (failed.kind() != ErrorKind::assertion) throw;
    raise_shape_error(loader, name, data_inputs, failed.message());
  }
}

void remove_folded_constant(ModelGraph& graph, const std::string& name) {
  // The presence test makes a second call for the same name harmless. An edge to the folding
  // handler's own node counts as a reader too, so linking the constant there keeps it in the
  // graph.
  if (graph.has_node(name) && graph.out_degree(name) == 0) graph.remove_node(name);
}

std::optional<std::int64_t> normalized_axis(std::int64_t axis, std::size_t rank) {
  // Signed, because negating an unsigned rank would wrap. With rank 4, axis -1 becomes 3 and -4
  // becomes 0, while 4 and -5 give nothing; rank 0 accepts no axis.
  const auto r = static_cast<std::int64_t>(rank);
  if (axis < -r || axis >= r) return std::nullopt;
  return axis < 0 ? axis + r : axis;
}

Ints leading_axes(std::size_t count) {
  Ints axes;
  for (std::size_t i = 0; i < count; ++i) axes.push_back(static_cast<std::int64_t>(i));
  return axes;
}

// Builds the record only; adding the node and its edge from `input` is left to the caller.
NodeAttributes reshape_record(const std::string& input, const Ints& shape) {
  return NodeAttributes{{"op", std::string(ops::kReshape)},
                        {"input", NodeRef{input}},
                        {"shape", shape},
                        {"output_shape", shape},
                        {"maintain_format", false}};
}

// The three lists run in parallel: axes [1], begin [2], end [5] keep positions 2 to 4, an extent
// of 3. The caller works out `output_shape`, which is stored here as given.
NodeAttributes slice_record(const std::string& input, const Ints& axes, const Ints& begin,
                            const Ints& end, const Ints& output_shape) {
  return NodeAttributes{{"op", std::string(ops::kSlice)},
                        {"input", NodeRef{input}},
                        {"axes", axes},
                        {"begin", begin},
                        {"end", end},
                        {"output_shape", output_shape}};
}

}  // namespace bryndal::irgraph
