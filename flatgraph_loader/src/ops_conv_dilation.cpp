// The dilated-convolution pattern: SPACE_TO_BATCH_ND leaves a transient
// dilation marker, the convolution that reads it becomes one dilated `conv`
// node, and BATCH_TO_SPACE_ND hands its output to that node.
//
// The pattern is taken apart by reading the operators around the
// convolution rather than by keeping state between handlers: the paddings of
// SPACE_TO_BATCH_ND and the crops of BATCH_TO_SPACE_ND are constants, so
// they can be read whenever the convolution is imported.

#include <algorithm>
#include <array>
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

// A [2, 2] constant of the operator's input: per spatial axis, the amount
// before and the amount after.
std::array<Pair, 2> constant_amounts(const FlatgraphLoader& loader, const tflite::Operator& op,
                                     std::size_t position, const tflite::Operator& conv,
                                     const char* what) {
  const std::string& node = loader.input_node(op, position);
  const NodeAttributes& record = loader.nxgraph.node(node);
  if (!record.has("np_tensor"))
    unsupported_pattern(loader, conv, std::string("its ") + what + " '" + node + "' is not constant");
  const std::vector<std::int64_t> values = record.tensor("np_tensor").as_int64s();
  if (values.size() != 4)
    unsupported_pattern(loader, conv, std::string("its ") + what + " '" + node +
                                          "' does not hold two amounts for each of two axes");
  return {Pair{values[0], values[1]}, Pair{values[2], values[3]}};
}

Pair constant_pair(const FlatgraphLoader& loader, const tflite::Operator& op, std::size_t position,
                   const tflite::Operator& conv, const char* what) {
  const std::string& node = loader.input_node(op, position);
  const NodeAttributes& record = loader.nxgraph.node(node);
  if (!record.has("np_tensor"))
    unsupported_pattern(loader, conv, std::string("its ") + what + " '" + node + "' is not constant");
  const std::vector<std::int64_t> values = record.tensor("np_tensor").as_int64s();
  if (values.size() != 2)
    unsupported_pattern(loader, conv, std::string("its ") + what + " '" + node +
                                          "' does not hold one value for each of two axes");
  return {values[0], values[1]};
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
  if (!space_to_batch || loader.builtin_name(*space_to_batch) != "SPACE_TO_BATCH_ND") {
    throw Error(ErrorKind::assertion,
                "dilation marker '" + marker + "' has no SPACE_TO_BATCH_ND producing it", marker);
  }
  const auto paddings =
      constant_amounts(loader, *space_to_batch, kSpaceToBatchPaddings, conv, "paddings");

  // The crops of the closing BATCH_TO_SPACE_ND; every reader of the
  // convolution's output must be one, or some reader would see the batched
  // tensor that the single convolution no longer makes.
  const std::int32_t conv_output = loader.output_tensor(conv, 0);
  const std::string& conv_name = loader.tensor_name(conv_output);
  if (std::find(loader.output_names.begin(), loader.output_names.end(), conv_name) !=
      loader.output_names.end())
    unsupported_pattern(loader, conv, "its output is a model output, not closed by BATCH_TO_SPACE_ND");
  std::optional<std::array<Pair, 2>> crops;
  for (const Reader& reader : readers_of(loader, conv_output)) {
    if (loader.builtin_name(*reader.op) != "BATCH_TO_SPACE_ND" || reader.position != kBatchToSpaceData)
      unsupported_pattern(loader, conv, "its output is read by " + loader.operator_label(*reader.op));
    if (constant_pair(loader, *reader.op, kBatchToSpaceBlock, conv, "closing block shape") !=
        result.dilation)
      unsupported_pattern(loader, conv, "the closing BATCH_TO_SPACE_ND has another block shape");
    const auto these = constant_amounts(loader, *reader.op, kBatchToSpaceCrops, conv, "crops");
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

bool closes_dilated_conv(const FlatgraphLoader& loader, const tflite::Operator& batch_to_space) {
  const std::int32_t data = loader.input_tensor(batch_to_space, kBatchToSpaceData);
  const tflite::Operator* conv = producer_of(loader, data);
  if (!conv || !is_convolution(loader.builtin_name(*conv))) return false;
  const std::int32_t marker_tensor = loader.input_tensor(*conv, kConvData);
  const tflite::Operator* space_to_batch = producer_of(loader, marker_tensor);
  if (!space_to_batch || loader.builtin_name(*space_to_batch) != "SPACE_TO_BATCH_ND") return false;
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
