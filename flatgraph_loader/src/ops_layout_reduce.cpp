// The reductions MEAN, SUM, REDUCE_MAX, REDUCE_MIN and REDUCE_PROD over
// constant axes, and LOG_SOFTMAX as the shared lowering of reductions. The
// reduction node always drops the reduced dimensions; when the operator
// keeps them, a reshape after it puts them back as ones, so the runtime's
// reduce layer has one form only.

#include <algorithm>
#include <optional>
#include <string_view>

#include "bryndal/error.h"
#include "bryndal/lowerings.h"
#include "bryndal/operation_names.h"
#include "ops_layout.h"

namespace bryndal {
namespace {

using namespace flatgraph::layout;
using flatgraph::note_constant_input;

constexpr std::size_t kReduceData = 0;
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

// Why the quantised form of a reduction does not convert, or nothing. The
// file's layer reduces the real values and stores the result with the
// output's quantisation; the runtime's kernels, measured on each form:
// - a largest or smallest value keeps its stored value, which is the real
//   result only when the output is quantised as the input is;
// - a sum rescales to another output quantisation (exact to the step while
//   the result lies in the output's range), but with the input's own it
//   adds the stored values, zero points and all, and it has no int16 form
//   with another;
// - a product is requantised after every factor, which drifts by many
//   steps from the product of the real values.
std::optional<std::string> quantised_refusal(std::string_view operation, DType type,
                                             bool same_quantisation) {
  if (operation == ops::kMaxReduce || operation == ops::kMinReduce) {
    if (same_quantisation) return std::nullopt;
    return "its output is quantised unlike its input, and the kernel keeps the stored values";
  }
  if (operation == ops::kSumReduce) {
    if (same_quantisation)
      return "its output is quantised as its input, and the kernel then adds the stored values";
    if (type == DType::int16) return "the kernel has no int16 form with another quantisation";
    return std::nullopt;
  }
  if (operation == ops::kProdReduce) return "the kernel requantises after every factor";
  return std::nullopt;
}

// The input's value when the reduction folds: an unquantised integer
// constant of the shape it declares, reduced into an unquantised output.
const Tensor* folded_reduction_input(const NodeAttributes& input, const NodeAttributes& reduction) {
  const Value* value = input.find("np_tensor");
  const Tensor* stored = value ? std::get_if<Tensor>(value) : nullptr;
  if (!stored || !is_integer(stored->dtype()) || Ints(stored->shape()) != input.output_shape() ||
      QuantParams::read(input) || QuantParams::read(reduction))
    return nullptr;
  return stored;
}

// The reduced value without the kept dimensions; nothing for a mean, whose
// integer form rounds as TensorFlow Lite's kernel does.
std::optional<Tensor> fold_reduction(const Tensor& value, std::string_view operation,
                                     const Ints& axes) {
  // No axes reduce nothing, where the tensor's own reductions take every axis.
  if (axes.empty()) return value;
  if (operation == ops::kSumReduce) return value.sum(axes);
  if (operation == ops::kProdReduce) return value.prod(axes);
  if (operation == ops::kMaxReduce) return value.max(axes);
  if (operation == ops::kMinReduce) return value.min(axes);
  return std::nullopt;
}

}  // namespace

void FlatgraphLoader::import_reduction(const tflite::Operator& op, const char* operation) {
  const OutputTensor output = output_of(*this, op);
  const std::string& input_name = input_node(op, kReduceData);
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

  NodeAttributes reduction{{"op", std::string(operation)},
                           {"input", NodeRef{input_name}},
                           {"axes", axes},
                           {"datatype", output.datatype},
                           {"output_shape", output_shape}};
  add_output_quantization(*this, output, reduction);
  const std::string_view kind = operation;
  if (is_integer(output.datatype) && reduction.has("quant_scale")) {
    if (const auto why =
            quantised_refusal(kind, output.datatype, same_quantization(input, reduction))) {
      refuse(*this, op, output.name,
             "the " + std::string(dtype_name(output.datatype)) + " form of " + builtin_name(op) +
                 " is not supported: " + *why);
    }
  }
  // A reduction of integer constants (a product of shape entries, say)
  // folds; a real-valued one stays an operation, as TensorFlow Lite's own
  // order of summing is not reproduced here.
  std::optional<Tensor> folded;
  if (const Tensor* value = folded_reduction_input(input, reduction)) {
    try {
      folded = fold_reduction(*value, kind, axes);
    } catch (const Error& e) {
      // The reduction's own words with the operator they are about.
      refuse(*this, op, output.name, e.message());
    }
  }
  if (folded) reduction.set("np_tensor", folded->astype(output.datatype).reshape(output_shape));
  // "mean_reduce" gives "_mean_reduction_bd".
  const std::string reduction_name =
      keep_dims ? flatgraph::free_node_name(
                      *this, output.name + "_" + std::string(kind.substr(0, kind.find('_'))) +
                                 "_reduction_bd")
                : output.name;
  add_node_reading(nxgraph, reduction_name, reduction, {input_name});
  if (keep_dims) {
    NodeAttributes reshape{{"op", std::string(ops::kReshape)},
                           {"input", NodeRef{reduction_name}},
                           {"datatype", output.datatype},
                           {"output_shape", reduced_shape}};
    add_output_quantization(*this, output, reshape);
    if (folded) reshape.set("np_tensor", folded->astype(output.datatype).reshape(reduced_shape));
    add_node_reading(nxgraph, output.name, reshape, {reduction_name});
  }
  tensor_map[output.index] = output.name;
  if (!folded) note_constant_input(*this, op, input);
}

void FlatgraphLoader::import_MEAN(const tflite::Operator& op) {
  import_reduction(op, ops::kMeanReduce);
}
void FlatgraphLoader::import_SUM(const tflite::Operator& op) {
  import_reduction(op, ops::kSumReduce);
}
void FlatgraphLoader::import_REDUCE_MAX(const tflite::Operator& op) {
  import_reduction(op, ops::kMaxReduce);
}
void FlatgraphLoader::import_REDUCE_MIN(const tflite::Operator& op) {
  import_reduction(op, ops::kMinReduce);
}
void FlatgraphLoader::import_REDUCE_PROD(const tflite::Operator& op) {
  import_reduction(op, ops::kProdReduce);
}

void FlatgraphLoader::import_LOG_SOFTMAX(const tflite::Operator& op) {
  const OutputTensor output = output_of(*this, op);
  const std::string& input_name = input_node(op, kReduceData);
  const NodeAttributes& input = nxgraph.node(input_name);
  const Ints output_shape = input.output_shape();
  if (output.datatype != DType::float32) {
    refuse(*this, op, output.name,
           "the " + std::string(dtype_name(output.datatype)) +
               " form of LOG_SOFTMAX is not supported (float32 is)");
  }
  if (output_shape.empty()) {
    refuse(*this, op, output.name,
           "a LOG_SOFTMAX of '" + input_name + "', whose shape is [], is not supported");
  }
  // The operator normalises along the last axis.
  const Ints axes{static_cast<std::int64_t>(output_shape.size()) - 1};
  lower_log_softmax(nxgraph, output.name, input_name, axes, output_shape, false, std::nullopt,
                    flatgraph::model_tensor_names(*this));
  tensor_map[output.index] = output.name;
  note_constant_input(*this, op, input);
}

}  // namespace bryndal
