/*
 * Builds the driver over recorded fake importers and checks what construction leaves behind, from
 * stored options to the imported graph and its tensors. A constructor call picks an import route
 * from the model argument, builds and runs that importer, refuses an empty graph, then moves node
 * data into the tensor dictionary. The fake keeps each call it saw and a run count, and its make
 * function supplies the graph, so a test sets make before it constructs a driver. Failures are
 * caught as error values whose kind, text and subject are compared. A few tests leave the fake out
 * and go through the default importers.
 */
#include <gtest/gtest.h>

#include "bryndal/error.h"
#include "bryndal/optimizer.h"
#include "driver_fixtures.h"
#include "kit/error_capture.h"

namespace bryndal {
namespace {

using namespace driver_test;
using Names = std::vector<std::string>;
using Edges = std::vector<Edge>;

using testkit::error_of;

TEST(DriverConstruction, ModelAloneTakesEveryDefault) {
  FakeImports imports;
  BryndalOptimizer driver("m.tflite", {}, imports.setup());

  EXPECT_EQ(driver.in_format, "nhwc");
  EXPECT_EQ(driver.default_shape, (std::vector<std::int64_t>{1, 224, 224, 3}));
  // The default skip list is not empty: one pass is skipped unless the caller says otherwise.
  EXPECT_EQ(driver.skip_optimizations, Names{"conv_mul4"});
  EXPECT_FALSE(driver.panel_shuffle.has_value());
  EXPECT_FALSE(driver.quantize);
  EXPECT_EQ(driver.input_type, "none");
  EXPECT_EQ(driver.output_type, "none");
  EXPECT_EQ(driver.onnx_input_format, "none");
  EXPECT_FALSE(driver.quant_tensor);
  EXPECT_FALSE(driver.quant_channel);
  EXPECT_FALSE(driver.force_quant_tensor);
  EXPECT_EQ(driver.activation_datatype, "none");
  EXPECT_EQ(driver.transpose_conv_filter_datatype, "none");
  EXPECT_FALSE(driver.optimized);
  EXPECT_TRUE(driver.relabeled_names.empty());
  EXPECT_TRUE(driver.labels.empty());

  // The options that only the importer choice uses reach it with their
  // defaults.
  ASSERT_EQ(imports.calls.size(), 1u);
  // The size assertion comes first because indexing an empty call list would be undefined
  // behaviour.
  const OptimizerOptions& seen = imports.calls[0].options;
  EXPECT_EQ(seen.nnef_format, "nhwc");
  EXPECT_TRUE(seen.user_ops.empty());
  EXPECT_TRUE(seen.subgraph_names.empty());
  EXPECT_FALSE(seen.samples.has_value());
  EXPECT_EQ(seen.num_samples, 10);
  EXPECT_EQ(seen.model_input_type, DType::float32);
  EXPECT_EQ(seen.quant_norm, "unsigned");
}

TEST(DriverConstruction, GivenOptionsAreStoredAndEmptyListsStayEmpty) {
  FakeImports imports;
  OptimizerOptions options;
  // Both lists have non-empty defaults, so an empty list given here must not be read as "not
  // given": falling back would bring conv_mul4 and 1, 224, 224, 3 back.
  options.skip_optimizations = Names{};
  options.default_shape = std::vector<std::int64_t>{};
  options.panel_shuffle = "armv8";
  options.quantize = true;
  options.input_type = "int8";
  options.output_type = "uint8";
  options.quant_tensor = true;
  options.quant_channel = true;
  options.force_quant_tensor = true;
  options.activation_datatype = "uint8";
  options.transpose_conv_filter_datatype = "uint8";
  options.onnx_input_format = "nchw";
  BryndalOptimizer driver("m.tflite", options, imports.setup());

  EXPECT_TRUE(driver.skip_optimizations.empty());
  EXPECT_TRUE(driver.default_shape.empty());
  // The attribute is optional, and an empty optional compares unequal to a string, so this checks
  // both presence and value.
  EXPECT_EQ(driver.panel_shuffle, "armv8");
  EXPECT_TRUE(driver.quantize);
  EXPECT_EQ(driver.input_type, "int8");
  EXPECT_EQ(driver.output_type, "uint8");
  EXPECT_TRUE(driver.quant_tensor);
  EXPECT_TRUE(driver.quant_channel);
  EXPECT_TRUE(driver.force_quant_tensor);
  EXPECT_EQ(driver.activation_datatype, "uint8");
  EXPECT_EQ(driver.transpose_conv_filter_datatype, "uint8");
  EXPECT_EQ(driver.onnx_input_format, "nchw");
}

// The importer choice and the import paths read these attributes, so they
// must be in place when the importer is built.
TEST(DriverConstruction, ImporterSeesTheDriverAttributesItReads) {
  FakeImports imports;
  OptimizerOptions options;
  options.default_shape = std::vector<std::int64_t>{1, 32, 32, 1};
  options.onnx_input_format = "nchw";
  options.input_type = "float32";
  options.output_type = "int8";
  BryndalOptimizer driver("m.onnx", options, imports.setup());
  ASSERT_EQ(imports.calls.size(), 1u);
  // The values come from the importer's call record. Reading them from the finished driver would
  // also pass if they were assigned after the importer was built.
  EXPECT_EQ(imports.calls[0].default_shape, (std::vector<std::int64_t>{1, 32, 32, 1}));
  EXPECT_EQ(imports.calls[0].onnx_input_format, "nchw");
  EXPECT_EQ(imports.calls[0].input_type, "float32");
  EXPECT_EQ(imports.calls[0].output_type, "int8");
}

TEST(DriverConstruction, HoldsTheImportedGraphAndRunsTheImporterOnce) {
  FakeImports imports;
  BryndalOptimizer driver("m.tflite", {}, imports.setup());
  // Construction alone runs the import; there is no separate call to start it.
  EXPECT_EQ(imports.runs, 1);
  EXPECT_NE(driver.importer, nullptr);
  EXPECT_EQ(driver.qz_nx_graph.node_names(), (Names{"x", "w", "y"}));
  // Edge order is part of the comparison: x before w, the order of the operands of y.
  EXPECT_EQ(driver.qz_nx_graph.in_edges("y"), (Edges{{"x", "y"}, {"w", "y"}}));
  EXPECT_EQ(driver.orig_inputs, Names{"x"});
  EXPECT_EQ(driver.orig_outputs, Names{"y"});
  EXPECT_FALSE(driver.optimized);
}

TEST(DriverConstruction, ModelBytesNeedNoGraphDefinitionFramework) {
  FakeImports imports;
  const ModelBytes bytes = make_model_bytes({1, 2, 3});
  BryndalOptimizer driver(bytes, {}, imports.setup());
  ASSERT_EQ(imports.calls.size(), 1u);
  // Bytes carry no file name to judge by, so they have a route of their own.
  EXPECT_EQ(imports.calls[0].route, ImportRoute::binary);
  EXPECT_EQ(std::get<ModelBytes>(imports.calls[0].model), bytes);
}

// A damaged file once imported as an empty graph and was written as a
// model file with no layers and no outputs; now nothing is converted.
TEST(DriverConstruction, AnImportWithNoNodesIsRefusedNamingTheModel) {
  // Bytes have no path, so their message says "model bytes" and their subject is empty, while a
  // path appears in both.
  const struct {
    ModelInput model;
    std::string message;
    std::string subject;
  } cases[] = {
      {std::string("dir/m.tflite"),
       "'dir/m.tflite': the imported model has no nodes; nothing was converted", "dir/m.tflite"},
      {make_model_bytes({1, 2, 3}),
       "model bytes: the imported model has no nodes; nothing was converted", ""},
  };
  for (const auto& c : cases) {
    FakeImports imports;
    // A default result has a graph without nodes, which is what triggers the refusal; the importer
    // itself succeeds.
    imports.make = [] { return ImportResult{}; };
    const Error error = error_of([&] { BryndalOptimizer(c.model, {}, imports.setup()); });
    EXPECT_EQ(error.kind(), ErrorKind::value);
    EXPECT_EQ(error.what(), c.message);
    EXPECT_EQ(error.subject(), c.subject);
  }
}

TEST(DriverConstruction, ReportsInputsThatNoImporterTakes) {
  FakeImports imports;
  // Suffix matching is case-sensitive: the upper-case ending selects no importer, though m.tflite
  // does in the other tests.
  const Error unmatched = error_of([&] { BryndalOptimizer("model.TFLITE", {}, imports.setup()); });
  EXPECT_EQ(unmatched.kind(), ErrorKind::value);
  EXPECT_STREQ(unmatched.what(),
               "Incorrect model format or file not found (If using SavedModel, please specify "
               "directory)");
  // The refusal comes before any importer has run.
  EXPECT_EQ(imports.runs, 0);

  // A null buffer is a different case from an unknown path and gets its own message.
  const Error null_bytes = error_of([&] { BryndalOptimizer(ModelBytes{}, {}, imports.setup()); });
  EXPECT_EQ(null_bytes.kind(), ErrorKind::value);
  EXPECT_EQ(
      std::string(null_bytes.what()),
      "filename parameter must be a string, GraphDef, or TFLite flatbuffer: null byte buffer");
}

TEST(DriverConstruction, ImporterFailuresReachTheCallerUnchanged) {
  FakeImports imports;
  // The return type is spelled out because a body that only throws would otherwise deduce void.
  imports.make = []() -> ImportResult { raise_value_error("broken model", "m.tflite"); };
  const Error failed = error_of([&] { BryndalOptimizer("m.tflite", {}, imports.setup()); });
  EXPECT_STREQ(failed.what(), "broken model");
  EXPECT_EQ(failed.subject(), "m.tflite");

  DriverSetup setup = imports.setup();
  // The first half fails while the importer runs, this one while it is being built. The route is
  // replaced after setup() has filled in the fakes, so the override stands.
  setup.importers.set(ImportRoute::tflite,
                      [](const ModelInput&, const OptimizerOptions&,
                         BryndalOptimizer&) -> std::unique_ptr<Importer> {
                        throw Error(ErrorKind::io, "cannot read m.tflite", "m.tflite");
                      });
  const Error unbuilt = error_of([&] { BryndalOptimizer("m.tflite", {}, std::move(setup)); });
  // The io kind must survive; wrapping the failure on the way out would turn it into another kind
  // or text.
  EXPECT_EQ(unbuilt.kind(), ErrorKind::io);
  EXPECT_STREQ(unbuilt.what(), "cannot read m.tflite");
}

// Formats whose importer is not part of this build are refused by name,
// never mistaken for a model the driver cannot find.
TEST(DriverConstruction, FormatsWithoutAnImporterAreNotAvailable) {
  ScratchDir dir;
  // The model given below is the directory that holds this file, not the file itself.
  dir.write("nnef/graph.nnef");
  const struct {
    std::string model;
    std::string format;
  } cases[] = {
      {"m.vyn", "VYN"},
      {dir / "nnef", "NNEF"},
  };
  for (const auto& c : cases) {
    // No setup is passed, so the default importers decide. m.vyn is never created, which shows
    // that the format is refused before the file is looked for.
    const Error error = error_of([&] { BryndalOptimizer driver(c.model); });
    EXPECT_EQ(error.kind(), ErrorKind::unsupported) << c.model;
    EXPECT_NE(std::string(error.what()).find(c.format), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("not available"), std::string::npos) << error.what();
    EXPECT_EQ(error.subject(), c.model);
  }
}

// ONNX files now reach their importer, which names a file it cannot read.
TEST(DriverConstruction, OnnxFileGoesToTheOnnxImporter) {
  const Error error = error_of([&] { BryndalOptimizer driver("no_such_model.onnx"); });
  // An io error, not the value error of an unmatched path, shows that the suffix chose the
  // importer before the file was opened.
  EXPECT_EQ(error.kind(), ErrorKind::io);
  EXPECT_NE(std::string(error.what()).find("ONNX model 'no_such_model.onnx'"), std::string::npos)
      << error.what();
}

TEST(PopulateTensors, MovesEveryNodesDataIntoTensorDict) {
  FakeImports imports;
  imports.make = [] {
    ImportResult result = small_import();
    // A node folded at import keeps its op and carries its data as well.
    result.graph.node("y").set("np_tensor", Tensor::from_vector<std::int32_t>({7}, {1}));
    // Set after np_tensor, so removing the tensor must leave the other keys in order: op, input,
    // filter, datatype.
    result.graph.node("y").set("datatype", DType::int32);
    return result;
  };
  BryndalOptimizer driver("m.tflite", {}, imports.setup());

  // Of the three nodes only w and y carry data; x gets no entry.
  ASSERT_EQ(driver.tensor_dict.size(), 2u);
  EXPECT_TRUE(driver.tensor_dict.at("w").equal(Tensor::from_vector<float>({1, 2, 3, 4}, {2, 2})));
  EXPECT_TRUE(driver.tensor_dict.at("y").equal(Tensor::from_vector<std::int32_t>({7}, {1})));
  for (const std::string& name : driver.qz_nx_graph.node_names())
    EXPECT_FALSE(driver.qz_nx_graph.node(name).has("np_tensor")) << name;
  // Nothing else of the records, nodes or edges changes.
  EXPECT_EQ(driver.qz_nx_graph.node("y").keys(), (Names{"op", "input", "filter", "datatype"}));
  // The node stays a constant although its record no longer holds the value, which is now found in
  // tensor_dict under the node's name.
  EXPECT_EQ(driver.qz_nx_graph.node("w").op(), "constant");
  EXPECT_EQ(driver.qz_nx_graph.node_names(), (Names{"x", "w", "y"}));
  EXPECT_EQ(driver.qz_nx_graph.in_edges("y"), (Edges{{"x", "y"}, {"w", "y"}}));
}

TEST(PopulateTensors, ConvertsPlainValuesAndRefusesOthers) {
  FakeImports imports;
  imports.make = [] {
    ImportResult result;
    // An integer list becomes a one-dimensional int64 tensor, here of shape 2, and a plain number
    // becomes a double scalar without dimensions.
    result.graph.add_node("ints", record("constant")).set("np_tensor", Ints{3, 4});
    result.graph.add_node("one", record("constant")).set("np_tensor", 1.5);
    return result;
  };
  BryndalOptimizer driver("m.tflite", {}, imports.setup());
  EXPECT_TRUE(driver.tensor_dict.at("ints").equal(Tensor::from_vector<std::int64_t>({3, 4}, {2})));
  EXPECT_TRUE(driver.tensor_dict.at("one").equal(Tensor::scalar<double>(1.5)));

  imports.make = [] {
    ImportResult result;
    // A node reference is not data and cannot become a tensor. The error's subject is the node,
    // odd, rather than the model path.
    result.graph.add_node("odd", record("constant")).set("np_tensor", NodeRef{"x"});
    return result;
  };
  const Error error = error_of([&] { BryndalOptimizer("m.tflite", {}, imports.setup()); });
  EXPECT_EQ(error.kind(), ErrorKind::value);
  EXPECT_EQ(error.subject(), "odd");
}

TEST(PopulateTensors, ImportWithoutDataLeavesTensorDictEmpty) {
  FakeImports imports;
  imports.make = [] {
    ImportResult result = small_import();
    // A constant without data is accepted: it gets neither an entry in tensor_dict nor a
    // placeholder key in its record.
    result.graph.node("w").erase("np_tensor");
    return result;
  };
  BryndalOptimizer driver("m.tflite", {}, imports.setup());
  EXPECT_TRUE(driver.tensor_dict.empty());
  EXPECT_EQ(driver.qz_nx_graph.node("w").keys(), Names{"op"});
}

}  // namespace
}  // namespace bryndal
