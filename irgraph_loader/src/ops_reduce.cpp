// Handlers of the IR reductions: Max, Mean, Min, Prod and Sum over constant
// axes, a spatial mean or maximum of an NHWC map as a pooling node.

#include <algorithm>
#include <cctype>
#include <set>

#include "bryndal/operation_names.h"
#include "ops_support.h"

namespace bryndal {

using irgraph::node_label;

namespace ir_reduce {

constexpr std::size_t kReduceInput = 0;
constexpr std::size_t kReduceAxes = 1;

// "_mean" for an IR Mean: the name of the reduction when a reshape that
// drops the reduced dimensions takes over the IR name.
std::string rename_suffix(const std::string& op) {
  std::string suffix = "_" + op;
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return suffix;
}

// Distinct axes counted from the front, in ascending order.
Ints normalized_axes(const Ints& raw, std::int64_t rank) {
  std::set<std::int64_t> axes;
  for (const std::int64_t axis : raw) axes.insert(axis < 0 ? rank + axis : axis);
  return Ints(axes.begin(), axes.end());
}

}  // namespace ir_reduce

void IrgraphLoader::import_reduce(const ir::NodeDef& dnn_node, const std::string& op_name) {
  using namespace ir_reduce;
  const std::string& n = dnn_node.name();
  const NodeAttributes& producer = get_node_from_graph(dnn_node, kReduceInput);
  const std::string input = gen_name(dnn_node.input(static_cast<int>(kReduceInput)));
  const NodeAttributes& axis_node = get_node_from_graph(dnn_node, kReduceAxes);
  const std::string axis_name = gen_name(dnn_node.input(static_cast<int>(kReduceAxes)));
  if (!irgraph::holds_constant(axis_node)) {
    // Two tensors, not a tensor and its axes: the element-wise form (an
    // element-wise maximum of feature maps), which no layer computes. It is
    // reported and passed through as every unsupported operation is.
    import_unknown(dnn_node);
    return;
  }
  const Ints shape = irgraph::operand_shape(producer, dnn_node, "input");
  const auto rank = static_cast<std::int64_t>(shape.size());
  const Ints raw_axes = irgraph::constant_ints(axis_node, dnn_node, "axis");

  irgraph::guarded_shape_check(*this, n, {input}, [&] {
    for (const std::int64_t axis : raw_axes)
      irgraph::shape_assert(-rank < axis && axis < rank,
                            "All items in axes must be in the range (-rank(input), rank(input))");
    const std::set<std::int64_t> distinct(raw_axes.begin(), raw_axes.end());
    irgraph::shape_assert(distinct.size() == raw_axes.size(), "All items in axes must be unique");
  });
  const Ints axes = normalized_axes(raw_axes, rank);
  irgraph::remove_folded_constant(nxgraph, axis_name);

  Ints kept_shape = shape;
  for (const std::int64_t axis : axes) kept_shape[static_cast<std::size_t>(axis)] = 1;
  const bool keep_dims = irgraph::attr_of(dnn_node, "keep_dims").b() ||
                         irgraph::attr_of(dnn_node, "keepdims").b();
  Ints reduced = kept_shape;
  if (!keep_dims) {
    for (auto it = axes.rbegin(); it != axes.rend(); ++it)
      reduced.erase(reduced.begin() + static_cast<std::ptrdiff_t>(*it));
    if (reduced.empty()) reduced.push_back(1);
  }

  // When dimensions are dropped the reduction's own output keeps the
  // reduced element count in a form the layers take (four entries for a
  // two-entry result, else the kept dimensions) and a reshape under the IR
  // name restores the reduced shape.
  const bool add_reshape = reduced.size() != shape.size();
  const std::string node_name = add_reshape ? made_node_name(n, rename_suffix(dnn_node.op())) : n;
  Ints node_shape = reduced;
  if (add_reshape)
    node_shape = reduced.size() == 2 ? Ints{reduced[0], 1, 1, reduced[1]} : kept_shape;

  // A spatial mean or maximum of an NHWC map is a pooling window over the
  // whole map; other ranks have no such window.
  const bool spatial = rank == 4 && axes == Ints{1, 2};
  if (spatial && (op_name == ops::kMeanReduce || op_name == ops::kMaxReduce)) {
    add_node_reading(nxgraph, node_name,
                     NodeAttributes{{"op", std::string(op_name == ops::kMeanReduce ? ops::kAvgPool
                                                                                 : ops::kMaxPool)},
                                    {"input", NodeRef{input}},
                                    {"size", Ints{1, shape[1], shape[2], 1}},
                                    {"stride", Ints{1, 1, 1, 1}},
                                    {"dilation", Ints{1, 1, 1, 1}},
                                    {"output_shape", node_shape}},
                     {input});
  } else {
    add_node_reading(nxgraph, node_name,
                     NodeAttributes{{"op", op_name},
                                    {"input", NodeRef{input}},
                                    {"axes", axes},
                                    {"output_shape", node_shape}},
                     {input});
  }
  if (add_reshape) {
    add_node_reading(nxgraph, n, irgraph::reshape_record(node_name, reduced), {node_name});
  }
}

void IrgraphLoader::import_Max(const ir::NodeDef& dnn_node) {
  import_reduce(dnn_node, ops::kMaxReduce);
}
void IrgraphLoader::import_Mean(const ir::NodeDef& dnn_node) {
  import_reduce(dnn_node, ops::kMeanReduce);
}
void IrgraphLoader::import_Min(const ir::NodeDef& dnn_node) {
  import_reduce(dnn_node, ops::kMinReduce);
}
void IrgraphLoader::import_Prod(const ir::NodeDef& dnn_node) {
  import_reduce(dnn_node, ops::kProdReduce);
}
void IrgraphLoader::import_Sum(const ir::NodeDef& dnn_node) {
  import_reduce(dnn_node, ops::kSumReduce);
}

}  // namespace bryndal
