// PACK, EXPAND_DIMS, SHAPE and FILL: the operators that add a dimension or
// make a value out of shapes. PACK becomes a `concat` of inputs given a new
// axis, EXPAND_DIMS a `reshape`; SHAPE and FILL resolve to constants at
// import, so shape arithmetic leaves nothing for the runtime to compute.

#include <algorithm>
#include <optional>

#include "bryndal/operation_names.h"
#include "ops_conv_support.h"
#include "ops_slice.h"

namespace bryndal {
namespace {

using namespace flatgraph::slicing;
using flatgraph::fill_message;
using flatgraph::layout::constant_operand;
using flatgraph::layout::integer_operand;
using flatgraph::layout::output_of;
using flatgraph::layout::quant_text;
using flatgraph::layout::refuse;
using flatgraph::layout::same_quantization;

constexpr std::size_t kExpandDataInput = 0;
constexpr std::size_t kExpandAxisInput = 1;
constexpr std::size_t kShapeDataInput = 0;
constexpr std::size_t kFillDimsInput = 0;
constexpr std::size_t kFillValueInput = 1;

Ints with_dimension_at(Ints shape, std::size_t at, std::int64_t dim) {
  shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(at), dim);
  return shape;
}

// A pack folds when every input is a constant of one element type, quantised
// as the output: the stacked values then stand for the output unchanged.
bool pack_folds(const std::vector<const NodeAttributes*>& inputs, const NodeAttributes& record) {
  std::optional<DType> type;
  for (const NodeAttributes* input : inputs) {
    const Value* value = input->find("np_tensor");
    const Tensor* stored = value ? std::get_if<Tensor>(value) : nullptr;
    if (!stored || Ints(stored->shape()) != input->output_shape() ||
        !flatgraph::layout::same_quantization(*input, record) || (type && *type != stored->dtype()))
      return false;
    type = stored->dtype();
  }
  return true;
}

// The pack reshape's quantisation is its input's; a per-channel axis at or
// after the new dimension moves up with it.
void copy_input_quantization(const NodeAttributes& input, std::size_t axis,
                             NodeAttributes& reshape) {
  auto quant = QuantParams::read(input);
  if (!quant) return;
  if (quant->quant_axis && *quant->quant_axis >= static_cast<std::int64_t>(axis))
    ++*quant->quant_axis;
  quant->write(reshape);
}

std::int64_t fill_element_count(const FlatgraphLoader& loader, const tflite::Operator& op,
                                const std::string& name, const Ints& dims) {
  std::int64_t count = 1;
  for (const std::int64_t dim : dims) {
    if (dim < 0)
      refuse(loader, op, name, "its dimensions " + shape_to_string(dims) + " hold a negative one");
    // A count that overflows is above the bound too, and is told the same way.
    const std::string problem = "its dimensions " + shape_to_string(dims) + " hold more than " +
                                std::to_string(kMaxFilledElements) + " elements";
    const std::string too_many = flatgraph::layout::node_label(loader, op, name) + ": " + problem;
    count = checked_product(count, dim, "its element count", SizeSite{{}, name, too_many});
    if (count > kMaxFilledElements) refuse(loader, op, name, problem);
  }
  return count;
}

}  // namespace

void FlatgraphLoader::import_PACK(const tflite::Operator& op) {
  const OutputTensor output = output_of(*this, op);
  const std::size_t count = input_count(op);
  if (count == 0) refuse(*this, op, output.name, "it has no inputs");
  std::vector<std::string> names;
  std::vector<const NodeAttributes*> inputs;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back(input_node(op, i));
    inputs.push_back(&nxgraph.node(names.back()));
  }
  // Stacking inputs of different shapes has no meaning; adding up their
  // extents along the axis would be a concatenation, not a pack.
  const Ints shape = declared_operand_shape(*this, op, 0, *inputs.front());
  for (std::size_t i = 1; i < count; ++i) {
    const Ints other = declared_operand_shape(*this, op, i, *inputs[i]);
    if (other != shape) {
      refuse(*this, op, output.name,
             "input " + std::to_string(i) + " ('" + names[i] + "') has shape " +
                 shape_to_string(other) + ", the first input " + shape_to_string(shape));
    }
  }
  const auto* options = flatgraph::layout::optional_options<tflite::PackOptions>(*this, op);
  const auto rank = static_cast<std::int64_t>(shape.size());
  const std::int64_t given = options ? options->axis() : 0;
  const std::int64_t axis_value = given < 0 ? given + rank + 1 : given;
  if (axis_value < 0 || axis_value > rank) {
    refuse(*this, op, output.name,
           "pack axis " + std::to_string(given) + " names no dimension of a rank-" +
               std::to_string(rank + 1) + " output");
  }
  const auto axis = static_cast<std::size_t>(axis_value);
  const Ints piece_shape = with_dimension_at(shape, axis, 1);
  const Ints output_shape = with_dimension_at(shape, axis, static_cast<std::int64_t>(count));

  // Each distinct input that lacks the new dimension gets one reshape that
  // adds it; a scalar held as [1] already has it.
  std::set<std::string> planned;
  std::vector<std::pair<std::string, std::string>> reshapes;  // input, reshape
  NodeRefs values;
  for (std::size_t i = 0; i < count; ++i) {
    std::string value = names[i];
    if (inputs[i]->output_shape() != piece_shape) {
      const auto found = std::find_if(reshapes.begin(), reshapes.end(),
                                      [&](const auto& r) { return r.first == names[i]; });
      if (found != reshapes.end()) {
        value = found->second;
      } else {
        value = helper_name(*this, names[i] + "_bd_pack_reshape", planned);
        reshapes.emplace_back(names[i], value);
      }
    }
    values.push_back(NodeRef{value});
  }

  NodeAttributes record{{"op", std::string(ops::kConcat)}, {"values", values},
                        {"axis", axis_value},          {"activation", std::string(ops::kNoActivation)},
                        {"datatype", output.datatype}, {"output_shape", output_shape}};
  copy_quantization(output.index, record);
  if (pack_folds(inputs, record)) {
    std::vector<Tensor> parts;
    for (const NodeAttributes* input : inputs)
      parts.push_back(input->tensor("np_tensor").reshape(piece_shape));
    record.set("np_tensor", Tensor::concatenate(parts, axis_value));
  }

  for (const auto& [input_name, reshape_name] : reshapes) {
    const NodeAttributes& input = nxgraph.node(input_name);
    NodeAttributes reshape{{"op", std::string(ops::kReshape)},
                           {"input", NodeRef{input_name}},
                           {"datatype", input.datatype()},
                           {"output_shape", piece_shape}};
    copy_input_quantization(input, axis, reshape);
    add_node_reading(nxgraph, reshape_name, reshape, {input_name});
  }
  add_node_reading(nxgraph, output.name, record, operand_names(values));
  tensor_map[output.index] = output.name;
}

void FlatgraphLoader::import_EXPAND_DIMS(const tflite::Operator& op) {
  const OutputTensor output = output_of(*this, op);
  const std::string& input_name = input_node(op, kExpandDataInput);
  const NodeAttributes& input = nxgraph.node(input_name);
  const Ints& shape = input.output_shape();
  if (!nxgraph.node(input_node(op, kExpandAxisInput)).has("np_tensor")) {
    raise_value_error(fill_message("Cannot determine dimension to expand: %s", output.name),
                      output.name);
  }
  const std::int64_t given = first_integer(*this, op, output.name, kExpandAxisInput, "axis");
  // Every axis is placed somewhere: past the end goes last, and one still
  // negative after counting from the end counts from the end of the input.
  const auto rank = static_cast<std::int64_t>(shape.size());
  std::int64_t at = given < 0 ? given + rank + 1 : given;
  if (at > rank) at = rank;
  if (at < 0) at = std::max<std::int64_t>(rank + at, 0);
  const Ints output_shape = with_dimension_at(shape, static_cast<std::size_t>(at), 1);
  // The expanded value of a one-dimensional dilated convolution.
  if (flatgraph::op_of(input) == ops::kSpaceToBatch) {
    flatgraph::expand_dilation_marker(*this, op, input_name, output.name);
    tensor_map[output.index] = output.name;
    return;
  }

  NodeAttributes record = reshape_record(input_name, output.datatype, output_shape);
  copy_quantization(output.index, record);
  if (const Tensor* value = foldable_value(input, record))
    record.set("np_tensor", value->reshape(output_shape));
  add_node_reading(nxgraph, output.name, record, {input_name});
  tensor_map[output.index] = output.name;
}

void FlatgraphLoader::import_SHAPE(const tflite::Operator& op) {
  const OutputTensor output = output_of(*this, op);
  const Ints shape = nxgraph.node(input_node(op, kShapeDataInput)).output_shape();
  const auto rank = static_cast<std::int64_t>(shape.size());
  // No edge: the value is known now, so the input is no operand of it.
  NodeAttributes record{
      {"op", std::string(ops::kConstant)},
      {"datatype", output.datatype},
      {"output_shape", Ints{rank}},
      {"np_tensor", Tensor::from_vector<std::int64_t>(shape, {rank}).astype(output.datatype)}};
  nxgraph.add_node(output.name, record);
  tensor_map[output.index] = output.name;
}

void FlatgraphLoader::import_FILL(const tflite::Operator& op) {
  const OutputTensor output = output_of(*this, op);
  const NodeAttributes& dims_input = nxgraph.node(input_node(op, kFillDimsInput));
  const NodeAttributes& value_input = nxgraph.node(input_node(op, kFillValueInput));
  Ints dims;
  if (dims_input.has("np_tensor")) {
    dims = integer_operand(*this, op, output.name, kFillDimsInput, "dimensions");
  } else {
    print_line(calc_warning_message);
    if (!tensor_at(output.index).shape())
      refuse(*this, op, output.name, "its dimensions are unknown and its output has no shape");
    dims = tensor_shape(output.index);
  }
  if (!value_input.has("np_tensor")) {
    raise_value_error(fill_message("Unable to calculate fill value for node %s.", output.name),
                      output.name);
  }
  const Tensor& value = constant_operand(*this, op, output.name, kFillValueInput, "fill value");
  // The first entry of a vector fills; a value of more dimensions holds no
  // one entry to fill with.
  if (value.size() == 0 || (value.rank() > 1 && value.size() != 1)) {
    refuse(*this, op, output.name,
           "its fill value has shape " + shape_to_string(value.shape()) + "; it must be one value");
  }
  fill_element_count(*this, op, output.name, dims);
  // Converted once, straight to the output type, as a store into it would.
  const Tensor first = value.reshape({value.size()}).slice({SliceSpec{0, 1, 1}}).reshape({});
  NodeAttributes record{{"op", std::string(ops::kConstant)},
                        {"datatype", output.datatype},
                        {"output_shape", dims},
                        {"np_tensor", first.astype(output.datatype).broadcast_to(dims)}};
  // A quantised output holds the stored fill: the constant keeps the
  // output's quantisation, or its integers would be read as real values. A
  // real fill stored as such an integer would stand for another value.
  copy_quantization(output.index, record);
  if (QuantParams::read(record) && is_integer(output.datatype) && is_floating(value.dtype())) {
    refuse(*this, op, output.name,
           "its fill value is " + std::string(dtype_name(value.dtype())) +
               " but its quantised output " + std::string(dtype_name(output.datatype)));
  }
  // TensorFlow Lite requires the value to be quantised like the output: a
  // stored value of another quantisation stands for another real value, and
  // the node is refused rather than guessed at.
  const std::optional<QuantParams> value_quant = QuantParams::read(value_input);
  if (value_quant && is_integer(output.datatype) && !same_quantization(value_input, record)) {
    const std::optional<QuantParams> output_quant = QuantParams::read(record);
    refuse(*this, op, output.name,
           "its fill value is quantised with " + quant_text(*value_quant) + ", its output " +
               (output_quant ? "with " + quant_text(*output_quant) : std::string("not")) +
               "; the fill must be quantised like the output");
  }
  nxgraph.add_node(output.name, record);
  tensor_map[output.index] = output.name;
}

}  // namespace bryndal
