// Handlers of the IR recurrent layer (a cuDNN GRU with its packed weights)
// and of the detection post-process step of an SSD detector.

#include <cmath>

#include "bryndal/gru_weights_converter.h"
#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal {

using irgraph::attr_of;
using irgraph::node_label;
using irgraph::op_of;

namespace {

// IR operand slots.
constexpr std::size_t kRnnInput = 0;
constexpr std::size_t kRnnState = 1;
constexpr std::size_t kRnnBlob = 3;
constexpr std::size_t kBoxes = 0;
constexpr std::size_t kAnchors = 2;

constexpr std::string_view kDetectionNodeName = "TFLite_Detection_PostProcess";
constexpr std::string_view kDetectionPrefix = "ssd_post_process";

// The positive root u of 3u^2 + 3u*in + 6u = blob_size, truncated.
std::int64_t gru_units(std::int64_t in_units, std::int64_t blob_size, const SizeSite& site) {
  const auto product = [&](std::int64_t a, std::int64_t b) {
    return checked_product(a, b, "the unit count's radicand", site);
  };
  const auto sum = [&](std::int64_t a, std::int64_t b) {
    return checked_sum(a, b, "the unit count's radicand", site);
  };
  const std::int64_t radicand =
      sum(sum(sum(product(product(9, in_units), in_units), product(36, in_units)), 36),
          product(12, blob_size));
  const double sqrt_val = std::sqrt(static_cast<double>(radicand)) / 6.0;
  const double b_val = -0.5 * static_cast<double>(in_units) - 1.0;
  return static_cast<std::int64_t>(b_val + sqrt_val);
}

}  // namespace

void IrgraphLoader::import_CudnnRNN(const ir::NodeDef& dnn_node) {
  const std::string& node_name = dnn_node.name();
  const std::string& mode = attr_of(dnn_node, "rnn_mode").s();
  if (mode != "gru")
    throw Error(ErrorKind::unsupported,
                "CudnnRNN import only supports GRU (" + node_label(node_name) + " has rnn_mode '" +
                    mode + "')",
                node_name);

  const NodeAttributes& input = get_node_from_graph(dnn_node, kRnnInput);
  const std::string input_name = gen_name(dnn_node.input(kRnnInput));
  const NodeAttributes& blob = get_node_from_graph(dnn_node, kRnnBlob);
  const std::string blob_name = gen_name(dnn_node.input(kRnnBlob));
  const Ints input_shape = input.output_shape();
  const Ints& blob_shape = blob.output_shape();
  if (input_shape.size() < 3 || blob_shape.empty())
    raise_value_error(node_label(node_name) + ": the input " + shape_to_string(input_shape) +
                          " should be [time, batch, features] and the parameter blob " +
                          shape_to_string(blob_shape) + " a vector",
                      node_name);
  const std::int64_t in_units = input_shape[2];
  const std::string label = node_label(node_name);
  const std::int64_t num_units = gru_units(in_units, blob_shape[0], SizeSite{label, node_name});
  if (!blob.has("np_tensor"))
    raise_value_error(
        node_label(node_name) + ": its parameter blob '" + blob_name + "' is not a constant",
        node_name);
  const GRUWeightsConverter converter(in_units, num_units);
  const auto gates =
      converter.convert_cudnn_memblob_to_tf(blob.tensor("np_tensor"), num_units, in_units);

  // The state: a graph input is read as it is; a stored initial value
  // becomes a variable of this layer's own, so that a later import of the
  // constant cannot turn it back. Only a state input that is absent, or
  // names no node at all, gets a zero state; any other failure of the
  // state's producer is the import's failure.
  const std::string own_state = made_node_name(node_name, "_h");
  std::string state_name;
  std::optional<Tensor> state_value;
  if (static_cast<std::size_t>(dnn_node.input_size()) > kRnnState) {
    const std::string reference = gen_name(dnn_node.input(kRnnState));
    try {
      const NodeAttributes& state = get_node_from_graph(dnn_node, kRnnState);
      state_name = gen_name(dnn_node.input(kRnnState));
      if (op_of(state) == ops::kConstant) {
        state_value = state.tensor("np_tensor");
        state_name = own_state;
      }
    } catch (const Error& error) {
      if (error.kind() != ErrorKind::assertion || error.subject() != reference) throw;
    }
  }
  if (state_name.empty()) {
    state_value = Tensor::zeros(DType::float32, {1, 1, num_units});
    state_name = own_state;
  }
  const Ints output_shape{input_shape[0], input_shape[1], num_units};
  check_output_size(output_shape, DType::float32, label, node_name);

  if (state_value) {
    const Ints shape = state_value->shape();
    nxgraph.add_node(state_name, NodeAttributes{{"op", std::string(ops::kVariable)},
                                                {"shape", shape},
                                                {"np_tensor", *state_value},
                                                {"dtype", state_value->dtype()},
                                                {"output_shape", shape}});
  }
  if (nxgraph.has_node(blob_name)) nxgraph.remove_node(blob_name);
  std::vector<std::pair<std::string, std::string>> variable_nodes;
  for (const auto& [key, tensor] : gates) {
    const std::string lower = irgraph::lower_case(key);
    const std::string weight_name = made_node_name(node_name, "_" + lower);
    const Ints shape = tensor.shape();
    // `dtype` as well as `np_dtype`: the driver takes a constant's element
    // type from `dtype`.
    nxgraph.add_node(weight_name, NodeAttributes{{"op", std::string(ops::kConstant)},
                                                 {"label", node_name + "/" + key},
                                                 {"shape", shape},
                                                 {"np_dtype", tensor.dtype()},
                                                 {"dtype", tensor.dtype()},
                                                 {"np_tensor", tensor},
                                                 {"output_shape", shape}});
    variable_nodes.emplace_back(lower, weight_name);
  }
  NodeAttributes record{{"op", std::string(ops::kCudnnGru)},
                        {"input", NodeRef{input_name}},
                        {"h", NodeRef{state_name}}};
  for (const char* key : {"w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"}) {
    const auto found = std::find_if(variable_nodes.begin(), variable_nodes.end(),
                                    [&](const auto& entry) { return entry.first == key; });
    if (found == variable_nodes.end())
      raise_lookup_error(node_label(node_name) + ": the GRU weights hold no '" + key + "'",
                         node_name);
    record.set(key, NodeRef{found->second});
  }
  record.set("output_shape", output_shape);
  std::vector<std::string> operands{input_name, state_name};
  for (const auto& entry : variable_nodes) operands.push_back(entry.second);
  add_node_reading(nxgraph, node_name, record, operands);
}

void IrgraphLoader::import_TFLite_Detection_PostProcess(const ir::NodeDef& dnn_node) {
  const std::vector<double> scales{
      attr_of(dnn_node, "y_scale").f(), attr_of(dnn_node, "x_scale").f(),
      attr_of(dnn_node, "w_scale").f(), attr_of(dnn_node, "h_scale").f()};
  const NodeAttributes& anchors_record = get_node_from_graph(dnn_node, kAnchors);
  const std::string anchors_name = gen_name(dnn_node.input(kAnchors));
  if (!anchors_record.has("np_tensor"))
    raise_value_error(
        node_label(dnn_node.name()) + ": its anchors '" + anchors_name + "' are not a constant",
        dnn_node.name());
  const Tensor anchors = anchors_record.tensor("np_tensor");
  // The anchors are folded into the decoding constants; the node goes only
  // when nothing else reads it.
  if (nxgraph.out_degree(anchors_name) == 0) nxgraph.remove_node(anchors_name);
  const NodeAttributes& boxes = get_node_from_graph(dnn_node, kBoxes);
  const std::string boxes_name = gen_name(dnn_node.input(kBoxes));
  // The head the output search knows keeps the plain prefix; any other is
  // told apart by its own name, so two heads never share nodes.
  const std::string prefix = dnn_node.name() == kDetectionNodeName
                                 ? std::string(kDetectionPrefix)
                                 : std::string(kDetectionPrefix) + "_" + dnn_node.name();
  irgraph::gen_ssd_output(*this, boxes_name, boxes.output_shape(), prefix, anchors, scales);
}

}  // namespace bryndal
