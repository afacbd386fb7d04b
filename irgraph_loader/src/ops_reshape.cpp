// Handlers of the IR operations that rearrange a tensor without cutting it:
// Squeeze and Transpose.

#include <algorithm>

#include "bryndal/operation_names.h"
#include "ops_support.h"

namespace bryndal {

using irgraph::node_label;

namespace ir_reshape {

constexpr std::size_t kSqueezeInput = 0;
constexpr std::size_t kTransposeInput = 0;
constexpr std::size_t kTransposePermutation = 1;

// The kept sizes of a squeeze. Listed positions count from the end when
// negative, as the IR's producers mean them; a listed position must hold a
// size of 1, and one outside the input is refused rather than ignored.
Ints squeezed_shape(const ir::NodeDef& dnn_node, const Ints& shape) {
  const auto& listed = irgraph::attr_of(dnn_node, "squeeze_dims").list().i();
  std::vector<bool> dropped(shape.size(), false);
  for (const std::int64_t dim : listed) {
    const auto axis = irgraph::normalized_axis(dim, shape.size());
    if (!axis)
      throw Error(ErrorKind::value,
                  node_label(dnn_node.name()) + ": squeeze_dims entry " + std::to_string(dim) +
                      " names no dimension of an input of shape " + shape_to_string(shape),
                  dnn_node.name());
    dropped[static_cast<std::size_t>(*axis)] = true;
  }
  Ints kept;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (listed.empty()) {
      if (shape[i] != 1) kept.push_back(shape[i]);
    } else if (!dropped[i]) {
      kept.push_back(shape[i]);
    } else if (shape[i] != 1) {
      throw Error(ErrorKind::assertion,
                  "Cannot select an axis to squeeze which has size not equal to one (" +
                      node_label(dnn_node.name()) + ", dimension " + std::to_string(i) +
                      " of shape " + shape_to_string(shape) + ")",
                  dnn_node.name());
    }
  }
  return kept;
}

}  // namespace ir_reshape

void IrgraphLoader::import_Squeeze(const ir::NodeDef& dnn_node) {
  using namespace ir_reshape;
  const std::string& name = dnn_node.name();
  const NodeAttributes& producer = get_node_from_graph(dnn_node, kSqueezeInput);
  const std::string input = gen_name(dnn_node.input(static_cast<int>(kSqueezeInput)));
  const Ints shape = squeezed_shape(dnn_node, irgraph::operand_shape(producer, dnn_node, "input"));
  add_node_reading(nxgraph, name, irgraph::reshape_record(input, shape), {input});
}

void IrgraphLoader::import_Transpose(const ir::NodeDef& dnn_node) {
  using namespace ir_reshape;
  const std::string& name = dnn_node.name();
  const NodeAttributes& producer = get_node_from_graph(dnn_node, kTransposeInput);
  const std::string input = gen_name(dnn_node.input(static_cast<int>(kTransposeInput)));
  const NodeAttributes& permutation = get_node_from_graph(dnn_node, kTransposePermutation);
  const std::string permutation_name =
      gen_name(dnn_node.input(static_cast<int>(kTransposePermutation)));
  const Ints given = irgraph::constant_ints(permutation, dnn_node, "permutation");
  irgraph::remove_folded_constant(nxgraph, permutation_name);

  const Ints shape = irgraph::operand_shape(producer, dnn_node, "input");
  Ints axes;
  Ints output_shape;
  // Only a permutation keeps the element count and tells the runtime where
  // every output axis comes from; negative entries are stored counted from
  // the front so that the file holds one meaning.
  irgraph::guarded_shape_check(*this, name, {input}, [&] {
    irgraph::shape_assert(given.size() == shape.size(),
                          "the permutation " + shape_to_string(given) + " does not have one " +
                              "entry per dimension of " + shape_to_string(shape));
    std::vector<bool> taken(shape.size(), false);
    for (const std::int64_t entry : given) {
      const auto axis = irgraph::normalized_axis(entry, shape.size());
      irgraph::shape_assert(axis && !taken[static_cast<std::size_t>(*axis)],
                            "the permutation " + shape_to_string(given) +
                                " is not a permutation of the dimensions of " +
                                shape_to_string(shape));
      taken[static_cast<std::size_t>(*axis)] = true;
      axes.push_back(*axis);
      output_shape.push_back(shape[static_cast<std::size_t>(*axis)]);
    }
  });
  add_node_reading(nxgraph, name, NodeAttributes{{"op", std::string(ops::kTranspose)},
                                                 {"input", NodeRef{input}},
                                                 {"axes", axes},
                                                 {"output_shape", output_shape}}, {input});
}

}  // namespace bryndal
