// Node-building helpers for the handlers: recorded output shapes, weight
// constants and the take-over of a pad node by a convolution.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <limits>

#include "bryndal/operation_names.h"
#include "bryndal/rt.h"
#include "loader_support.h"

namespace bryndal {

using irgraph::attr_of;
using irgraph::node_label;

namespace irgraph {

// Copies the values out of the protobuf field, so the result does not depend on the node's
// lifetime.
Ints ints_attr(const ir::NodeDef& dnn_node, std::string_view key) {
  const auto& values = attr_of(dnn_node, key).list().i();
  return Ints(values.begin(), values.end());
}

// The reference points into the node, or into protobuf's shared default value when the key is
// absent; it must not outlive the node.
const std::string& text_attr(const ir::NodeDef& dnn_node, std::string_view key) {
  return attr_of(dnn_node, key).s();
}

std::string lower_case(std::string_view text) {
  std::string lower;
  // The cast to unsigned char matters: std::tolower is undefined for a negative char, which a byte
  // above 127 can be.
  for (const char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// For pads [0, 1, 2, 0, 0, 1, 3, 0] the head is [0, 1, 2, 0] and the tail [0, 1, 3, 0]. Callers
// can tell a node without pads by the empty vectors.
std::pair<Ints, Ints> pads_head_tail(const ir::NodeDef& dnn_node) {
  constexpr std::size_t kPadsPerSide = 4;
  const Ints pads = ints_attr(dnn_node, "pads");
  if (pads.empty()) return {};
  if (pads.size() != 2 * kPadsPerSide)
    raise_value_error(node_label(dnn_node.name()) + ": pads " + shape_to_string(pads) +
                          " should hold 8 values, the four begin and the four end paddings",
                      dnn_node.name());
  // A layer pads and never crops: a negative entry has no layer to run it.
  if (std::any_of(pads.begin(), pads.end(), [](std::int64_t pad) { return pad < 0; }))
    raise_value_error(node_label(dnn_node.name()) + ": pads " + shape_to_string(pads) +
                          " hold a negative padding",
                      dnn_node.name());
  return {Ints(pads.begin(), pads.begin() + kPadsPerSide),
          Ints(pads.begin() + kPadsPerSide, pads.end())};
}

// Indices 1 and 2 are height and width in NHWC; the batch and channel entries are ignored. Head
// [0, 1, 2, 0] with tail [0, 1, 3, 0] gives {2, 5}. Only the totals survive, so a caller that
// needs the uneven split must keep head and tail.
Shape spatial_padding(const Ints& head, const Ints& tail, const std::string& node_name) {
  constexpr std::size_t kPadsPerSide = 4;
  if (head.size() != kPadsPerSide || tail.size() != kPadsPerSide) return {0, 0};
  const std::string label = node_label(node_name);
  const SizeSite site{label, node_name};
  return {checked_sum(head[1], tail[1], "the height padding", site),
          checked_sum(head[2], tail[2], "the width padding", site)};
}

// Two failures are told apart: an empty mapping, as an in-memory graph leaves it, is a value
// error, while a mapping without this layer is a lookup error. The returned reference points into
// loader.weights.
const IrLayerWeights& layer_weights(const IrgraphLoader& loader, const std::string& node_name) {
  if (loader.weights.empty())
    raise_value_error(node_label(node_name) +
                          ": the model has no weights (no weights file PREFIX.npy beside the "
                          "graph file), so this layer cannot be converted",
                      node_name);
  const auto found = loader.weights.find(node_name);
  if (found == loader.weights.end())
    raise_lookup_error(node_label(node_name) + ": the weights file holds no weights for this layer",
                       node_name);
  return found->second;
}

// The reference points into `layer`, so it is good only as long as that entry stays in place.
const Tensor& layer_weight(const IrLayerWeights& layer, const std::string& node_name,
                           const std::string& key) {
  const auto found = layer.find(key);
  if (found == layer.end())
    raise_lookup_error(node_label(node_name) + ": the weights file holds no '" + key +
                           "' array for this layer",
                       node_name);
  return found->second;
}

void raise_shape_error(IrgraphLoader& loader, const std::string& node_name,
                       const std::vector<std::string>& inputs, const std::string& cause) {
  // The node and its edges go in first, so the graph handed to the error already shows the failing
  // node and what it reads.
  add_node_reading(loader.nxgraph, node_name, {}, inputs);
  if (cause.empty()) throw rt::ShapePropagationError(loader.nxgraph, node_name);
  // The cause is thrown and caught at once because std::throw_with_nested attaches the exception
  // currently being handled; outside a handler nothing would be nested.
  try {
    throw Error(ErrorKind::assertion, cause + " (" + node_label(node_name) + ")", node_name);
  } catch (const Error&) {
    // The message quotes the check too: the nested cause is not printed.
    std::throw_with_nested(rt::ShapePropagationError(loader.nxgraph, node_name, cause));
  }
}

}  // namespace irgraph

// Returns the shape recorded for output number shape_idx, with each size made non-negative. The
// index is checked first, as the protobuf accessor used below does not report a bad one as a
// loader error.
Ints IrgraphLoader::get_output_shape(const ir::NodeDef& dnn_node, std::size_t shape_idx) {
  const auto& shapes = attr_of(dnn_node, "_output_shapes").list().shape();
  if (shape_idx >= static_cast<std::size_t>(shapes.size()))
    raise_lookup_error(node_label(dnn_node.name()) + " records no output shape " +
                           std::to_string(shape_idx) + " (attribute _output_shapes holds " +
                           std::to_string(shapes.size()) + ")",
                       dnn_node.name());
  // An open size (-1) counts as 1, so a batch left open becomes a batch of one.
  Ints sizes;
  for (const auto& dim : shapes.Get(static_cast<int>(shape_idx)).dim()) {
    // The lowest int64 has no positive counterpart, so std::abs on it would be undefined.
    if (dim.size() == std::numeric_limits<std::int64_t>::min())
      raise_value_error(node_label(dnn_node.name()) + " records a size with no magnitude",
                        dnn_node.name());
    // Other negative sizes lose their sign as well, so -8 becomes 8; a zero stays zero.
    sizes.push_back(std::abs(dim.size()));
  }
  // Runs on the finished list, after open sizes are replaced, so the problem reported concerns the
  // shape that callers would really get.
  if (const auto problem = declared_shape_problem(sizes))
    raise_value_error(node_label(dnn_node.name()) + " records the output shape " +
                          shape_to_string(sizes) + ": " + *problem,
                      dnn_node.name());
  return sizes;
}

// Takes the shape by value and hands it back, so it can wrap the call that produces the shape.
Ints irgraph::four_dimensional(Ints shape, const std::string& node_name) {
  if (shape.size() != 4)
    raise_value_error(node_label(node_name) + " records the output shape " +
                          shape_to_string(shape) + "; the layer's output has four dimensions",
                      node_name);
  return shape;
}

// Sizes are copied as recorded: an open size stays -1 here, unlike in get_output_shape.
Ints IrgraphLoader::tensor_shape_to_list(const ir::TensorShape& shapes) {
  Ints sizes;
  for (const auto& dim : shapes.dim()) sizes.push_back(dim.size());
  return sizes;
}

// Remembers the name chosen for each owner and suffix. A handler may run twice for one node, once
// on demand and once in the main loop, and the second run must get the names of the first to write
// onto the same records.
std::string IrgraphLoader::made_node_name(const std::string& owner, std::string_view suffix) {
  auto key = std::make_pair(owner, std::string(suffix));
  if (const auto found = made_names_.find(key); found != made_names_.end()) return found->second;
  // The set of IR names is filled on the first request that needs it and relies on the graph's
  // names staying the same afterwards.
  if (ir_node_names_.empty())
    for (const ir::NodeDef& dnn_node : graph->node()) ir_node_names_.insert(dnn_node.name());
  // Names of IR nodes are ruled out even before those nodes are imported; otherwise a made node
  // could sit on a name whose own handler later writes there.
  std::string name = free_node_name(nxgraph, owner + key.second, [&](std::string_view candidate) {
    return ir_node_names_.find(candidate) != ir_node_names_.end();
  });
  // The key is moved only now, since the search above still reads its suffix.
  made_names_.emplace(std::move(key), name);
  return name;
}

// Makes a constant node holding the tensor and an edge from it to op_node. The shape is stored
// under both `shape` and `output_shape`.
void IrgraphLoader::add_weight(const std::string& weight_name, const Tensor& weight_tensor,
                               const std::string& op_node) {
  // `dtype` is the Tensor's own element type: a float64 or integer weight is
  // stored as it is, so a float32 label would misdescribe its bytes.
  const Ints shape = weight_tensor.shape();
  nxgraph.add_node(weight_name, NodeAttributes{{"op", std::string(ops::kConstant)},
                                               {"shape", shape},
                                               {"dtype", weight_tensor.dtype()},
                                               {"np_tensor", weight_tensor},
                                               {"output_shape", shape}});
  // The consumer may not exist yet: the edge makes it, empty, right here in
  // the node order, and the handler's own add fills that record later.
  nxgraph.add_edge(weight_name, op_node);
}

// Gathers what a convolution needs to read past a pad node: the paddings, and the name and shape
// of the pad's own input. That shape is the one before padding. The record must already hold
// `input`, `head` and `tail`.
IrgraphLoader::PadInput IrgraphLoader::get_pad_input(const NodeAttributes& pad_node) const {
  const std::string& input = pad_node.ref("input");
  // Checked before the shape is read, so the error names the absent input.
  if (!nxgraph.has_node(input))
    raise_lookup_error("pad node: its input '" + input + "' is not in the graph", input);
  return PadInput{pad_node.ints("head"), pad_node.ints("tail"), nxgraph.node(input).output_shape(),
                  input};
}

}  // namespace bryndal
