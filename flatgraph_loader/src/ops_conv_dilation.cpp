// The dilated-convolution pattern: SPACE_TO_BATCH_ND leaves a transient
// dilation marker, the convolution that reads it becomes one dilated `conv`
// node, and BATCH_TO_SPACE_ND hands its output to that node.
//
// A one-dimensional convolution is written with EXPAND_DIMS (or a RESHAPE
// that adds the axis) between SPACE_TO_BATCH_ND and the convolution and a
// RESHAPE that drops the added axis before BATCH_TO_SPACE_ND: the expansion
// of a marker is a marker of the expanded tensor (dilation 1 along the added
// axis), and the RESHAPE drops the axis from the single convolution's output.
//
// The pattern is taken apart by reading the operators around the
// convolution rather than by keeping state between handlers: the paddings of
// SPACE_TO_BATCH_ND and the crops of BATCH_TO_SPACE_ND are constants, so
// they can be read whenever the convolution is imported.

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "bryndal/operation_names.h"
#include "ops_conv_support.h"

namespace bryndal {
namespace flatgraph {
namespace {

bool is_convolution(const std::string& builtin) {
  return builtin == "CONV_2D" || builtin == "DEPTHWISE_CONV_2D";
}

// The operator whose first output is the tensor, or null.
const tflite::Operator* producer_of(const FlatgraphLoader& loader, std::int32_t tensor) {
  for (std::size_t o = 0; o < loader.operator_count(); ++o) {
    const tflite::Operator& op = loader.operator_at(static_cast<std::int64_t>(o));
    if (loader.output_count(op) > 0 && loader.output_tensor(op, 0) == tensor) return &op;
  }
  return nullptr;
}

[[noreturn]] void unsupported_pattern(const FlatgraphLoader& loader, const tflite::Operator& conv,
                                      const std::string& why) {
  throw Error(ErrorKind::unsupported,
              loader.operator_label(conv) + " reads a SPACE_TO_BATCH_ND output: " + why +
                  "; it cannot be imported as one dilated convolution",
              loader.operator_label(conv));
}

// The values of a constant operand of the pattern, `per_axis` for each
// spatial axis of the operator: two axes, or one when an EXPAND_DIMS adds
// the other at `added`, which then takes `filler`.
std::vector<std::int64_t> spatial_values(const FlatgraphLoader& loader, const tflite::Operator& op,
                                         std::size_t position, const tflite::Operator& conv,
                                         const char* what, std::size_t per_axis,
                                         std::optional<std::size_t> added,
                                         std::int64_t filler) {
  const std::string& node = loader.input_node(op, position);
  const NodeAttributes& record = loader.nxgraph.node(node);
  if (!record.has("np_tensor"))
    unsupported_pattern(loader, conv, std::string("its ") + what + " '" + node + "' is not constant");
  std::vector<std::int64_t> values = record.tensor("np_tensor").as_int64s();
  const std::size_t axes = added ? 1 : 2;
  if (values.size() != per_axis * axes)
    unsupported_pattern(loader, conv,
                        std::string("its ") + what + " '" + node + "' does not hold " +
                            (per_axis == 2 ? "two amounts" : "one value") + " for each of " +
                            (axes == 2 ? "two axes" : "one axis"));
  if (added)
    values.insert(values.begin() + static_cast<std::ptrdiff_t>(*added * per_axis), per_axis,
                  filler);
  return values;
}

// A [2, 2] constant of the operator's input: per spatial axis, the amount
// before and the amount after.
std::array<Pair, 2> constant_amounts(const FlatgraphLoader& loader, const tflite::Operator& op,
                                     std::size_t position, const tflite::Operator& conv,
                                     const char* what, std::optional<std::size_t> added) {
  const auto values = spatial_values(loader, op, position, conv, what, 2, added, 0);
  return {Pair{values[0], values[1]}, Pair{values[2], values[3]}};
}

Pair constant_pair(const FlatgraphLoader& loader, const tflite::Operator& op, std::size_t position,
                   const tflite::Operator& conv, const char* what,
                   std::optional<std::size_t> added) {
  const auto values = spatial_values(loader, op, position, conv, what, 1, added, 1);
  return {values[0], values[1]};
}

// An EXPAND_DIMS, or a RESHAPE, which TensorFlow writes in its place when
// several convolutions read one SPACE_TO_BATCH_ND.
bool adds_an_axis(const std::string& builtin) {
  return builtin == "EXPAND_DIMS" || builtin == "RESHAPE";
}

// The spatial axis that a RESHAPE of a batched [N, W, C] value adds, read
// from the tensors the model declares: the one place where a 1 inserted
// into the input's shape gives the output's; nothing when the shapes fit
// another reshape, or both places.
std::optional<std::size_t> reshaped_spatial_axis(const FlatgraphLoader& loader,
                                                 const tflite::Operator& reshape) {
  if (loader.input_count(reshape) == 0 || loader.output_count(reshape) != 1) return std::nullopt;
  const Ints input = loader.tensor_shape(loader.input_tensor(reshape, 0));
  const Ints output = loader.tensor_shape(loader.output_tensor(reshape, 0));
  if (input.size() != 3 || output.size() != 4) return std::nullopt;
  std::optional<std::size_t> found;
  for (std::size_t at = 1; at <= 2; ++at) {
    Ints expanded = input;
    expanded.insert(expanded.begin() + static_cast<std::ptrdiff_t>(at), 1);
    if (expanded != output) continue;
    if (found) return std::nullopt;
    found = at - 1;
  }
  return found;
}

// The spatial axis (0 for height, 1 for width) that an EXPAND_DIMS (or a
// RESHAPE) of a [N, W, C] value adds in front of the width or behind it;
// nothing for an axis a convolution does not take as spatial, or one not
// constant.
std::optional<std::size_t> added_spatial_axis(const FlatgraphLoader& loader,
                                              const tflite::Operator& expand) {
  if (loader.builtin_name(expand) == "RESHAPE") return reshaped_spatial_axis(loader, expand);
  const std::string* axis = loader.find_input_node(expand, 1);
  if (!axis || !loader.nxgraph.has_node(*axis) || !loader.nxgraph.node(*axis).has("np_tensor"))
    return std::nullopt;
  const std::vector<std::int64_t> values =
      loader.nxgraph.node(*axis).tensor("np_tensor").as_int64s();
  if (values.size() != 1) return std::nullopt;
  // The expanded value has rank 4.
  const std::int64_t at = values[0] < 0 ? values[0] + 4 : values[0];
  if (at != 1 && at != 2) return std::nullopt;
  return static_cast<std::size_t>(at - 1);
}

// The EXPAND_DIMS (or RESHAPE) between SPACE_TO_BATCH_ND and a
// one-dimensional convolution, when the convolution's data comes through one.
const tflite::Operator* expand_before(const FlatgraphLoader& loader, std::int32_t marker_tensor) {
  const tflite::Operator* expand = producer_of(loader, marker_tensor);
  if (!expand || !adds_an_axis(loader.builtin_name(*expand))) return nullptr;
  const tflite::Operator* space_to_batch = producer_of(loader, loader.input_tensor(*expand, 0));
  if (!space_to_batch || loader.builtin_name(*space_to_batch) != "SPACE_TO_BATCH_ND")
    return nullptr;
  return expand;
}

// A Conv1D drops the added axis with a RESHAPE (or, as older converters
// write it, a SQUEEZE).
bool drops_an_axis(const std::string& builtin) {
  return builtin == "RESHAPE" || builtin == "SQUEEZE";
}

// The declared shape of the RESHAPE's output is the convolution's with the
// added axis dropped, as the one-dimensional convolution's squeeze makes it.
bool drops_added_axis(const FlatgraphLoader& loader, const tflite::Operator& reshape,
                      std::int32_t conv_output, std::size_t added) {
  Ints expected = loader.tensor_shape(conv_output);
  if (expected.size() != 4) return false;
  expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(1 + added));
  return loader.output_count(reshape) == 1 &&
         loader.tensor_shape(loader.output_tensor(reshape, 0)) == expected;
}

}  // namespace

DilatedConv read_dilated_conv(const FlatgraphLoader& loader, const tflite::Operator& conv,
                              const std::string& marker, const NodeAttributes& marker_record,
                              bool same, const Pair& kernel, const Pair& stride,
                              const Pair& own_dilation) {
  DilatedConv result;
  const Ints& block = marker_record.ints("dilation");
  if (block.size() != 2 || block[0] < 1 || block[1] < 1)
    unsupported_pattern(loader, conv, "its block shape " + shape_to_string(block) +
                                          " is not two positive factors");
  result.dilation = {block[0], block[1]};
  // Stride or dilation on the batched tensor would mix the batch's slices.
  if (stride != Pair{1, 1} || own_dilation != Pair{1, 1})
    unsupported_pattern(loader, conv, "the convolution has a stride or dilation of its own");

  const std::int32_t marker_tensor = loader.input_tensor(conv, kConvData);
  const tflite::Operator* space_to_batch = producer_of(loader, marker_tensor);
  std::optional<std::size_t> added;
  if (const tflite::Operator* expand = expand_before(loader, marker_tensor)) {
    added = added_spatial_axis(loader, *expand);
    space_to_batch = producer_of(loader, loader.input_tensor(*expand, 0));
  }
  if (!space_to_batch || loader.builtin_name(*space_to_batch) != "SPACE_TO_BATCH_ND") {
    throw Error(ErrorKind::assertion,
                "dilation marker '" + marker + "' has no SPACE_TO_BATCH_ND producing it", marker);
  }
  const auto paddings =
      constant_amounts(loader, *space_to_batch, kSpaceToBatchPaddings, conv, "paddings", added);

  // The crops of the closing BATCH_TO_SPACE_ND; every reader of the
  // convolution's output must be one, or some reader would see the batched
  // tensor that the single convolution no longer makes.
  const std::int32_t conv_output = loader.output_tensor(conv, 0);
  const std::string& conv_name = loader.tensor_name(conv_output);
  if (std::find(loader.output_names.begin(), loader.output_names.end(), conv_name) !=
      loader.output_names.end())
    unsupported_pattern(loader, conv, "its output is a model output, not closed by BATCH_TO_SPACE_ND");
  // A one-dimensional convolution's output reaches them through the
  // RESHAPE that drops the added axis.
  std::vector<Reader> closing;
  for (const Reader& reader : readers_of(loader, conv_output)) {
    if (!added) {
      closing.push_back(reader);
      continue;
    }
    if (!drops_an_axis(loader.builtin_name(*reader.op)) || reader.position != 0 ||
        !drops_added_axis(loader, *reader.op, conv_output, *added))
      unsupported_pattern(loader, conv,
                          "its output is read by " + loader.operator_label(*reader.op));
    const std::int32_t squeezed = loader.output_tensor(*reader.op, 0);
    if (std::find(loader.output_names.begin(), loader.output_names.end(),
                  loader.tensor_name(squeezed)) != loader.output_names.end())
      unsupported_pattern(loader, conv,
                          "its output is a model output, not closed by BATCH_TO_SPACE_ND");
    const auto after = readers_of(loader, squeezed);
    closing.insert(closing.end(), after.begin(), after.end());
  }
  std::optional<std::array<Pair, 2>> crops;
  for (const Reader& reader : closing) {
    if (loader.builtin_name(*reader.op) != "BATCH_TO_SPACE_ND" || reader.position != kBatchToSpaceData)
      unsupported_pattern(loader, conv, "its output is read by " + loader.operator_label(*reader.op));
    if (constant_pair(loader, *reader.op, kBatchToSpaceBlock, conv, "closing block shape", added) !=
        result.dilation)
      unsupported_pattern(loader, conv, "the closing BATCH_TO_SPACE_ND has another block shape");
    const auto these =
        constant_amounts(loader, *reader.op, kBatchToSpaceCrops, conv, "crops", added);
    if (crops && *crops != these)
      unsupported_pattern(loader, conv, "its output is closed with different crops");
    crops = these;
  }
  if (!crops) crops = std::array<Pair, 2>{Pair{0, 0}, Pair{0, 0}};

  // Padding the batched tensor by one row pads the original by `d` rows, so
  // the convolution's own SAME padding (stride 1: k - 1 in all) scales by
  // the dilation; crops take back what the paddings added.
  const std::string label = loader.operator_label(conv);
  const SizeSite site{label, label};
  const auto padding = [&](std::int64_t pad, std::int64_t inner, std::int64_t dilation,
                           std::int64_t crop) {
    const std::int64_t scaled = checked_product(inner, dilation, "the dilated padding", site);
    return checked_difference(checked_sum(pad, scaled, "the dilated padding", site), crop,
                              "the dilated padding", site);
  };
  for (std::size_t i = 0; i < 2; ++i) {
    const std::int64_t inner = same ? kernel[i] - 1 : 0;
    const std::int64_t inner_head = inner > 0 ? floor_div(inner, 2) : 0;
    const std::int64_t inner_tail = inner > 0 ? ceil_div(inner, 2) : 0;
    result.head[i] = padding(paddings[i][0], inner_head, result.dilation[i], (*crops)[i][0]);
    result.tail[i] = padding(paddings[i][1], inner_tail, result.dilation[i], (*crops)[i][1]);
    if (result.head[i] < 0 || result.tail[i] < 0)
      unsupported_pattern(loader, conv, "the crops remove more than the paddings add");
  }

  const std::size_t here = loader.operator_index(conv);
  const auto later = readers_of(loader, marker_tensor);
  result.last_reader = std::none_of(later.begin(), later.end(),
                                    [here](const Reader& reader) { return reader.index > here; });
  return result;
}

namespace {

// Whether the node of a convolution's output tensor is the conv node the
// handler made: the node itself, or the last step of the clamp to [-1, 1]
// it writes behind a float convolution, whose steps each read the one
// before as `x`.
bool is_convolution_result(const ModelGraph& graph, std::string name) {
  static constexpr std::array<std::string_view, 5> kClampSteps{ops::kSub, ops::kDiv, ops::kRelu6,
                                                               ops::kMul, ops::kAdd};
  for (std::size_t step = 0; step <= kClampSteps.size() && graph.has_node(name); ++step) {
    const NodeAttributes& node = graph.node(name);
    if (op_of(node) == ops::kConv) return true;
    if (step == kClampSteps.size() || op_of(node) != kClampSteps[step] || !node.has("x"))
      return false;
    name = node.ref("x");
  }
  return false;
}

}  // namespace

namespace {

// Whether `data` is the output of a convolution built through a dilation
// marker, the marker's tensor made by SPACE_TO_BATCH_ND, or `expanded`, by
// the EXPAND_DIMS (or RESHAPE) of a one-dimensional convolution.
bool is_dilated_conv_output(const FlatgraphLoader& loader, std::int32_t data, bool expanded) {
  const tflite::Operator* conv = producer_of(loader, data);
  if (!conv || !is_convolution(loader.builtin_name(*conv))) return false;
  const std::int32_t marker_tensor = loader.input_tensor(*conv, kConvData);
  const tflite::Operator* source = producer_of(loader, marker_tensor);
  if (!source) return false;
  if (expanded ? !expand_before(loader, marker_tensor)
               : loader.builtin_name(*source) != "SPACE_TO_BATCH_ND")
    return false;
  // The convolution was built through the marker only when the marker's
  // tensor still names a marker, or names nothing because the convolution
  // removed it; a cut input there stands for a real batched tensor.
  const auto marker = loader.tensor_map.find(marker_tensor);
  if (marker == loader.tensor_map.end()) return false;
  if (loader.nxgraph.has_node(marker->second) &&
      op_of(loader.nxgraph.node(marker->second)) != ops::kSpaceToBatch)
    return false;
  const auto node = loader.tensor_map.find(data);
  return node != loader.tensor_map.end() && is_convolution_result(loader.nxgraph, node->second);
}

}  // namespace

std::optional<std::size_t> squeezes_dilated_conv(const FlatgraphLoader& loader,
                                                 const tflite::Operator& reshape) {
  if (!drops_an_axis(loader.builtin_name(reshape)) || loader.input_count(reshape) == 0)
    return std::nullopt;
  const std::int32_t data = loader.input_tensor(reshape, 0);
  // The cheap test first: most reshapes read no convolution, and the
  // pattern's test looks through the model's operators.
  const auto node = loader.tensor_map.find(data);
  if (node == loader.tensor_map.end() || !is_convolution_result(loader.nxgraph, node->second) ||
      !is_dilated_conv_output(loader, data, true))
    return std::nullopt;
  const tflite::Operator* conv = producer_of(loader, data);
  const tflite::Operator* expand = producer_of(loader, loader.input_tensor(*conv, kConvData));
  const std::optional<std::size_t> added = added_spatial_axis(loader, *expand);
  if (!added || !drops_added_axis(loader, reshape, data, *added)) return std::nullopt;
  return added;
}

bool closes_dilated_conv(const FlatgraphLoader& loader, const tflite::Operator& batch_to_space) {
  const std::int32_t data = loader.input_tensor(batch_to_space, kBatchToSpaceData);
  if (is_dilated_conv_output(loader, data, false)) return true;
  const tflite::Operator* squeeze = producer_of(loader, data);
  return squeeze && squeezes_dilated_conv(loader, *squeeze);
}

void expand_dilation_marker(FlatgraphLoader& loader, const tflite::Operator& expand,
                            const std::string& marker, const std::string& name) {
  const NodeAttributes& record = loader.nxgraph.node(marker);
  const Ints& block = record.ints("dilation");
  const Ints& shape = record.output_shape();
  const std::optional<std::size_t> added = added_spatial_axis(loader, expand);
  if (block.size() != 1 || shape.size() != 3 || !added) {
    throw Error(ErrorKind::unsupported,
                loader.operator_label(expand) +
                    (loader.builtin_name(expand) == "RESHAPE" ? " reshapes" : " expands") +
                    " a SPACE_TO_BATCH_ND output otherwise than a one-dimensional "
                    "convolution does; it cannot be imported as part of a dilated convolution",
                name);
  }
  Ints expanded = shape;
  expanded.insert(expanded.begin() + static_cast<std::ptrdiff_t>(1 + *added), 1);
  Ints dilation{1, 1};
  dilation[1 - *added] = block[0];
  const std::string& data = record.ref("input");
  const DType datatype = record.datatype();
  const std::string unbatched = free_node_name(loader, name + "_bd_unbatched");
  NodeAttributes reshape{{"op", std::string(ops::kReshape)},
                         {"input", NodeRef{data}},
                         {"datatype", datatype},
                         {"format", std::string("none")},
                         {"output_shape", expanded}};
  if (const auto quant = QuantParams::read(loader.nxgraph.node(data))) quant->write(reshape);
  NodeAttributes expanded_marker{{"op", std::string(ops::kSpaceToBatch)},
                                 {"input", NodeRef{unbatched}},
                                 {"dilation", dilation},
                                 {"datatype", datatype},
                                 {"output_shape", expanded}};
  add_node_reading(loader.nxgraph, unbatched, reshape, {data});
  add_node_reading(loader.nxgraph, name, expanded_marker, {unbatched});
  const std::int32_t marker_tensor = loader.input_tensor(expand, 0);
  const std::size_t here = loader.operator_index(expand);
  const auto readers = readers_of(loader, marker_tensor);
  if (std::none_of(readers.begin(), readers.end(),
                   [here](const Reader& reader) { return reader.index > here; }))
    loader.nxgraph.remove_node(marker);
}

}  // namespace flatgraph

using namespace flatgraph;

void FlatgraphLoader::import_SPACE_TO_BATCH_ND(const tflite::Operator& op) {
  const std::int32_t output = output_tensor(op, 0);
  const std::string name = tensor_name(output);
  const std::string input = input_node(op, kSpaceToBatchData);
  const NodeAttributes& input_record = nxgraph.node(input);
  const std::string& block_name = input_node(op, kSpaceToBatchBlock);
  const NodeAttributes& block = nxgraph.node(block_name);
  if (!block.has("np_tensor")) {
    raise_lookup_error(operator_label(op) + ": its block shape '" + block_name +
                           "' is not a constant",
                       block_name);
  }
  // The marker stands for the tensor before space-to-batch: its input's type
  // and shape, not the batched shape of the operator's output.
  NodeAttributes record{{"op", std::string(ops::kSpaceToBatch)},
                        {"input", NodeRef{input}},
                        {"dilation", Ints(block.tensor("np_tensor").as_int64s())},
                        {"datatype", input_record.datatype()},
                        {"output_shape", Ints(input_record.output_shape())}};
  add_node_reading(nxgraph, name, record, {input});
  tensor_map[output] = name;
}

void FlatgraphLoader::import_BATCH_TO_SPACE_ND(const tflite::Operator& op) {
  const std::int32_t output = output_tensor(op, 0);
  const std::string source = input_node(op, kBatchToSpaceData);
  // Outside the pattern the operator rearranges real data, which no node
  // here can stand for.
  if (!closes_dilated_conv(*this, op)) {
    report_unsupported(op);
    return;
  }
  tensor_map[output] = source;

  // A model output names the tensor of this operator, which no node bears:
  // the convolution takes that name, so the output keeps its node.
  const std::string& output_name = tensor_name(output);
  if (std::find(output_names.begin(), output_names.end(), output_name) == output_names.end() ||
      nxgraph.has_node(output_name))
    return;
  relabel_nodes(nxgraph, {{source, output_name}});
  for (auto& [tensor, node] : tensor_map)
    if (node == source) node = output_name;
}

}  // namespace bryndal
