// Construction: reading and parsing the model, the element-type table, and
// the lookups every handler makes.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <span>

#include "bryndal/large_buffer.h"
#include "loader_support.h"

namespace bryndal {
namespace {

bool has_tflite_identifier(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data() + 4, "TFL3", 4) == 0;
}

// The protobuf parser takes an int length.
constexpr std::uint64_t kLargestModel = INT_MAX;

void refuse_oversized_model(const std::string& label, std::uint64_t size) {
  if (size > kLargestModel)
    raise_value_error(label + ": an ONNX model cannot exceed 2 GB (" + std::to_string(size) +
                          " bytes)",
                      label);
}

// The protobuf wire format, as far as finding the weights' sizes needs it.
constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kModelGraph = 7;         // ModelProto.graph
constexpr std::uint32_t kGraphInitializer = 5;   // GraphProto.initializer
constexpr std::uint32_t kTensorRawData = 9;      // TensorProto.raw_data

bool read_varint(std::span<const std::uint8_t>& at, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64 && !at.empty(); shift += 7) {
    const std::uint8_t byte = at.front();
    at = at.subspan(1);
    value |= std::uint64_t{byte & 0x7fu} << shift;
    if (!(byte & 0x80u)) return true;
  }
  return false;
}

// Calls `visit(field, payload)` for each length-delimited field of the
// message in `message`, in order; false where the bytes do not decode (the
// parser then says so).
template <typename Visit>
bool each_delimited_field(std::span<const std::uint8_t> message, Visit&& visit) {
  while (!message.empty()) {
    std::uint64_t key = 0;
    std::uint64_t value = 0;
    if (!read_varint(message, key)) return false;
    switch (key & 7u) {
      case 0:
        if (!read_varint(message, value)) return false;
        break;
      case 1:
      case 5: {
        const std::size_t width = (key & 7u) == 1 ? 8 : 4;
        if (message.size() < width) return false;
        message = message.subspan(width);
        break;
      }
      case kLengthDelimited:
        if (!read_varint(message, value) || value > message.size()) return false;
        visit(static_cast<std::uint32_t>(key >> 3), message.first(value));
        message = message.subspan(value);
        break;
      default:
        return false;  // groups, which the ONNX messages do not use
    }
  }
  return true;
}

// The raw-data sizes of the main graph's initializers, in order (0 for one
// that has none); empty where the model's bytes do not decode.
std::vector<std::size_t> initializer_sizes(std::span<const std::uint8_t> bytes) {
  std::vector<std::size_t> sizes;
  const auto tensor_size = [](std::span<const std::uint8_t> tensor) {
    std::size_t size = 0;
    each_delimited_field(tensor, [&](std::uint32_t field, std::span<const std::uint8_t> value) {
      if (field == kTensorRawData) size = value.size();
    });
    return size;
  };
  const bool decoded =
      each_delimited_field(bytes, [&](std::uint32_t field, std::span<const std::uint8_t> graph) {
        if (field != kModelGraph) return;
        each_delimited_field(graph, [&](std::uint32_t entry, std::span<const std::uint8_t> value) {
          if (entry == kGraphInitializer) sizes.push_back(tensor_size(value));
        });
      });
  if (!decoded) sizes.clear();
  return sizes;
}

// Most of a model's bytes are its weights, which the parser copies into
// strings of the C++ library's allocator: in a process whose allocator maps
// a block of that size afresh each time (the C library's, in a Python
// process), the copy faulted once per 4 KB. The main graph's initializers
// are made first with their raw data's room reserved and its pages made
// present (in huge pages) in one call; cleared, the parser fills the same
// tensors and strings again, in order.
void reserve_weights(std::span<const std::uint8_t> bytes, onnx::ModelProto& model) {
  const std::vector<std::size_t> sizes = initializer_sizes(bytes);
  std::size_t total = 0;
  for (const std::size_t size : sizes) total += size;
  if (total < bytes.size() / 2) return;
  auto* initializers = model.mutable_graph()->mutable_initializer();
  for (const std::size_t size : sizes) {
    std::string* raw = initializers->Add()->mutable_raw_data();
    raw->reserve(size);
    prepare_block_for_writing(raw->data(), raw->capacity());
  }
  model.Clear();
}

bool parse_model(std::span<const std::uint8_t> bytes, onnx::ModelProto& model) {
  // The protobuf parser takes an int length; a message cannot exceed 2 GB.
  if (bytes.size() > kLargestModel) return false;
  return model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

const std::map<std::int32_t, DType>& onnx_type_map() {
  using P = onnx::TensorProto;
  // Keys come from the schema's named members, not from literal codes.
  static const std::map<std::int32_t, DType> table{
      {P::FLOAT, DType::float32},      {P::UINT8, DType::uint8},
      {P::INT8, DType::int8},          {P::UINT16, DType::uint16},
      {P::INT16, DType::int16},        {P::INT32, DType::int32},
      {P::INT64, DType::int64},        {P::BOOL, DType::boolean},
      {P::FLOAT16, DType::float16},    {P::DOUBLE, DType::float64},
      {P::COMPLEX64, DType::complex64}, {P::COMPLEX128, DType::complex128},
      {P::UINT32, DType::uint32},      {P::UINT64, DType::uint64},
      {P::STRING, DType::string}};
  return table;
}

bool looks_like_onnx_model(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty() || has_tflite_identifier(bytes)) return false;
  onnx::ModelProto model;
  return parse_model(bytes, model) && model.has_graph();
}

ProtographLoader::ProtographLoader(ModelInput input_model, std::string input_format,
                                   std::int64_t batch,
                                   std::optional<std::vector<std::int64_t>> default_shape,
                                   std::optional<SubgraphNames> subgraph_names,
                                   DType model_input_type)
    : input_format(std::move(input_format)),
      default_shape(default_shape.value_or(std::vector<std::int64_t>{1, 224, 224, 3})),
      batch(batch),
      model_input_type(model_input_type),
      model_(std::make_shared<onnx::ModelProto>()) {
  const SubgraphNames requested = subgraph_names.value_or(SubgraphNames{});
  if (!requested.empty() && requested.size() != 2) {
    raise_value_error("subgraph_names must hold two lists (the input names and the output "
                      "names), not " + std::to_string(requested.size()));
  }
  load_model(input_model);
  if (!requested.empty()) {
    trim_input_names = requested[0];
    trim_output_names = requested[1];
  }
}

ProtographLoader::~ProtographLoader() = default;

void ProtographLoader::load_model(const ModelInput& input_model) {
  // The file's bytes are parsed once and dropped.
  FileBuffer file;
  std::span<const std::uint8_t> bytes;
  if (const auto* path = std::get_if<std::string>(&input_model)) {
    source_label_ = "'" + *path + "'";
    // Checked before the read, which would hold the whole file first.
    if (const std::optional<std::uint64_t> size = regular_file_size(*path))
      refuse_oversized_model(source_label_, *size);
    file = read_file_buffer(*path, "ONNX model");
    bytes = {file.data.get(), file.size};
  } else {
    source_label_ = "model bytes";
    const ModelBytes& given = std::get<ModelBytes>(input_model);
    if (!given) raise_value_error("model bytes: no buffer was given", source_label_);
    bytes = *given;
  }
  refuse_oversized_model(source_label_, bytes.size());
  reserve_weights(bytes, *model_);
  if (!parse_model(bytes, *model_)) {
    raise_value_error(source_label_ + ": not an ONNX model (the " +
                          std::to_string(bytes.size()) +
                          " bytes do not decode as a ModelProto; the file may be truncated)",
                      source_label_);
  }
}

const onnx::GraphProto& ProtographLoader::onnx_graph() const { return model_->graph(); }

// A model's weights are most of its bytes. Moved into a buffer of their own
// (a swap, not a copy), each constant's bytes are freed when the last tensor
// that views them goes, a filter's as soon as its transposed copy replaces
// it, rather than all of them only when the parsed model goes.
std::shared_ptr<const std::string> ProtographLoader::raw_bytes(const onnx::TensorProto& tensor,
                                                               const std::string& where) const {
  if (const auto found = raw_bytes_.find(&tensor); found != raw_bytes_.end()) {
    if (auto held = found->second.lock()) return held;
    raise_value_error(where + ": its raw data was handed over with the imported graph", where);
  }
  if (tensor.raw_data().empty()) return nullptr;
  auto owned = std::make_shared<std::string>();
  // The tensor is part of the loader's own (non-const) model.
  owned->swap(*const_cast<onnx::TensorProto&>(tensor).mutable_raw_data());
  raw_bytes_.emplace(&tensor, owned);
  return owned;
}

std::int64_t ProtographLoader::opset_version() const {
  // The default domain is written as "" or "ai.onnx"; a model that imports
  // none predates operator sets and reads as version 1.
  std::int64_t version = 1;
  for (const auto& entry : model_->opset_import())
    if (entry.domain().empty() || entry.domain() == "ai.onnx") version = entry.version();
  return version;
}

std::string ProtographLoader::node_label(const onnx::NodeProto& node) const {
  return source_label_ + ": " + protograph::node_text(node);
}

void ProtographLoader::refuse_five_dims(const std::string& name, const Ints& shape) const {
  std::string where = source_label_ + ": graph input '" + name + "'";
  for (const onnx::TensorProto& initialiser : onnx_graph().initializer())
    if (initialiser.name() == name) where = source_label_ + ": initialiser '" + name + "'";
  for (const onnx::NodeProto& node : onnx_graph().node())
    if (std::find(node.output().begin(), node.output().end(), name) != node.output().end()) {
      where = node_label(node);
      break;
    }
  // The extents counted as the shape has them: "5-dim" says six wrongly.
  raise_value_error(where + ": Unable to handle, " + std::to_string(shape.size()) +
                        "-dim layer " + name +
                        ", please trim the model before this node. Its shape " +
                        shape_to_string(shape) +
                        " has more than four dimensions, and only a leading extent of 1 can be "
                        "dropped; --subgraph-outputs can end the model before it",
                    name);
}

const std::string& ProtographLoader::output_name(const onnx::NodeProto& node) const {
  if (node.output_size() == 0 || node.output(0).empty())
    raise_value_error(node_label(node) + " has no first output", node.name());
  return node.output(0);
}

bool ProtographLoader::has_input(const onnx::NodeProto& node, std::size_t position) const {
  return position < static_cast<std::size_t>(node.input_size()) &&
         !node.input(static_cast<int>(position)).empty();
}

const std::string& ProtographLoader::input_name(const onnx::NodeProto& node,
                                                std::size_t position) const {
  if (!has_input(node, position)) {
    raise_value_error(node_label(node) + ": input " + std::to_string(position) +
                          " is missing, but the operator needs it",
                      node.output_size() > 0 ? node.output(0) : node.name());
  }
  return node.input(static_cast<int>(position));
}

const NodeAttributes& ProtographLoader::operand(const onnx::NodeProto& node,
                                                std::size_t position) const {
  const std::string& name = input_name(node, position);
  if (nxgraph.has_node(name)) return nxgraph.node(name);

  std::string reason = "no graph input, initialiser or node of the model makes it";
  if (!import_nxgraph.has_node(name)) {
    reason = "trimming to the requested inputs removed it";
  } else {
    const auto& nodes = onnx_graph().node();
    int reader = nodes.size();
    for (int i = 0; i < nodes.size(); ++i)
      if (&nodes[i] == &node) reader = i;
    for (int i = 0; i < nodes.size(); ++i) {
      bool produces = false;
      for (const auto& output : nodes[i].output()) produces = produces || output == name;
      if (!produces) continue;
      const std::string producer =
          "its producer, " + protograph::node_text(nodes[i]) + ", ";
      if (i > reader) {
        // Nodes are imported in the order listed, which ONNX requires to be
        // topological; the ONNX checker rejects such a graph too.
        reason = producer + "comes later in the model: the nodes are not in topological "
                 "order, each after the producers of its inputs";
      } else if (handlers().contains(nodes[i].op_type())) {
        // A node the importer made itself is not in the list.
        reason = producer + (reader == nodes.size() ? "comes later in the model or made no "
                                                       "node for it"
                                                     : "made no node for it");
      } else {
        reason = "its producer, a " + nodes[i].op_type() + " node, is not supported";
      }
      break;
    }
  }
  throw Error(ErrorKind::lookup,
              node_label(node) + ": input " + std::to_string(position) + " '" + name +
                  "' has no node: " + reason,
              name);
}

DType ProtographLoader::element_type(std::int32_t code, const std::string& subject) const {
  const auto& table = onnx_type_map();
  const auto found = table.find(code);
  if (found == table.end()) {
    raise_lookup_error(source_label_ + ": " + subject + " has element-type code " +
                           std::to_string(code) + ", which the importer has no element type for",
                       subject);
  }
  return found->second;
}

std::vector<std::int64_t> ProtographLoader::calc_binary_shape(
    const std::vector<std::int64_t>& x, const std::vector<std::int64_t>& y) const {
  std::vector<std::int64_t> shape = bryndal::calc_binary_shape(x, y);
  // The shared rule takes an extent of 0 as an open one. In ONNX it is an
  // empty axis, which broadcasts with 1 (or an open extent, which can only
  // be 1 then) and with nothing else.
  for (std::size_t k = 0; k < shape.size(); ++k) {
    const std::int64_t a = k < x.size() ? x[x.size() - 1 - k] : 1;
    const std::int64_t b = k < y.size() ? y[y.size() - 1 - k] : 1;
    if (a != 0 && b != 0) continue;
    if (a > 1 || b > 1) {
      raise_value_error("shapes " + shape_to_string(x) + " and " + shape_to_string(y) +
                        " cannot be broadcast together");
    }
    shape[shape.size() - 1 - k] = 0;
  }
  return shape;
}

}  // namespace bryndal
