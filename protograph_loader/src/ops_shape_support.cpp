// The shared pieces of the shape, layout and recurrent handlers.

#include "bryndal/operation_names.h"
#include "quant_support.h"
#include "shape_ops.h"

#include <algorithm>

namespace bryndal::protograph {

// Holds the helpers that the shape handlers share: reading operands that must be constant,
// normalising axes, and adding `slice` nodes. Two shapes run through them: the full shape, in
// which the handlers count axes, and the stored output_shape, which lacks the leading 1 when a
// record has base_shape. add_slice_node takes bounds in the full shape, reads a five-dimensional
// graph input through a reshape where it can, and shortens the record it adds if the result still
// has more than four dimensions.
Ints constant_operand_ints(const ProtographLoader& loader, const onnx::NodeProto& node,
                           std::size_t position, const std::string& what) {
  const NodeAttributes& record = loader.operand(node, position);
  const Value* held = record.find("np_tensor");
  if (!held) {
    // A node may leave its first output out (a recurrent layer read only
    // for its last state): the line then names the node by the input.
    const bool named = node.output_size() > 0 && !node.output(0).empty();
    raise_value_error(loader.node_label(node) + ": input " + std::to_string(position) + " '" +
                          loader.input_name(node, position) + "' (" + what +
                          ") is computed at run time; it must be known at import",
                      named ? node.output(0) : loader.input_name(node, position));
  }
  return integer_values(std::get<Tensor>(*held), loader.node_label(node) + " " + what);
}

// Normalises before comparing, then sorts so that equal axes become neighbours. The result is
// ascending, whatever order was given: {-1, 0} in rank 4 gives {0, 3}, and {3, -1} is refused.
Ints distinct_axes(const Ints& axes, std::int64_t rank, const std::string& where,
                   const std::string& name) {
  Ints result;
  for (const std::int64_t axis : axes) result.push_back(normalise_axis(axis, rank, where));
  std::stable_sort(result.begin(), result.end());
  if (std::adjacent_find(result.begin(), result.end()) != result.end())
    raise_value_error(where + ": an axis is listed twice", name);
  return result;
}

// A count of 0 gives an empty list.
Ints axis_range(std::int64_t count) {
  Ints axes;
  for (std::int64_t i = 0; i < count; ++i) axes.push_back(i);
  return axes;
}

// Maps axes of the full shape to those of output_shape. With base_shape, {0, 2} gives {1} and sets
// dropped, because axis 0 has no place in the stored shape. The axes must already be non-negative,
// since one below the lift counts as dropped.
Ints stored_axes(const NodeAttributes& producer, const Ints& axes, bool& dropped) {
  const std::int64_t lift = producer.has("base_shape") ? 1 : 0;
  Ints stored;
  dropped = false;
  for (const std::int64_t axis : axes) {
    if (axis < lift) dropped = true;
    else stored.push_back(axis - lift);
  }
  return stored;
}

// Gives a constant back its leading 1 where the record was shortened, so that its axes match
// bounds counted in the full shape. Empty for values computed at run time.
std::optional<Tensor> full_value(const NodeAttributes& producer) {
  const Value* held = producer.find("np_tensor");
  if (!held) return std::nullopt;
  return std::get<Tensor>(*held).reshape(full_shape(producer));
}

// Returns the name unchanged unless it is a graph input of five dimensions with extent 1 at
// unit_axis. Otherwise returns a reshape without that axis, so callers must read the returned name
// instead of the one they passed.
std::string four_dimensional_form(ProtographLoader& loader, const std::string& name,
                                  std::int64_t unit_axis) {
  const NodeAttributes& input = loader.nxgraph.node(name);
  const Ints shape = input.output_shape();
  const auto unit = static_cast<std::size_t>(unit_axis);
  if (op_of(input) != ops::kExternal || shape.size() != 5 || unit >= shape.size() ||
      shape[unit] != 1)
    return name;
  Ints stored = shape;
  stored.erase(stored.begin() + unit_axis);
  // A reshape that already gives this input the same stored shape is used again, so the parts of a
  // Split can share one.
  for (const std::string& reader : loader.nxgraph.successors(name)) {
    const NodeAttributes& record = loader.nxgraph.node(reader);
    if (op_of(record) == ops::kReshape && record.ref("input") == name &&
        record.output_shape() == stored)
      return reader;
  }
  const std::string reshape = loader.free_node_name(name + "_four_dimensional_bd");
  NodeAttributes record{{"op", text(ops::kReshape)},
                        {"input", NodeRef{name}},
                        {"datatype", input.datatype()},
                        {"format", text("none")},
                        {"output_shape", stored}};
  // Without its leading 1 the form is the input's shortened one, whose
  // axes count in the full shape; without another 1 it is a shape of its
  // own.
  if (unit_axis == 0) record.set("base_shape", shape);
  // Scales along an axis must follow it to its new position: with unit_axis 1, axis 3 becomes 2
  // and axis 0 stays. The removed axis has no new position.
  hand_over_quantisation(input, record, [&](std::int64_t axis) -> std::optional<std::int64_t> {
    if (unit_axis == 0) return axis;
    if (axis == unit_axis) return std::nullopt;
    return axis > unit_axis ? axis - 1 : axis;
  });
  add_node_reading(loader.nxgraph, reshape, record, {name});
  return reshape;
}

// The bounds must list every axis in order, as both callers do, because the folding below matches
// entry k to dimension k.
void add_slice_node(ProtographLoader& loader, const std::string& name,
                    const std::string& given_input, const NodeAttributes& producer,
                    const SliceBounds& bounds) {
  // Only the edge moves to the reshape; the type, format, quantisation and values still come from
  // the producer given.
  const std::string input_name = four_dimensional_form(loader, given_input);
  NodeAttributes record{{"op", text(ops::kSlice)},
                        {"input", NodeRef{input_name}},
                        {"axes", bounds.axes},
                        {"begin", bounds.begin},
                        {"end", bounds.end}};
  if (bounds.strides) record.set("strides", *bounds.strides);
  record.set("datatype", producer.datatype());
  record.set("format", producer.at("format"));
  record.set("output_shape", bounds.output_shape);
  const std::optional<Tensor> value = full_value(producer);
  // A slice of quantised integers is some of their bytes: it holds their
  // quantisation (one scale; per-channel scales would need slicing too).
  if (const auto quant = integer_quant(producer); quant && quant->per_tensor())
    set_quant(record, *quant);
  add_node_reading(loader.nxgraph, name, record, {input_name});

  const Ints& shape = bounds.output_shape;
  // The record was added under this name, so later changes go to the graph's own record and not to
  // the local one.
  NodeAttributes& added = loader.nxgraph.node(name);
  if (shape.size() > 4) {
    // Only a leading 1 that the slice leaves whole can be dropped.
    if (shape[0] != 1 || bounds.begin[0] != 0) {
      loader.refuse_five_dims(name, shape);
    }
    // The full lists stay under the base_ keys while the plain keys lose their first entry: an
    // output of {1, 2, 3, 4, 5} is stored as {2, 3, 4, 5} with axes 0 to 3.
    const auto tail = [](const Ints& values) { return Ints(values.begin() + 1, values.end()); };
    added.set("base_shape", shape);
    added.set("output_shape", tail(shape));
    added.set("base_axes", bounds.axes);
    added.set("base_begin", bounds.begin);
    added.set("begin", tail(bounds.begin));
    added.set("base_end", bounds.end);
    added.set("end", tail(bounds.end));
    added.set("axes", axis_range(static_cast<std::int64_t>(shape.size()) - 1));
    if (bounds.strides) added.set("strides", tail(*bounds.strides));
  }
  // Uses the caller's bounds, not those of the added record, which may have been shortened,
  // because the value has its full shape here.
  if (value) {
    std::vector<SliceSpec> specs;
    for (std::size_t k = 0; k < bounds.axes.size(); ++k) {
      const std::int64_t step = bounds.strides ? (*bounds.strides)[k] : 1;
      // For begin 4, end -1 and step -2 the end is cleared below, so the slice takes 4, 2 and 0.
      SliceSpec spec{bounds.begin[k], bounds.end[k], step};
      // A backward slice that runs through index 0 has no end index.
      if (step < 0 && bounds.end[k] < 0) spec.end = std::nullopt;
      specs.push_back(spec);
    }
    // Reshaped to the stored shape, which may lack the leading 1. Holding the result makes this
    // node a constant too, so a Slice that reads it folds in turn.
    added.set("np_tensor", value->slice(specs).reshape(added.output_shape()));
  }
}

}  // namespace bryndal::protograph
