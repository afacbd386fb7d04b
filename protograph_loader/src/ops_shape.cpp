// Concat and Flatten: joining along an axis and flattening to two
// dimensions, both folded when their inputs are constant.

#include <algorithm>

#include "bryndal/operation_names.h"
#include "bryndal/shape_rules.h"
#include "loader_support.h"
#include "quant_support.h"
#include "shape_ops.h"

namespace bryndal {
namespace {

using namespace protograph;

constexpr std::size_t kFlattenInput = 0;

std::int64_t product(Ints::const_iterator begin, Ints::const_iterator end, const SizeSite& site) {
  std::int64_t total = 1;
  for (auto it = begin; it != end; ++it) {
    // A size not known yet makes the product unknown, never negative.
    if (*it < 0) return -1;
    total = checked_product(total, *it, "the flattened extent", site);
  }
  return total;
}

// The quantisation a plain Concat of quantised integers holds: it joins
// its inputs' bytes, which then stand for real values under one scale and
// zero point, so every input that holds one must hold the same; a value
// error naming two that differ. An input that holds none (an integer graph
// input, or a value made from one) is joined under it too. Nothing when no
// input holds one yet (a reader may still place it), or one holds one scale
// per channel, which the join would not keep.
std::optional<TensorQuant> joined_quant(const ProtographLoader& loader,
                                        const onnx::NodeProto& node, const std::string& where) {
  std::optional<TensorQuant> joined;
  std::size_t first = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(node.input_size()); ++i) {
    const std::optional<TensorQuant> held = integer_quant(loader.operand(node, i));
    if (!held) continue;
    if (!held->per_tensor()) return std::nullopt;
    require_finite_scales(*held, loader.input_name(node, i));
    if (!joined) {
      joined = held;
      first = i;
    } else if (!same_quant(*joined, *held)) {
      raise_value_error(where + ": joins '" + loader.input_name(node, first) + "', which holds " +
                            quant_text(*joined) + ", and '" + loader.input_name(node, i) +
                            "', which holds " + quant_text(*held) +
                            "; a Concat of stored integers joins their bytes, which then "
                            "hold one quantisation",
                        loader.output_name(node));
    }
  }
  return joined;
}

}  // namespace

void ProtographLoader::import_Concat(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  if (node.input_size() == 0) raise_value_error(where + ": Concat has no inputs", name);
  NodeRefs values;
  std::vector<const NodeAttributes*> producers;
  for (std::size_t i = 0; i < static_cast<std::size_t>(node.input_size()); ++i) {
    values.push_back(NodeRef{input_name(node, i)});
    producers.push_back(&operand(node, i));
  }
  const DType datatype = producers[0]->datatype();
  Ints shape = full_shape(*producers[0]);
  const auto rank = static_cast<std::int64_t>(shape.size());
  const std::int64_t axis = normalise_axis(int_attribute(node, "axis", 0), rank, where);
  // An open batch is the loader's batch setting wherever it is set, so parts
  // joined along it make as many rows as their batches add up to.
  const auto joined_extent = [&](std::int64_t extent) {
    return axis == 0 && extent < 0 && producers.size() > 1 ? batch : extent;
  };
  shape[static_cast<std::size_t>(axis)] = joined_extent(shape[static_cast<std::size_t>(axis)]);
  for (std::size_t i = 1; i < producers.size(); ++i) {
    const Ints& other = full_shape(*producers[i]);
    if (static_cast<std::int64_t>(other.size()) != rank) {
      raise_value_error(where + ": inputs of ranks " + std::to_string(rank) + " and " +
                            std::to_string(other.size()) + " cannot be joined",
                        name);
    }
    const std::int64_t extent = joined_extent(other[static_cast<std::size_t>(axis)]);
    auto& joined = shape[static_cast<std::size_t>(axis)];
    joined = joined < 0 || extent < 0
                 ? -1
                 : checked_sum(joined, extent, "the joined extent", SizeSite{where, name});
  }
  std::vector<Shape> joined_shapes;
  for (const auto* producer : producers) joined_shapes.push_back(full_shape(*producer));
  refuse_shape_problem(concat_extents_problem(joined_shapes, axis), where, name);
  std::string format;
  for (const char* tag : {"nchw", "nhwc"}) {
    bool all = true;
    for (const auto* producer : producers) all = all && producer->text("format") == tag;
    if (all && format.empty()) format = tag;
  }
  if (format.empty()) format = "none";

  // Constants held under the four-dimension limit are joined in their full
  // shape, so the axis counts the same for every part.
  std::optional<Tensor> folded;
  std::vector<Tensor> parts;
  for (const auto* producer : producers) {
    const Value* held = producer->find("np_tensor");
    if (!held) break;
    parts.push_back(std::get<Tensor>(*held).reshape(full_shape(*producer)));
  }
  if (parts.size() == producers.size()) folded = Tensor::concatenate(parts, axis);

  if (shape.size() > 4)
    for (auto& value : values) value.name = four_dimensional_form(*this, value.name);
  add_node_reading(nxgraph, name,
                   {{"op", text(ops::kConcat)},
                    {"values", values},
                    {"axis", axis},
                    {"datatype", datatype},
                    {"format", text(format)},
                    {"output_shape", shape}},
                   operand_names(values));
  // QLinearConcat requantises its inputs and places its quantisations
  // itself.
  if (node.op_type() == "Concat") {
    if (const std::optional<TensorQuant> quant = joined_quant(*this, node, where)) {
      set_quant(nxgraph.node(name), *quant);
      for (const NodeRef& value : values) hold_stored_quant(nxgraph, value.name, *quant, source_label_);
    }
  }
  if (shape.size() > 4) {
    if (shape[0] != 1 || axis == 0) {
      refuse_five_dims(name, shape);
    }
    NodeAttributes& record = nxgraph.node(name);
    record.set("axis", axis - 1);
    record.set("output_shape", Ints(shape.begin() + 1, shape.end()));
    record.set("base_shape", shape);
    record.set("base_axis", axis);
  }
  if (folded) {
    NodeAttributes& record = nxgraph.node(name);
    record.set("np_tensor", folded->reshape(record.output_shape()));
  }
}

void ProtographLoader::import_Flatten(const onnx::NodeProto& node) {
  const std::string& name = output_name(node);
  const std::string where = node_label(node);
  const std::string& x_name = input_name(node, kFlattenInput);
  const NodeAttributes& x = operand(node, kFlattenInput);
  // The axis counts in ONNX's shape, which the four-dimension limit may
  // hold shortened by a leading 1.
  Ints input_shape = full_shape(x);
  const auto rank = static_cast<std::int64_t>(input_shape.size());
  std::int64_t axis = int_attribute(node, "axis", 1);
  // Flatten's axis may also equal the rank (everything in the outer part).
  if (axis < -rank || axis > rank) {
    raise_value_error(where + ": axis " + std::to_string(axis) + " is outside a rank-" +
                          std::to_string(rank) + " shape",
                      name);
  }
  if (axis < 0) axis += rank;
  // An open batch stays open until the import ends, when it takes the
  // batch setting in each shape's first open extent. Axis 1 keeps it as
  // the first extent; any other axis multiplies it into an extent, which
  // must then be worked out with that setting now.
  if (axis != 1) {
    const auto open = std::find(input_shape.begin(), input_shape.end(), -1);
    if (open != input_shape.end()) *open = batch;
  }
  const SizeSite site{where, name};
  const Ints shape{product(input_shape.begin(), input_shape.begin() + axis, site),
                   product(input_shape.begin() + axis, input_shape.end(), site)};
  NodeAttributes record{{"op", text(ops::kReshape)},
                        {"input", NodeRef{x_name}},
                        {"datatype", x.datatype()},
                        {"format", text("none")},
                        {"output_shape", shape}};
  const Ints model_shape = full_shape(x);
  hand_over_quantisation(x, record, [&](std::int64_t quant_axis) {
    return reshaped_axis(model_shape, shape, quant_axis);
  });
  if (const Value* held = x.find("np_tensor")) record.set("np_tensor", std::get<Tensor>(*held).reshape(shape));
  add_node_reading(nxgraph, name, record, {x_name});
}

}  // namespace bryndal
