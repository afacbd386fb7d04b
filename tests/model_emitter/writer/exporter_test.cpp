// Construction, plug-ins and the choice of each node's writer.

#include <algorithm>
#include <limits>

#include "bryndal/layer_types.h"
#include "bryndal/operation_names.h"
#include "emitter_fixture.h"

namespace bryndal {
namespace {

using test::FactoryPlugin;
using test::FakeDriver;

TEST(ExporterConstruction, DefaultsAndNoTouchOfTheDriver) {
  FakeDriver driver;
  driver.add_input("x", {1});
  BryndalExporter exporter(driver, "net");
  const auto& options = exporter.options();
  EXPECT_EQ(exporter.name(), "net");
  // Compares addresses: the exporter works on the caller's own driver, so graph changes made by a
  // run are visible to the caller.
  EXPECT_EQ(&exporter.graph(), &driver);
  EXPECT_TRUE(options.mem_map);
  EXPECT_TRUE(options.opt_map);
  EXPECT_FALSE(options.save_map || options.svm || options.ext_constants || options.labels);
  EXPECT_TRUE(options.input_names.empty() && options.output_names.empty());
  EXPECT_TRUE(options.save_layers.empty() && options.copy_layers.empty());
  EXPECT_EQ(options.normalization, "none");
  EXPECT_TRUE(exporter.user_ops().empty());
  // Construction neither optimizes the graph nor adds nodes to it; that work waits for run().
  EXPECT_EQ(driver.optimize_calls, 0);
  EXPECT_EQ(driver.qz_nx_graph.node_names(), std::vector<std::string>{"x"});
}

TEST(ExporterConstruction, FactoriesRunOnceEachInListOrder) {
  FakeDriver driver;
  std::vector<std::string> calls;
  std::vector<std::size_t> seen_before;
  // Makes a factory that records its label and the number of plug-in exporters already registered
  // when it is called. The second record shows that each result is added before the next factory
  // runs, so a later factory can see the earlier ones.
  auto factory = [&](const std::string& label) {
    // The label is captured by value because the parameter is a reference to a temporary string
    // that is gone by the time the exporter calls the factory.
    return [&, label](BryndalExporter& exporter) -> std::shared_ptr<const PluginExporter> {
      calls.push_back(label);
      seen_before.push_back(exporter.user_ops().size());
      EXPECT_EQ(exporter.options().normalization, "mean") << "options are set before factories run";
      return std::make_shared<const test::WriterPlugin>(std::map<std::string, LayerWriter>{});
    };
  };
  // A plug-in whose lookup throws counts as one without a factory.
  struct Broken : ExporterPlugin {
    std::function<ExporterFactorySignature> find_method(std::string_view) const override {
      throw std::runtime_error("broken plug-in");
    }
  };
  auto a = std::make_shared<const FactoryPlugin>(factory("A"));
  // A plug-in that offers an empty factory is passed over without an error.
  auto b = std::make_shared<const FactoryPlugin>(nullptr);
  auto c = std::make_shared<const FactoryPlugin>(factory("C"));
  ExporterOptions options;
  options.normalization = "mean";
  // Of the five entries, b and Broken give no exporter, which leaves A, C and A again. Entries are
  // not merged, so the plug-in listed twice runs its factory twice, and the sizes seen are 0, 1
  // and 2.
  options.user_ops = {a, b, std::make_shared<const Broken>(), c, a};
  BryndalExporter exporter(driver, "net", options);
  EXPECT_EQ(calls, (std::vector<std::string>{"A", "C", "A"}));
  EXPECT_EQ(seen_before, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(exporter.user_ops().size(), 3u);
  EXPECT_EQ(options.user_ops.size(), 5u) << "the caller's list is not changed";
}

// Unlike a lookup that throws, which is passed over, an error from the factory itself reaches the
// caller with its kind and message unchanged.
TEST(ExporterConstruction, AFailingFactoryEndsTheConstruction) {
  FakeDriver driver;
  ExporterOptions options;
  options.user_ops = {std::make_shared<const FactoryPlugin>(
      [](BryndalExporter&) -> std::shared_ptr<const PluginExporter> {
        throw Error(ErrorKind::value, "plug-in refused");
      })};
  test::expect_error([&] { BryndalExporter exporter(driver, "net", options); }, ErrorKind::value,
                     "plug-in refused");
}

// A layer of a given type named after the plug-in that wrote it.
LayerWriter tagged_writer(const std::string& tag) {
  // The tag is captured by value, since the writer is called long after tagged_writer has
  // returned.
  return [tag](BetterBuilder& builder, ModelDriver&, const LayersMap&, const std::string& name,
               NodeAttributes& node, const AltName&) {
    // The name and shape are built before generate_layer because FlatBuffers does not allow a
    // string or vector to be created while a table is open.
    const auto layer_name = builder.CreateString(tag + ":" + name);
    const auto shape = BryndalExporter::layer_shape(builder, name, node);
    return BryndalExporter::generate_layer(builder, node, vynx::Op::none, layer_name, shape);
  };
}

// Both plug-ins write cast, and the first in the list wins. Only the second writes external, and
// it is still preferred to the built-in writer. So each node goes through the whole plug-in list
// before the built-in table is tried.
TEST(WriterDispatch, PluginsComeFirstInListOrder) {
  FakeDriver driver;
  driver.add_input("x", {1, 2});
  driver.add_unary("c", "cast", "x", {1, 2});
  driver.orig_outputs = {"c"};
  auto options = test::no_map();
  options.user_ops = {
      test::plugin_with_writers({{"export_cast", tagged_writer("first")}}),
      test::plugin_with_writers({{"export_cast", tagged_writer("second")},
                                 {"export_external", tagged_writer("second")}}),
  };
  BryndalExporter exporter(driver, "net", options);
  testkit::VynFile file(exporter.run());
  ASSERT_TRUE(file.ok()) << file.problem();
  // A plug-in replaces the built-in input writer and adds one for cast.
  EXPECT_EQ(file.layer_names(), (std::vector<std::string>{"second:x", "first:c"}));
}

TEST(WriterDispatch, UnsupportedOperationsGetAWarningAndNoLayer) {
  // The eight operations without a writer, a name outside the vocabulary,
  // and one that differs from a writer's only in letter case.
  const std::vector<std::string> ops{"cast", "clip", "floor", "l2_normalization", "space_to_batch",
                                     "idn",  "max",  "min",   "my_custom_op",     "Constant"};
  FakeDriver driver;
  driver.add_input("x", {1});
  // Nothing reads these nodes and none is a model output. That matters: a needed cast or clip
  // would be refused, and any other needed node would fail as a missing layer, so the warnings
  // alone could not be seen.
  for (const auto& op : ops) driver.add_unary("n_" + op, op, "x", {1});
  driver.add_constant("k", Tensor::from_vector<float>({2}, {1}));
  driver.orig_outputs = {"x"};
  BryndalExporter exporter(driver, "net", test::no_map());
  test::StdoutCapture capture;
  testkit::VynFile file(exporter.run());
  const auto lines = test::lines_of(capture.take());
  std::vector<std::string> expected;
  for (const auto& op : ops) expected.push_back("WARNING: unsupported op " + op);
  // The whole output is compared, so there is one warning for each skipped node, in graph order,
  // and no other text.
  EXPECT_EQ(lines, expected);
  ASSERT_TRUE(file.ok()) << file.problem();
  // The constant takes the index right after the input: skipped nodes use none.
  EXPECT_EQ(file.layer_names(), (std::vector<std::string>{"x", "k"}));
}

// A floor node is skipped with a warning even when something reads it. The failure comes only when
// the writer of r looks up the index of c, and the error's subject is the skipped node, not the
// reader.
TEST(WriterDispatch, AConsumerOfASkippedNodeFailsNamingIt) {
  FakeDriver driver;
  driver.add_input("x", {1});
  driver.add_unary("c", "floor", "x", {1});
  driver.add_unary("r", "relu", "c", {1});
  driver.orig_outputs = {"r"};
  auto options = test::no_map();
  options.user_ops = test::relu_plugin();
  BryndalExporter exporter(driver, "net", options);
  test::StdoutCapture capture;
  const Error error = test::expect_error([&] { exporter.run(); }, ErrorKind::lookup,
                                         "node 'r' reads 'c' through 'x', which has no layer");
  EXPECT_EQ(error.subject(), "c");
}

// No node reads c, so no writer can notice the gap; it is found when the model's output names are
// turned into layer indices.
TEST(WriterDispatch, AModelOutputWithoutALayerFailsNamingIt) {
  FakeDriver driver;
  driver.add_input("x", {1});
  driver.add_unary("c", "floor", "x", {1});
  driver.orig_outputs = {"c"};
  BryndalExporter exporter(driver, "net", test::no_map());
  test::StdoutCapture capture;
  const Error error = test::expect_error([&] { exporter.run(); }, ErrorKind::lookup,
                                         "model output 'c' has no layer");
  EXPECT_EQ(error.subject(), "c");
}

// A cast or clip that a layer reads, or that is a model output, would leave
// the file without its producer: without a writer for it the export stops at
// its node, before anything is written. One that nothing reads is skipped
// with the warning like any other node without a writer.
TEST(WriterDispatch, ACastOrClipThatIsNeededAndHasNoWriterIsRefusedAtItsNode) {
  // One row for each way a node can be needed. Rows that give no bounds use -1 and 0.5, which only
  // the clip rows read; the NaN rows set both bounds so that exactly one of them is at fault.
  const struct {
    const char* label;
    const char* op;
    bool read_by_relu;  // else the node is the model output
    const char* message;
    float low = -1.0f;  // a clip's bounds
    float high = 0.5f;
  } cases[] = {
      {"cast read by a layer", "cast", true,
       "'net.onnx': Cast node 'c': a cast of values computed at run time from int8 to float32 "
       "cannot be written: cast has no layer"},
      {"cast as model output", "cast", false,
       "'net.onnx': Cast node 'c': a cast of values computed at run time from int8 to float32 "
       "cannot be written: cast has no layer"},
      {"clip read by a layer", "clip", true,
       "'net.onnx': Clip node 'c': a clip to [-1, 0.5] cannot be written: clip has no layer, and "
       "only Clip(0, 6) becomes relu6"},
      {"clip as model output", "clip", false,
       "'net.onnx': Clip node 'c': a clip to [-1, 0.5] cannot be written: clip has no layer, and "
       "only Clip(0, 6) becomes relu6"},
      // A bound that is no number: Clip(0, 6) would not help.
      {"clip to a NaN floor", "clip", true,
       "'net.onnx': Clip node 'c': a clip to [nan, 6] cannot be written: its lower bound is NaN, "
       "which is no value to clamp to",
       std::numeric_limits<float>::quiet_NaN(), 6.0f},
      {"clip to a NaN ceiling", "clip", false,
       "'net.onnx': Clip node 'c': a clip to [0, nan] cannot be written: its upper bound is NaN, "
       "which is no value to clamp to",
       0.0f, std::numeric_limits<float>::quiet_NaN()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeDriver driver;
    driver.source_label = "'net.onnx'";
    // The int8 type is what the cast messages report as the type being converted from.
    driver.add_input("x", {1, 2}, DType::int8);
    auto& node = driver.add_unary("c", c.op, "x", {1, 2});
    if (std::string(c.op) == "clip") {
      // A clip reads its value through input and its bounds through min and max, so the x
      // attribute set by add_unary is replaced before the bounds are added.
      node.erase("x");
      node.set("input", NodeRef{"x"});
      driver.add_constant("lo", Tensor::from_vector<float>({c.low}, {1}));
      driver.add_constant("hi", Tensor::from_vector<float>({c.high}, {1}));
      node.set("min", NodeRef{"lo"});
      node.set("max", NodeRef{"hi"});
      // Operand attributes and graph edges are separate records, so the bounds need an edge as
      // well as a name.
      driver.qz_nx_graph.add_edge("lo", "c");
      driver.qz_nx_graph.add_edge("hi", "c");
    }
    driver.orig_outputs = {"c"};
    if (c.read_by_relu) {
      driver.add_unary("r", "relu", "c", {1, 2});
      // The relu takes over as the only output, so c is needed solely because r reads it.
      // Otherwise c would be needed for two reasons and the row would not tell which one was
      // noticed.
      driver.orig_outputs = {"r"};
    }
    // Default options keep mem_map on, unlike most tests here. The run would therefore go on to
    // plan the activation memory, which makes the empty capture below proof of an early refusal.
    BryndalExporter exporter(driver, "net", ExporterOptions{});
    test::StdoutCapture capture;
    const Error error =
        test::expect_error([&] { exporter.run(); }, ErrorKind::unsupported, c.message);
    // The helper accepts a part of the message, as other tests rely on, so the full text is
    // compared separately.
    EXPECT_STREQ(error.what(), c.message);
    EXPECT_EQ(error.subject(), "c");
    // Refused before the activation memory is planned: nothing was printed.
    EXPECT_EQ(capture.take(), "");
    // A plug-in writer for the operation writes the node as any other.
    ExporterOptions with_plugin = test::no_map();
    with_plugin.user_ops = {
        test::plugin_with_writers({{std::string("export_") + c.op, tagged_writer("plug-in")}})};
    // The same driver is used again after the refused run, so this also shows that the refusal
    // left the graph fit for an export.
    BryndalExporter written(driver, "net", with_plugin);
    testkit::VynFile file(written.run());
    ASSERT_TRUE(file.ok()) << file.problem();
    const std::vector<std::string> names = file.layer_names();
    // The layer is searched for by name and not by position, because the clip rows add two
    // constants and some rows add a relu.
    EXPECT_NE(std::find(names.begin(), names.end(), "plug-in:c"), names.end());
  }
}

TEST(WriterDispatch, WriterErrorsNameTheNode) {
  FakeDriver driver;
  auto& x = driver.add_input("x", {1});
  // Overrides the input's type with float16, which has no counterpart among the file's datatypes.
  x.set("datatype", DType::float16);
  BryndalExporter exporter(driver, "net", test::no_map());
  const Error error = test::expect_error([&] { exporter.run(); }, ErrorKind::lookup,
                                         "element type float16");
  // The lower-level error speaks only of the element type: generate_layer gets the name as an
  // offset into the buffer, not as text. The node's name and the subject have to be added by the
  // code that calls the writer.
  EXPECT_NE(std::string(error.what()).find("node 'x'"), std::string::npos) << error.what();
  EXPECT_EQ(error.subject(), "x");
}

TEST(WriterDispatch, APluginWriterThatReturnsNoLayerIsAnError) {
  FakeDriver driver;
  driver.add_input("x", {1});
  auto options = test::no_map();
  // Offset 0 is the FlatBuffers null offset. Accepting it would put an entry without a table into
  // the layer list, so the exporter checks what the writer returned.
  options.user_ops = {test::plugin_with_writers(
      {{"export_external", [](BetterBuilder&, ModelDriver&, const LayersMap&, const std::string&,
                              NodeAttributes&, const AltName&) { return LayerOffset(0); }}})};
  BryndalExporter exporter(driver, "net", options);
  test::expect_error([&] { exporter.run(); }, ErrorKind::value,
                     "the writer of node 'x' (op external) returned no layer");
}

// The names are the graph's own texts: plug-ins and saved graphs use them.
TEST(OperationNames, AreSpeltAsBefore) {
  // The list is in alphabetical order and is compared element by element, so a new operation has
  // to be added at its sorted place both here and in ops::kAll.
  const std::vector<std::string_view> expected{
      "abs", "add", "add_n", "avg_pool", "batch_normalization", "cast", "clip", "concat",
      "constant", "conv", "copy", "cos", "cudnn_gru", "dense", "dequant", "div", "elu", "exp",
      "external", "floor", "idn", "l2_normalization", "leaky_relu", "linear", "log", "matmul",
      "max", "max_pool", "max_reduce", "mean_reduce", "min", "min_reduce", "mul", "neg", "pad",
      "pow", "prelu", "prod_reduce", "quant", "relu", "relu6", "reshape", "resize", "rsqrt",
      "sigmoid", "sin", "slice", "softmax", "space_to_batch", "sqr", "sqrt", "sub",
      "sum_reduce", "swish", "tanh", "transpose", "transpose_conv", "variable"};
  EXPECT_EQ(std::vector<std::string_view>(ops::kAll.begin(), ops::kAll.end()), expected);
  EXPECT_EQ(std::string(ops::kRelu6), "relu6");
  EXPECT_EQ(std::string_view(ops::kL2Normalization), "l2_normalization");
  EXPECT_TRUE(ops::is_operation("conv"));
  // Lookup is an exact comparison, with no folding of case and no trimming of spaces.
  EXPECT_FALSE(ops::is_operation("Conv"));
  EXPECT_FALSE(ops::is_operation("conv "));
}

TEST(OperationNames, EveryBuiltInWriterIsThatOfALayerType) {
  const auto& table = BryndalExporter::builtin_writers();
  std::vector<std::string> expected;
  // The expected names are the entries of kLayerTypes with the writer prefix in front, in table
  // order. Adding a layer type without a writer, or a writer without a layer type, makes the two
  // lists differ.
  for (const LayerTypeEntry& entry : kLayerTypes)
    expected.push_back(std::string(kWriterPrefix) + std::string(entry.op));
  EXPECT_EQ(table.names(), expected);
  // Every operation the file can hold has its writer, and only those do.
  for (std::string_view op : ops::kAll) {
    // Each operation must be in exactly one place: the writer table or kOperationsWithoutWriter.
    // An operation listed in both, or in neither, fails here with its name.
    const bool without_writer =
        std::find(kOperationsWithoutWriter.begin(), kOperationsWithoutWriter.end(), op) !=
        kOperationsWithoutWriter.end();
    EXPECT_EQ(table.contains(op), !without_writer) << op;
  }
  // A layer type need not have the operation's name, and two operations can share one: sqr is
  // written as a multiply, and both poolings have the same type. The operation therefore cannot
  // always be recovered from the type alone.
  EXPECT_EQ(layer_type(ops::kSqr), vynx::Op::multiply);
  EXPECT_EQ(layer_type(ops::kTranspose), vynx::Op::shuffle);
  EXPECT_EQ(layer_type(ops::kExternal), vynx::Op::input);
  EXPECT_EQ(layer_type(ops::kAvgPool), layer_type(ops::kMaxPool));
  EXPECT_EQ(kOperationsWithoutWriter.size(), 8u);
  EXPECT_FALSE(table.contains(ops::kIdn));
}

}  // namespace
}  // namespace bryndal
