// Handlers that rearrange a tensor without computing on it: CONCATENATION,
// RESHAPE, SQUEEZE and TRANSPOSE. Each folds a constant input, so shape
// arithmetic on constants resolves before the graph leaves the importer.

#include <optional>

#include "bryndal/operation_names.h"
#include "bryndal/shape_rules.h"
#include "ops_conv_support.h"
#include "ops_layout.h"

namespace bryndal {
namespace {

using namespace flatgraph::layout;
using flatgraph::fill_message;

constexpr std::size_t kShapeData = 0;
constexpr std::size_t kShapeInput = 1;
constexpr std::size_t kPermInput = 1;

const std::string kGap17(17, ' ');

// Joining stored values is exact only when they need no conversion to the
// output: a fused activation would be lost when cleaning turns the node into
// a constant, inputs quantised unlike the output would keep their own scale
// inside the output's, and inputs of other element types would be promoted
// to a type the output does not have.
bool concat_folds(const std::vector<const NodeAttributes*>& inputs, const NodeAttributes& record,
                  const std::string& activation) {
  if (activation != ops::kNoActivation) return false;
  for (const NodeAttributes* input : inputs) {
    const Value* value = input->find("np_tensor");
    const Tensor* stored = value ? std::get_if<Tensor>(value) : nullptr;
    if (!stored || stored->dtype() != record.datatype() || !same_quantization(*input, record))
      return false;
  }
  return true;
}

// The element count so far times `b`, refused at the node when it
// overflows.
std::int64_t element_product(const FlatgraphLoader& loader, const tflite::Operator& op,
                             const std::string& name, std::int64_t a, std::int64_t b) {
  const std::string label = node_label(loader, op, name);
  return checked_product(a, b, "its element count", SizeSite{label, name});
}

// The target of a RESHAPE as stored: the shape operand when it is a known
// constant; the options' new_shape for files that keep it there; else the
// shape recorded on the output tensor, with the warning that it may be wrong.
Ints reshape_target(FlatgraphLoader& loader, const tflite::Operator& op,
                    const OutputTensor& output) {
  const bool has_operand =
      loader.input_count(op) > kShapeInput && loader.input_tensor(op, kShapeInput) >= 0;
  if (has_operand) {
    if (input_record(loader, op, kShapeInput).has("np_tensor"))
      return integer_operand(loader, op, output.name, kShapeInput, "shape operand");
  } else if (const auto* options = optional_options<tflite::ReshapeOptions>(loader, op)) {
    if (const auto* new_shape = options->new_shape())
      return Ints(new_shape->begin(), new_shape->end());
  }
  print_line(loader.calc_warning_message);
  return loader.tensor_shape(output.index);
}

// Entries 0 copy the input's dimension at the same position and one -1 takes
// what is left. The element count must come out equal: a divisibility test
// alone would accept [2, 3, 4] -> [4, 3] and leave a shape that is not the
// data's.
Ints resolve_reshape(const FlatgraphLoader& loader, const tflite::Operator& op,
                     const std::string& name, const Ints& input_shape, const Ints& target) {
  const auto improper = [&](const std::string& why) {
    raise_value_error("Improper Reshape: " + node_label(loader, op, name) + ": " + why +
                          " (input shape " + shape_to_string(input_shape) + ", target " +
                          shape_to_string(target) + ")",
                      name);
  };
  std::int64_t in_vol = 1;
  std::size_t unknown_inputs = 0;
  for (const std::int64_t dim : input_shape) {
    if (dim == kUnknownDim)
      ++unknown_inputs;
    else if (dim < 0)
      improper("the input has a negative dimension");
    else
      in_vol = element_product(loader, op, name, in_vol, dim);
  }

  Ints resolved;
  std::optional<std::size_t> inferred;
  std::size_t copied_unknowns = 0;
  std::int64_t out_vol = 1;
  for (std::size_t i = 0; i < target.size(); ++i) {
    std::int64_t entry = target[i];
    if (entry == 0) {
      if (i >= input_shape.size())
        improper("entry " + std::to_string(i) +
                 " is 0, but the input has no dimension there to copy");
      entry = input_shape[i];
      if (entry == kUnknownDim) {
        // The copy stands for the input's own unknown dimension.
        ++copied_unknowns;
        resolved.push_back(entry);
        continue;
      }
    } else if (entry == -1) {
      if (inferred) improper("more than one entry is -1");
      inferred = i;
      resolved.push_back(entry);
      continue;
    } else if (entry < 0) {
      improper("entry " + std::to_string(i) + " is " + std::to_string(entry));
    }
    out_vol = element_product(loader, op, name, out_vol, entry);
    resolved.push_back(entry);
  }

  if (inferred) {
    if (out_vol == 0 || in_vol % out_vol != 0)
      improper(std::to_string(in_vol) + " elements cannot be shared out to fill the -1");
    resolved[*inferred] = in_vol / out_vol;
  } else if (unknown_inputs > copied_unknowns) {
    // The input's unknown dimensions hold a whole multiple of in_vol.
    if (in_vol == 0 ? out_vol != 0 : out_vol % in_vol != 0)
      improper("the target's " + std::to_string(out_vol) + " elements are no multiple of the " +
               "input's known " + std::to_string(in_vol));
  } else if (out_vol != in_vol) {
    improper("the target holds " + std::to_string(out_vol) + " elements, the input " +
             std::to_string(in_vol));
  }
  return resolved;
}

// A constant input folds only into a shape that holds exactly its elements.
Tensor folded_reshape(const FlatgraphLoader& loader, const tflite::Operator& op,
                      const std::string& name, const Tensor& value, const Ints& shape) {
  std::int64_t count = 1;
  for (const std::int64_t dim : shape) {
    if (dim < 0)
      refuse(loader, op, name,
             "its constant input cannot take the unknown shape " + shape_to_string(shape));
    count = element_product(loader, op, name, count, dim);
  }
  if (count != value.size()) {
    refuse(loader, op, name,
           "its constant input holds " + std::to_string(value.size()) +
               " elements, which do not fill the shape " + shape_to_string(shape));
  }
  return value.reshape(shape);
}

}  // namespace

void FlatgraphLoader::import_CONCATENATION(const tflite::Operator& op) {
  const OutputTensor output = output_of(*this, op);
  const std::size_t count = input_count(op);
  if (count == 0) refuse(*this, op, output.name, "it has no inputs");
  NodeRefs values;
  std::vector<const NodeAttributes*> inputs;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& producer = input_node(op, i);
    values.push_back(NodeRef{producer});
    inputs.push_back(&nxgraph.node(producer));
  }
  const auto* options = optional_options<tflite::ConcatenationOptions>(*this, op);
  const std::string activation = activation_name(op, 
      options ? static_cast<std::int32_t>(options->fused_activation_function()) : 0);

  const Ints& first = inputs.front()->output_shape();
  const auto rank = static_cast<std::int64_t>(first.size());
  const std::int64_t axis = checked_axis(*this, op, output.name, options ? options->axis() : 0,
                                         rank, "concatenation axis");
  const auto at = static_cast<std::size_t>(axis);
  Ints output_shape = first;
  for (std::size_t i = 1; i < inputs.size(); ++i) {
    const Ints& shape = inputs[i]->output_shape();
    const auto mismatch = [&](const std::string& what) {
      refuse(*this, op, output.name,
             "input " + std::to_string(i) + " ('" + values[i].name + "') has shape " +
                 shape_to_string(shape) + ", " + what + " the first input's " +
                 shape_to_string(first));
    };
    if (shape.size() != first.size()) mismatch("of another rank than");
    if (concat_extents_problem({first, shape}, axis)) mismatch("which off the axis differs from");
    if (output_shape[at] == kUnknownDim || shape[at] == kUnknownDim) {
      output_shape[at] = kUnknownDim;
    } else {
      const std::string label = node_label(*this, op, output.name);
      output_shape[at] = checked_sum(output_shape[at], shape[at], "its output along the axis",
                                     SizeSite{label, output.name});
    }
  }

  NodeAttributes record{{"op", std::string(ops::kConcat)},
                        {"values", values},
                        {"axis", axis},
                        {"activation", activation},
                        {"datatype", output.datatype},
                        {"output_shape", output_shape}};
  add_output_quantization(*this, output, record);
  if (concat_folds(inputs, record, activation)) {
    std::vector<Tensor> parts;
    for (const NodeAttributes* input : inputs) parts.push_back(input->tensor("np_tensor"));
    record.set("np_tensor", Tensor::concatenate(parts, axis));
  }

  add_node_reading(nxgraph, output.name, record, operand_names(values));
  tensor_map[output.index] = output.name;
}

void FlatgraphLoader::import_RESHAPE(const tflite::Operator& op) {
  const OutputTensor output = output_of(*this, op);
  const std::string& input_name = input_node(op, kShapeData);
  const NodeAttributes& input = nxgraph.node(input_name);
  const Ints& input_shape = input.output_shape();
  // The expanded value of a one-dimensional dilated convolution, as
  // EXPAND_DIMS makes it.
  if (flatgraph::op_of(input) == ops::kSpaceToBatch) {
    flatgraph::expand_dilation_marker(*this, op, input_name, output.name);
    tensor_map[output.index] = output.name;
    return;
  }
  // Dropping the axis a one-dimensional dilated convolution added: the
  // shape operand is the batched tensor's, the node's input the whole one.
  Ints output_shape;
  const auto added = flatgraph::squeezes_dilated_conv(*this, op);
  if (added && input_shape.size() == 4) {
    output_shape = input_shape;
    output_shape.erase(output_shape.begin() + static_cast<std::ptrdiff_t>(1 + *added));
  } else {
    output_shape = resolve_reshape(*this, op, output.name, input_shape,
                                   reshape_target(*this, op, output));
  }

  NodeAttributes record{{"op", std::string(ops::kReshape)},
                        {"input", NodeRef{input_name}},
                        {"datatype", output.datatype},
                        {"format", std::string("none")},
                        {"output_shape", output_shape}};
  add_output_quantization(*this, output, record);
  if (input.has("np_tensor"))
    record.set("np_tensor",
               folded_reshape(*this, op, output.name, input.tensor("np_tensor"), output_shape));
  add_node_reading(nxgraph, output.name, record, {input_name});
  tensor_map[output.index] = output.name;
}

void FlatgraphLoader::import_SQUEEZE(const tflite::Operator& op) {
  const OutputTensor output = output_of(*this, op);
  const std::string& input_name = input_node(op, kShapeData);
  const NodeAttributes& input = nxgraph.node(input_name);
  const Ints& input_shape = input.output_shape();
  Ints dims;
  if (const auto* options = optional_options<tflite::SqueezeOptions>(*this, op)) {
    if (const auto* squeeze_dims = options->squeeze_dims())
      dims.assign(squeeze_dims->begin(), squeeze_dims->end());
  }
  // Closing a one-dimensional dilated convolution it drops the added axis
  // alone, which is all it drops of the batched tensor; the whole one may
  // have other extents of 1.
  if (const auto added = flatgraph::squeezes_dilated_conv(*this, op))
    dims = {static_cast<std::int64_t>(1 + *added)};

  const auto rank = static_cast<std::int64_t>(input_shape.size());
  std::vector<bool> drop(input_shape.size(), false);
  if (dims.empty()) {
    for (std::size_t i = 0; i < input_shape.size(); ++i) drop[i] = input_shape[i] == 1;
  }
  for (const std::int64_t dim : dims) {
    // An entry that names no dimension drops nothing, as the converter that
    // wrote it meant no dimension.
    const std::int64_t counted = dim < 0 ? dim + rank : dim;
    if (counted < 0 || counted >= rank) continue;
    const std::int64_t size = input_shape[static_cast<std::size_t>(counted)];
    // Dropping a longer dimension would leave a shape that holds fewer
    // elements than the data.
    if (size != 1 && size != kUnknownDim) {
      refuse(*this, op, output.name,
             "squeeze dimension " + std::to_string(dim) + " of input shape " +
                 shape_to_string(input_shape) + " has size " + std::to_string(size) + ", not 1");
    }
    drop[static_cast<std::size_t>(counted)] = true;
  }
  Ints output_shape;
  for (std::size_t i = 0; i < input_shape.size(); ++i)
    if (!drop[i]) output_shape.push_back(input_shape[i]);

  NodeAttributes record{{"op", std::string(ops::kReshape)},
                        {"input", NodeRef{input_name}},
                        {"datatype", output.datatype},
                        {"output_shape", output_shape}};
  add_output_quantization(*this, output, record);
  if (input.has("np_tensor"))
    record.set("np_tensor",
               folded_reshape(*this, op, output.name, input.tensor("np_tensor"), output_shape));
  add_node_reading(nxgraph, output.name, record, {input_name});
  tensor_map[output.index] = output.name;
}

void FlatgraphLoader::import_TRANSPOSE(const tflite::Operator& op) {
  const OutputTensor output = output_of(*this, op);
  const std::string& input_name = input_node(op, kShapeData);
  const NodeAttributes& input = nxgraph.node(input_name);
  const Ints& input_shape = input.output_shape();
  const std::string& perm_name = input_node(op, kPermInput);
  if (!nxgraph.node(perm_name).has("np_tensor")) {
    raise_value_error(
        fill_message("Unable to retrieve perm values from" + kGap17 + "node %s.", perm_name),
        perm_name);
  }
  const Ints perms = integer_operand(*this, op, output.name, kPermInput, "permutation");

  // A permutation of other than every axis once would give a shape that is
  // not the data's.
  const auto rank = static_cast<std::int64_t>(input_shape.size());
  if (static_cast<std::int64_t>(perms.size()) != rank) {
    refuse(*this, op, output.name,
           "its permutation " + shape_to_string(perms) + " has " + std::to_string(perms.size()) +
               " entries for an input of rank " + std::to_string(rank));
  }
  std::vector<bool> seen(perms.size(), false);
  Ints output_shape;
  for (const std::int64_t p : perms) {
    const auto axis = static_cast<std::size_t>(
        checked_axis(*this, op, output.name, p, rank, "permutation entry"));
    if (seen[axis]) {
      refuse(*this, op, output.name,
             "its permutation " + shape_to_string(perms) + " names dimension " +
                 std::to_string(axis) + " twice");
    }
    seen[axis] = true;
    output_shape.push_back(input_shape[axis]);
  }

  NodeAttributes record{{"op", std::string(ops::kTranspose)},
                        {"input", NodeRef{input_name}},
                        {"axes", perms},
                        {"datatype", output.datatype},
                        {"output_shape", output_shape}};
  add_output_quantization(*this, output, record);
  if (input.has("np_tensor")) record.set("np_tensor", input.tensor("np_tensor").transpose(perms));
  add_node_reading(nxgraph, output.name, record, {input_name});
  tensor_map[output.index] = output.name;
}

}  // namespace bryndal
