/*
 * Puts small ONNX models together in memory and hands them, serialised, to a ProtographLoader. The
 * chained calls of OnnxBuilder return the builder, while node returns the new NodeProto so that
 * set_attribute can complete it. Operator set entries are not added by the builder: a test passes
 * model() to set_opset. loader_for serialises the builder at the moment of the call, so later
 * additions do not reach a loader already made. import then runs the loader to its result, and
 * imported_nodes runs four of its stages and returns the loader itself for inspection.
 */
#pragma once

// Shared helpers of the ONNX importer tests: a few-line ModelProto builder
// and loaders over its bytes. Captured output comes from the TFLite
// importer tests' helpers.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/protograph_loader.h"
#include "kit/loader_fixtures.h"
#include "onnx/onnx_pb.h"
#include "kit/error_capture.h"

namespace bryndal::onnx_test {

using loader_test::Lines;
using loader_test::printed_by;
using Names = std::vector<std::string>;
// A dimension: a size, or the name of a symbolic one.
using Dim = std::variant<std::int64_t, std::string>;
using P = onnx::TensorProto;

// Each size becomes the integer alternative of Dim, so the result has no symbolic dimension.
inline std::vector<Dim> dims_of(const Ints& shape) {
  return std::vector<Dim>(shape.begin(), shape.end());
}

// Compares whole lines: text that is only part of a printed line does not match.
inline bool has_line(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

using testkit::error_of;

// The C++ type of the value selects the overload and so the attribute type written. A plain 1
// converts equally well to int64_t and float and makes the call ambiguous; pass std::int64_t{1} or
// 1.0f. Every overload appends, so setting a name twice leaves two attributes of that name.
inline void set_attribute(onnx::NodeProto& node, const std::string& name, std::int64_t value) {
  auto* a = node.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(value);
}
inline void set_attribute(onnx::NodeProto& node, const std::string& name, float value) {
  auto* a = node.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::FLOAT);
  a->set_f(value);
}
// Takes a string literal directly; a std::string has to be passed through c_str().
inline void set_attribute(onnx::NodeProto& node, const std::string& name, const char* value) {
  auto* a = node.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::STRING);
  a->set_s(value);
}
// The type is set apart from the values, so an empty list still makes an attribute of type INTS.
inline void set_attribute(onnx::NodeProto& node, const std::string& name,
                          const std::vector<std::int64_t>& values) {
  auto* a = node.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INTS);
  for (const auto v : values) a->add_ints(v);
}
// The tensor is copied into the attribute, so the caller may change or drop its own afterwards.
inline void set_attribute(onnx::NodeProto& node, const std::string& name,
                          const onnx::TensorProto& value) {
  auto* a = node.add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::TENSOR);
  *a->mutable_t() = value;
}

// A float32 tensor with its values in float_data; an empty `dims` is a
// scalar.
inline onnx::TensorProto float_tensor(const std::string& name, std::vector<std::int64_t> dims,
                                      std::vector<float> values) {
  // The number of values is not compared with dims: for dims {2, 3} the caller has to supply six.
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(P::FLOAT);
  for (const auto d : dims) t.add_dims(d);
  for (const auto v : values) t.add_float_data(v);
  return t;
}

// The values go into the typed field double_data, not into raw_data.
inline onnx::TensorProto double_tensor(const std::string& name, std::vector<std::int64_t> dims,
                                       const std::vector<double>& values) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(P::DOUBLE);
  for (const auto d : dims) t.add_dims(d);
  for (const double v : values) t.add_double_data(v);
  return t;
}

inline onnx::TensorProto int64_tensor(const std::string& name, std::vector<std::int64_t> dims,
                                      std::vector<std::int64_t> values) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(P::INT64);
  for (const auto d : dims) t.add_dims(d);
  for (const auto v : values) t.add_int64_data(v);
  return t;
}

// Writes the elements' bytes in the host's order; ONNX defines raw_data as little-endian. Only the
// bytes are set, so the caller sets a data type that matches T: three int8 values give 3 bytes,
// three floats give 12.
template <class T>
void set_raw(onnx::TensorProto& t, const std::vector<T>& values) {
  std::string raw(values.size() * sizeof(T), '\0');
  std::memcpy(raw.data(), values.data(), raw.size());
  t.set_raw_data(raw);
}

// An int8 tensor with its values in raw_data; an empty `dims` is a scalar.
inline onnx::TensorProto int8_tensor(const std::string& name, std::vector<std::int64_t> dims,
                                     const std::vector<std::int8_t>& values) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(P::INT8);
  for (const auto d : dims) t.add_dims(d);
  set_raw(t, values);
  return t;
}

// Declares the default operator set at `version`.
inline void set_opset(onnx::ModelProto& model, std::int64_t version) {
  // Appends an entry and replaces none, so call it once per model.
  auto* entry = model.add_opset_import();
  entry->set_domain("");
  entry->set_version(version);
}

// Builds a GraphProto in model order: inputs, initialisers, nodes, outputs.
class OnnxBuilder {
 public:
  OnnxBuilder& input(const std::string& name, std::vector<Dim> dims,
                     std::int32_t type = P::FLOAT) {
    auto* value = model_.mutable_graph()->add_input();
    value->set_name(name);
    auto* tensor = value->mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(type);
    // mutable_shape creates the field even when dims is empty, which makes the input a scalar of
    // rank 0 and not a value of unknown shape.
    auto* shape = tensor->mutable_shape();
    for (const auto& dim : dims) {
      auto* d = shape->add_dim();
      // A size and a name exclude each other in ONNX: dims {"N", 3} give a dim_param N followed by
      // a dim_value 3.
      if (const auto* size = std::get_if<std::int64_t>(&dim)) d->set_dim_value(*size);
      else d->set_dim_param(std::get<std::string>(dim));
    }
    return *this;
  }
  OnnxBuilder& initializer(const onnx::TensorProto& tensor) {
    *model_.mutable_graph()->add_initializer() = tensor;
    return *this;
  }
  // The count is the product of dims, so empty dims give one value and a dimension of 0 gives
  // none. Dimensions must not be negative.
  OnnxBuilder& weights(const std::string& name, std::vector<std::int64_t> dims) {
    std::int64_t count = 1;
    for (const auto d : dims) count *= d;
    std::vector<float> values(static_cast<std::size_t>(count));
    // The values repeat -3, -2, -1, 0, 1, 2, 3: index 6 gives 3 and index 7 starts again at -3.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 7) - 3.0f;
    return initializer(float_tensor(name, dims, values));
  }
  // The reference points into the builder's own model, so attributes set through it are part of
  // the next bytes(); it must not outlive the builder.
  onnx::NodeProto& node(const std::string& op_type, Names inputs, Names outputs) {
    auto* node = model_.mutable_graph()->add_node();
    node->set_op_type(op_type);
    for (const auto& name : inputs) node->add_input(name);
    for (const auto& name : outputs) node->add_output(name);
    return *node;
  }
  OnnxBuilder& output(const std::string& name) {
    // Only the name is written; the output carries no type or shape.
    model_.mutable_graph()->add_output()->set_name(name);
    return *this;
  }
  std::vector<std::uint8_t> bytes() const {
    std::string out;
    model_.SerializeToString(&out);
    return std::vector<std::uint8_t>(out.begin(), out.end());
  }
  onnx::ModelProto& model() { return model_; }

 private:
  onnx::ModelProto model_;
};

// A Cast node of `from` to `to`, of the ONNX element type `type`.
inline onnx::NodeProto& cast(OnnxBuilder& b, const std::string& from, const std::string& to,
                             std::int64_t type) {
  // `type` is an int64_t, which selects the INT overload of set_attribute.
  onnx::NodeProto& node = b.node("Cast", {from}, {to});
  set_attribute(node, "to", type);
  return node;
}

// Arguments of the ProtographLoader constructor besides the model bytes, with defaults so that a
// test sets only those it varies.
struct LoaderOptions {
  std::string input_format = "none";
  std::int64_t batch = 1;
  std::optional<std::vector<std::int64_t>> default_shape = std::nullopt;
  std::optional<SubgraphNames> subgraph_names = std::nullopt;
  DType model_input_type = DType::float32;
};

inline std::unique_ptr<ProtographLoader> loader_for(const OnnxBuilder& builder,
                                                    LoaderOptions options = {}) {
  return std::make_unique<ProtographLoader>(make_model_bytes(builder.bytes()),
                                            options.input_format, options.batch,
                                            options.default_shape, options.subgraph_names,
                                            options.model_input_type);
}

// Runs the whole import quietly.
inline ImportResult import(const OnnxBuilder& builder, LoaderOptions options = {}) {
  auto loader = loader_for(builder, std::move(options));
  ImportResult result;
  // The text that printed_by returns is dropped, and the import's result leaves the lambda through
  // the captured variable.
  printed_by([&] { result = loader->run(); });
  return result;
}

// The stages up to and including dispatch, without cleaning: the graph as
// the handlers left it.
inline std::unique_ptr<ProtographLoader> imported_nodes(const OnnxBuilder& builder,
                                                        LoaderOptions options = {}) {
  auto loader = loader_for(builder, std::move(options));
  printed_by([&] {
    // Inputs and constants are imported ahead of the nodes that take them as operands.
    loader->generate_import_graph();
    loader->import_inputs();
    loader->import_constants();
    loader->import_nodes();
  });
  return loader;
}

inline std::vector<std::string> in_edges(const ModelGraph& graph, const std::string& name) {
  return graph.predecessors(name);
}

// A one-operator test-data case (folder with model.onnx and
// test_data_set_0/input_K.pb) with every graph input after the first made an
// initialiser from the first data set, as real models hold their parameters.
// None when a file is missing or does not parse.
inline std::optional<onnx::ModelProto> case_with_constant_inputs(
    const std::filesystem::path& dir) {
  onnx::ModelProto model;
  {
    std::ifstream file(dir / "model.onnx", std::ios::binary);
    if (!model.ParseFromIstream(&file)) return std::nullopt;
  }
  auto* graph = model.mutable_graph();
  // Without inputs there is nothing to turn into an initialiser, and input(0) below would be out
  // of range.
  if (graph->input_size() == 0) return model;
  // A copy, not a reference: clear_input below destroys the element it comes from.
  const onnx::ValueInfoProto first = graph->input(0);
  for (int i = 1; i < graph->input_size(); ++i) {
    onnx::TensorProto value;
    std::ifstream file(dir / "test_data_set_0" / ("input_" + std::to_string(i) + ".pb"),
                       std::ios::binary);
    if (!value.ParseFromIstream(&file)) return std::nullopt;
    // The graph's name for the input replaces the one in the data file, because nodes refer to
    // their operands by name: input_2.pb takes the name of graph input 2.
    value.set_name(graph->input(i).name());
    *graph->add_initializer() = value;
  }
  // An initialiser that is also listed as a graph input is only a default the caller may override
  // in ONNX. Leaving just the first input listed makes the others constants.
  graph->clear_input();
  *graph->add_input() = first;
  return model;
}

}  // namespace bryndal::onnx_test
