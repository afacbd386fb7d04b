// The loader's shared helpers: output lines, attribute reads, axes and
// allocation checks.

#include <algorithm>
#include <limits>

#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal::protograph {

// The view points into the string that the record holds, so it is good only while the record lives
// and its op is unchanged. A record without an op gives an empty view, which callers can compare
// without a test of their own.
std::string_view op_of(const NodeAttributes& record) {
  const std::string* op = record.find_op();
  return op ? std::string_view(*op) : std::string_view();
}

Value channels_first_reading(const NodeAttributes& producer) {
  const Value& format = producer.at("format");
  return std::get<std::string>(format) == "nhwc" ? text("nchw") : format;
}

// A base_shape, where the record has one, takes precedence over output_shape. The result is a
// reference, so a caller that goes on to change the shape takes a copy first, as
// broadcast_of_inputs does.
const Ints& full_shape(const NodeAttributes& record) {
  return record.has("base_shape") ? record.ints("base_shape") : record.output_shape();
}

// A producer without a base_shape leaves the record as it is: an entry the record already has is
// not removed.
void keep_full_shape(const NodeAttributes& producer, NodeAttributes& record) {
  if (const Value* full = producer.find("base_shape")) record.set("base_shape", *full);
}

NodeAttributes folded_constant_record(const Tensor& value) {
  return {{"op", text(ops::kConstant)},
          {"datatype", value.dtype()},
          {"format", text("none")},
          {"output_shape", Ints(value.shape())},
          {"np_tensor", value}};
}

// The value is made as a float and cast afterwards, so a type that cannot hold it exactly stores
// what astype makes of it.
NodeAttributes one_value_constant(float value, DType type, const Ints& shape) {
  return {{"op", text(ops::kConstant)},
          {"datatype", type},
          {"format", text("none")},
          {"output_shape", shape},
          {"np_tensor",
           Tensor::from_vector(std::vector<float>{value}, Shape(shape)).astype(type)}};
}

// The comparison is exact, with no tolerance. A record without a constant, an empty tensor and one
// with differing values all give false.
bool holds_only(const NodeAttributes& record, double wanted) {
  const std::optional<double> value = single_value(record);
  return value && *value == wanted;
}

// Returns the name of the ones node when mul multiplies by one. Only the "y" operand is looked at,
// and both the name and the stored values must agree: a node named like one but holding 2.0 gives
// nothing. The has_node test comes before graph.node, so that only a name the graph has is looked
// up.
std::optional<std::string> expand_ones(const ModelGraph& graph, const NodeAttributes& mul) {
  if (op_of(mul) != ops::kMul) return std::nullopt;
  const std::optional<std::string> ones = mul.optional_ref("y");
  if (!ones || ones->find("_bd_ones") == std::string::npos || !graph.has_node(*ones) ||
      !holds_only(graph.node(*ones), 1.0))
    return std::nullopt;
  return ones;
}

// The value that all elements share: {2, 2, 2} gives 2, while {2, 3} gives nothing. A NaN gives
// nothing either, since it is not equal to itself.
std::optional<double> single_value(const NodeAttributes& record) {
  const Value* held = record.find("np_tensor");
  if (!held) return std::nullopt;
  const std::vector<double> values = std::get<Tensor>(*held).as_doubles();
  // The test for an empty tensor has to stay, because front() below is undefined on an empty
  // vector.
  if (values.empty() ||
      !std::all_of(values.begin(), values.end(), [&](double v) { return v == values.front(); }))
    return std::nullopt;
  return values.front();
}

// Folds the shapes from left to right, so a node with one input gives that input's full shape
// unchanged.
Ints broadcast_of_inputs(const ProtographLoader& loader, const onnx::NodeProto& node) {
  Ints shape = full_shape(loader.operand(node, 0));
  try {
    for (int k = 1; k < node.input_size(); ++k) {
      const NodeAttributes& next = loader.operand(node, static_cast<std::size_t>(k));
      shape = loader.calc_binary_shape(shape, full_shape(next));
    }
  } catch (const Error& error) {
    // The shape calculation knows only two shapes, so its message is raised again with the node's
    // label and output name in front.
    raise_value_error(loader.node_label(node) + ": " + error.message(), loader.output_name(node));
  }
  return shape;
}

void require_float32(const ProtographLoader& loader, const onnx::NodeProto& node,
                     const NodeAttributes& x) {
  if (x.datatype() == DType::float32) return;
  throw Error(ErrorKind::unsupported,
              loader.node_label(node) + ": " + node.op_type() + " of " +
                  std::string(dtype_name(x.datatype())) + " values is not supported (float32 is)",
              loader.output_name(node));
}

// An unnamed Conv with the outputs "" and "y" reads "Conv node 'y'"; named "c1" it reads "Conv
// node 'c1' (output 'y')".
std::string node_text(const onnx::NodeProto& node) {
  std::string first;
  for (const std::string& output : node.output()) {
    // ONNX writes an omitted optional output as an empty name, so the first one with a name is
    // taken.
    if (output.empty()) continue;
    first = output;
    break;
  }
  const std::string& name = node.name().empty() ? first : node.name();
  std::string text = node.op_type() + " node '" + name + "'";
  if (!first.empty() && first != name) text += " (output '" + first + "')";
  return text;
}

// The last attribute of that name wins when a node repeats it. The pointer leads into the node and
// is null when there is no such attribute.
const onnx::AttributeProto* find_attribute(const onnx::NodeProto& node, std::string_view name) {
  const onnx::AttributeProto* found = nullptr;
  for (const auto& attribute : node.attribute())
    if (attribute.name() == name) found = &attribute;
  return found;
}

std::int64_t int_attribute(const onnx::NodeProto& node, std::string_view name,
                           std::int64_t fallback) {
  const auto* attribute = find_attribute(node, name);
  return attribute ? attribute->i() : fallback;
}

bool flag_attribute(const onnx::NodeProto& node, std::string_view name, bool fallback,
                    const std::string& where) {
  const auto* attribute = find_attribute(node, name);
  if (!attribute) return fallback;
  // Any other number, such as 2, is refused rather than read as true.
  if (attribute->i() != 0 && attribute->i() != 1) {
    raise_value_error(where + ": attribute '" + std::string(name) + "' is " +
                          std::to_string(attribute->i()) + "; ONNX gives it a meaning only as 0 or 1",
                      where);
  }
  return attribute->i() == 1;
}

float float_attribute(const onnx::NodeProto& node, std::string_view name, float fallback) {
  const auto* attribute = find_attribute(node, name);
  return attribute ? attribute->f() : fallback;
}

std::string string_attribute(const onnx::NodeProto& node, std::string_view name,
                             std::string fallback) {
  const auto* attribute = find_attribute(node, name);
  return attribute ? attribute->s() : fallback;
}

// An absent attribute gives nullopt and a present but empty one gives an empty list, so callers
// can tell the two apart.
std::optional<Ints> ints_attribute(const onnx::NodeProto& node, std::string_view name) {
  const auto* attribute = find_attribute(node, name);
  if (!attribute) return std::nullopt;
  return Ints(attribute->ints().begin(), attribute->ints().end());
}

// For rank 4, -1 becomes 3 and -4 becomes 0, while 4 and -5 are refused. Rank 0 has no valid axis,
// so every value is refused there.
std::int64_t normalise_axis(std::int64_t axis, std::int64_t rank, const std::string& where) {
  if (axis < -rank || axis >= rank) {
    raise_value_error(where + ": axis " + std::to_string(axis) + " is outside a rank-" +
                          std::to_string(rank) + " shape",
                      where);
  }
  return axis < 0 ? axis + rank : axis;
}

Ints integer_values(const Tensor& tensor, const std::string& where) {
  if (!is_integer(tensor.dtype())) {
    raise_value_error(where + ": expected integers, found " +
                          std::string(dtype_name(tensor.dtype())) + " values",
                      where);
  }
  return tensor.as_int64s();
}

}  // namespace bryndal::protograph
