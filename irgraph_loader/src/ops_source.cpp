// Handlers of the IR operations that compute nothing: graph inputs,
// identities, no-ops and constants.

#include <cstring>

#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal {

using irgraph::attr_of;
using irgraph::node_label;

namespace {

// The element type of an IR type code, for the two types IR constants are
// read as. The codes are the IR schema's own (DT_INT32 = 3, DT_FLOAT32 =
// 10), which is what IR files carry; reading them with TensorFlow's
// numbering (1 = float32) would take int8 constants for floats and refuse
// float32 ones.
std::optional<DType> constant_type(int code) {
  if (code == ir::DT_FLOAT32) return DType::float32;
  if (code == ir::DT_INT32) return DType::int32;
  return std::nullopt;
}

// A one-value constant is filled out to its shape; beyond this many
// elements it is refused rather than allocated.
constexpr std::int64_t kMaxConstantFill = std::int64_t{1} << 28;

[[noreturn]] void unsupported_type(int code, const std::string& node_name) {
  raise_value_error("Type " + std::to_string(code) + " is not currently supported (" +
                        node_label(node_name) + ")",
                    node_name);
}

void require_sizes(const Ints& shape, const std::string& node_name) {
  for (const std::int64_t size : shape)
    if (size < 0)
      raise_value_error(node_label(node_name) + ": a constant's shape " + shape_to_string(shape) +
                            " holds an open or negative size",
                        node_name);
}

}  // namespace

void IrgraphLoader::import_DataInput(const ir::NodeDef& dnn_node) {
  const std::string& name = dnn_node.name();
  const Ints shape = get_output_shape(dnn_node, 0);
  // A graph input imported on demand is handled again by the loop; it is
  // listed once.
  if (std::find(input_nodes.begin(), input_nodes.end(), name) == input_nodes.end())
    input_nodes.push_back(name);
  nxgraph.add_node(
      name, NodeAttributes{
                {"op", std::string(ops::kExternal)}, {"shape", shape}, {"output_shape", shape}});
}

void IrgraphLoader::import_Identity(const ir::NodeDef& dnn_node) {
  std::string name = dnn_node.name();
  if (name.ends_with(node_name_read)) name.resize(name.size() - node_name_read.size());
  // The read view of a stored value ("w/read" reading "w"): consumers that
  // name the view reach the value itself, since resolution drops "/read".
  if (name == get_dnn_node_input(dnn_node, 0)) return;
  const NodeAttributes& input = get_node_from_graph(dnn_node, 0);
  const Ints output_shape = input.output_shape();
  const std::string input_name = gen_name(dnn_node.input(0));
  // A view written "w/read" of "w:0" names its own producer: an idn node
  // under that name would overwrite the producer's record.
  if (input_name == name) return;
  add_node_reading(nxgraph, name, NodeAttributes{{"op", std::string(ops::kIdn)},
                                                 {"x", NodeRef{input_name}},
                                                 {"output_shape", output_shape}}, {input_name});
}

void IrgraphLoader::import_IdentityN(const ir::NodeDef& dnn_node) { import_Identity(dnn_node); }

void IrgraphLoader::import_NoOp(const ir::NodeDef&) {}

IrgraphLoader::DecodedTensor IrgraphLoader::get_numpy_from_tf_tensor(
    const ir::LiteralTensor& tf_tensor, const std::string& node_name) const {
  const auto type = constant_type(tf_tensor.dtype());
  if (!type) unsupported_type(tf_tensor.dtype(), node_name);
  Ints shape = tensor_shape_to_list(tf_tensor.tensor_shape());
  if (shape.empty())
    throw Error(ErrorKind::assertion, "tf_shape is None! (" + node_label(node_name) + ")",
                node_name);
  require_sizes(shape, node_name);
  const std::string& content = tf_tensor.tensor_content();
  const std::int64_t count = shape_size(shape);
  if (content.size() % 4 != 0 || static_cast<std::uint64_t>(count) != content.size() / 4)
    raise_value_error(node_label(node_name) + ": tensor_content holds " +
                          std::to_string(content.size()) + " bytes, but " +
                          std::string(dtype_name(*type)) + shape_to_string(shape) + " needs " +
                          std::to_string(count * 4),
                      node_name);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
  return DecodedTensor{Tensor::from_bytes(*type, shape, {bytes, content.size()}), *type, shape};
}

void IrgraphLoader::import_Const(const ir::NodeDef& dnn_node) {
  const std::string node_name = gen_name(dnn_node.name());
  const ir::LiteralTensor& message = attr_of(dnn_node, "value").tensor();

  DecodedTensor decoded;
  if (!message.tensor_content().empty()) {
    decoded = get_numpy_from_tf_tensor(message, node_name);
  } else {
    decoded.shape = tensor_shape_to_list(message.tensor_shape());
    const auto type = constant_type(message.dtype());
    if (!type) unsupported_type(message.dtype(), node_name);
    decoded.dtype = *type;
    const std::size_t stored = *type == DType::int32
                                   ? static_cast<std::size_t>(message.int_val_size())
                                   : static_cast<std::size_t>(message.float_val_size());
    if (stored == 0) {
      print_line("empty const: " + node_name);
      return;
    }
    require_sizes(decoded.shape, node_name);
    const std::int64_t count = shape_size(decoded.shape);
    Tensor values =
        *type == DType::int32
            ? Tensor::from_vector<std::int32_t>(
                  {message.int_val().begin(), message.int_val().end()},
                  {static_cast<std::int64_t>(stored)})
            : Tensor::from_vector<float>({message.float_val().begin(), message.float_val().end()},
                                         {static_cast<std::int64_t>(stored)});
    if (static_cast<std::uint64_t>(count) == stored) {
      if (!decoded.shape.empty()) values = values.reshape(decoded.shape);
    } else if (stored == 1) {
      // One stored value stands for every element, the IR's short form of
      // a constant fill.
      if (count > kMaxConstantFill)
        raise_value_error(node_label(node_name) + ": a one-value constant of shape " +
                              shape_to_string(decoded.shape) + " is larger than the importer fills",
                          node_name);
      values = Tensor::full(*type, decoded.shape, values.item_double(0));
    } else {
      // Any other count is a damaged constant; filling it with its first
      // value would give wrong numbers without a word.
      raise_value_error(node_label(node_name) + ": " + std::to_string(stored) +
                            " stored values do not fill the constant's shape " +
                            shape_to_string(decoded.shape) + " (" + std::to_string(count) +
                            " elements)",
                        node_name);
    }
    decoded.tensor = std::move(values);
  }
  nxgraph.add_node(node_name, NodeAttributes{{"op", std::string(ops::kConstant)},
                                             {"np_tensor", decoded.tensor},
                                             {"shape", decoded.shape},
                                             {"dtype", decoded.dtype},
                                             {"output_shape", decoded.shape}});
}

}  // namespace bryndal
