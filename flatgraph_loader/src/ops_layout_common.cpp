// The steps the layout, padding, resize and reduction handlers share.

#include <sstream>
#include <vector>

#include "ops_layout.h"

namespace bryndal::flatgraph::layout {

OutputTensor output_of(const FlatgraphLoader& loader, const tflite::Operator& op,
                       std::size_t position) {
  OutputTensor output;
  // The index comes first because the name and the element type are both looked up by it; handlers
  // later use it again as the key into tensor_map.
  output.index = loader.output_tensor(op, position);
  output.name = loader.tensor_name(output.index);
  output.datatype = loader.tensor_dtype(output.index);
  // Adding a node under a name that has one merges the two records; a tensor
  // made twice, or an operator writing a graph input or a constant, is no
  // model the importer can follow.
  if (loader.nxgraph.has_node(output.name)) {
    // refuse does not return, so a handler that gets an OutputTensor back knows the name had no
    // node at that point.
    refuse(loader, op, output.name,
           "its output tensor already has a node (a graph input, a constant or another "
           "operator's output)");
  }
  return output;
}

std::string node_label(const FlatgraphLoader& loader, const tflite::Operator& op,
                       const std::string& name) {
  return loader.operator_label(op) + " '" + name + "'";
}

void refuse(const FlatgraphLoader& loader, const tflite::Operator& op, const std::string& name,
            const std::string& problem) {
  // The name goes in twice: inside the readable label, and alone as the error's second argument.
  raise_value_error(node_label(loader, op, name) + ": " + problem, name);
}

const NodeAttributes& input_record(const FlatgraphLoader& loader, const tflite::Operator& op,
                                   std::size_t position) {
  return loader.nxgraph.node(loader.input_node(op, position));
}

const Tensor& constant_operand(const FlatgraphLoader& loader, const tflite::Operator& op,
                               const std::string& name, std::size_t position,
                               std::string_view role) {
  const std::string& holder = loader.input_node(op, position);
  const NodeAttributes& record = loader.nxgraph.node(holder);
  // A folded operator counts as a constant too, since the handlers store its result under
  // np_tensor. A missing attribute and one that holds something other than a Tensor both end as
  // null and are refused alike.
  const Value* value = record.find("np_tensor");
  const Tensor* tensor = value ? std::get_if<Tensor>(value) : nullptr;
  if (!tensor) {
    refuse(loader, op, name,
           "its " + std::string(role) + " (input " + std::to_string(position) + ", node '" +
               holder + "') must be a constant, but its value is only known when the model runs");
  }
  // Real floating-point values pass here; integer_operand narrows the choice further.
  if (tensor->dtype() == DType::string || is_complex(tensor->dtype())) {
    refuse(loader, op, name,
           "its " + std::string(role) + " (node '" + holder + "') holds " +
               std::string(dtype_name(tensor->dtype())) + " values, not numbers");
  }
  return *tensor;
}

Ints integer_operand(const FlatgraphLoader& loader, const tflite::Operator& op,
                     const std::string& name, std::size_t position, std::string_view role) {
  const Tensor& value = constant_operand(loader, op, name, position, role);
  if (!is_integer(value.dtype())) {
    refuse(loader, op, name,
           "its " + std::string(role) + " (input " + std::to_string(position) + ") holds " +
               std::string(dtype_name(value.dtype())) + " values, not integers");
  }
  // Widening to 64 bits lets the callers treat every stored integer width alike.
  return value.as_int64s();
}

std::int64_t checked_axis(const FlatgraphLoader& loader, const tflite::Operator& op,
                          const std::string& name, std::int64_t axis, std::int64_t rank,
                          std::string_view what) {
  // With rank 4, -1 becomes 3 and -4 becomes 0, while -5 becomes -1 and is refused below. With
  // rank 0 no axis passes.
  const std::int64_t counted = axis < 0 ? axis + rank : axis;
  if (counted < 0 || counted >= rank) {
    // The message quotes the axis as the model stores it, not the counted one.
    refuse(loader, op, name,
           std::string(what) + " " + std::to_string(axis) + " names no dimension of a rank-" +
               std::to_string(rank) + " input");
  }
  return counted;
}

// Scales and zero points in one line of a message.
std::string quant_text(const QuantParams& quant) {
  std::vector<std::string> scales;
  for (const double scale : quant.quant_scale.as_doubles()) {
    std::ostringstream text;
    // Default stream formatting keeps six significant digits, so small scales stay readable where
    // std::to_string would cut them to six decimals. Scales that differ only beyond that print
    // alike.
    text << scale;
    scales.push_back(text.str());
  }
  std::vector<std::string> zero_points;
  for (const std::int64_t zero : quant.zero_point.as_int64s())
    zero_points.push_back(std::to_string(zero));
  return "scale [" + short_list(scales) + "] and zero point [" + short_list(zero_points) + "]";
}

bool same_quantization(const NodeAttributes& a, const NodeAttributes& b) {
  const auto qa = QuantParams::read(a);
  const auto qb = QuantParams::read(b);
  // When just one record is quantised this gives false; past this line both optionals hold a
  // value, so they can be dereferenced.
  if (!qa || !qb) return !qa && !qb;
  return qa->quant_scale.equal(qb->quant_scale) && qa->zero_point.equal(qb->zero_point);
}

void add_output_quantization(const FlatgraphLoader& loader, const OutputTensor& output,
                             NodeAttributes& record) {
  // Handlers call this before any check that reads the new record's quantisation, such as
  // same_quantization; run later, the record would look unquantised to it.
  loader.copy_quantization(output.index, record);
}

}  // namespace bryndal::flatgraph::layout
