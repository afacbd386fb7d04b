// MEAN: a reduction over constant axes. The reduction node always drops the
// reduced dimensions; when the operator keeps them, a reshape after it puts
// them back as ones, so the runtime's reduce layer has one form only.

#include <algorithm>

#include "bryndal/operation_names.h"
#include "ops_layout.h"

namespace bryndal {
namespace {

using namespace flatgraph::layout;

constexpr std::size_t kMeanData = 0;
constexpr std::size_t kAxesInput = 1;

// Every axis counted from the front, sorted, each once: TensorFlow Lite
// reduces an axis named twice (directly, or once from each end) once. An
// axis out of range is refused.
Ints reduction_axes(const FlatgraphLoader& loader, const tflite::Operator& op,
                    const std::string& name, std::int64_t rank) {
  Ints axes;
  for (const std::int64_t axis : integer_operand(loader, op, name, kAxesInput, "axes"))
    axes.push_back(checked_axis(loader, op, name, axis, rank, "axis"));
  std::stable_sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  return axes;
}

}  // namespace

void FlatgraphLoader::import_MEAN(const tflite::Operator& op) {
  const OutputTensor output = output_of(*this, op);
  const std::string& input_name = input_node(op, kMeanData);
  const NodeAttributes& input = nxgraph.node(input_name);
  const Ints& input_shape = input.output_shape();
  const Ints axes =
      reduction_axes(*this, op, output.name, static_cast<std::int64_t>(input_shape.size()));
  const auto* options = optional_options<tflite::ReducerOptions>(*this, op);
  const bool keep_dims = options && options->keep_dims();

  Ints reduced_shape = input_shape;
  Ints output_shape;
  for (std::size_t i = 0; i < input_shape.size(); ++i) {
    if (std::binary_search(axes.begin(), axes.end(), static_cast<std::int64_t>(i)))
      reduced_shape[i] = 1;
    else
      output_shape.push_back(input_shape[i]);
  }

  const std::string reduction_name =
      keep_dims ? flatgraph::free_node_name(*this, output.name + "_mean_reduction_bd") : output.name;
  NodeAttributes reduction{{"op", std::string(ops::kMeanReduce)},
                           {"input", NodeRef{input_name}},
                           {"axes", axes},
                           {"datatype", output.datatype},
                           {"output_shape", output_shape}};
  add_output_quantization(*this, output, reduction);
  add_node_reading(nxgraph, reduction_name, reduction, {input_name});
  if (keep_dims) {
    NodeAttributes reshape{{"op", std::string(ops::kReshape)},
                           {"input", NodeRef{reduction_name}},
                           {"datatype", output.datatype},
                           {"output_shape", reduced_shape}};
    add_output_quantization(*this, output, reshape);
    add_node_reading(nxgraph, output.name, reshape, {reduction_name});
  }
  tensor_map[output.index] = output.name;
  note_constant_input(*this, op, input);
}

}  // namespace bryndal
