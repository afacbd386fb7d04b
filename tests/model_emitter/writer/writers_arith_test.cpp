// The element-wise, quantise and activation writers on hand-built graphs,
// for the nodes no TFLite handler makes (pow, sqr, add_n, log, rsqrt) and for
// the cases of each writer's contract: operand keys, list inputs, parameter
// forms and missing keys.

#include "arith_fixtures.h"

namespace bryndal {
namespace {

using test::FakeDriver;
using Names = std::vector<std::string>;

// Pairs the model read back with the text printed during the export, so a test can also assert
// that no warning came out.
struct Written {
  testkit::VynFile file;
  std::string printed;
};

// These tests read layers, not outputs; a model file needs one, so input `a`
// is the output when a test names none.
Written export_driver(FakeDriver& driver, ExporterOptions options = {}) {
  // This changes the caller's driver, not a copy, so the default output stays set there after the
  // call.
  if (driver.orig_outputs.empty()) driver.orig_outputs = {"a"};
  BryndalExporter exporter(driver, "net", test::no_map(std::move(options)));
  // Capturing starts before run() so that whatever the export prints ends up in the result and not
  // in the test log.
  test::StdoutCapture capture;
  auto bytes = exporter.run();
  return {testkit::VynFile(std::move(bytes)), capture.take()};
}

// Inputs a and b ([1, 4]) and a constant k; `op` reads them under `operands`.
NodeAttributes& add_operation(FakeDriver& driver, const std::string& name, const std::string& op,
                              const std::vector<std::pair<std::string, Value>>& operands) {
  NodeAttributes record{{"op", op}};
  for (const auto& [key, value] : operands) record.set(key, value);
  record.set("datatype", DType::float32);
  record.set("output_shape", Ints{1, 4});
  // The node is added before its edges, because an edge refers to both of its ends by name.
  auto& node = driver.qz_nx_graph.add_node(name, record);
  // Only references make edges. A plain value, such as the integer under "hard", stays a mere
  // attribute. A list adds one edge per entry, so {k, a, k, b} calls add_edge twice for k.
  for (const auto& [key, value] : operands) {
    if (const auto* ref = std::get_if<NodeRef>(&value)) driver.qz_nx_graph.add_edge(ref->name, name);
    if (const auto* refs = std::get_if<NodeRefs>(&value))
      for (const auto& each : *refs) driver.qz_nx_graph.add_edge(each.name, name);
  }
  // The reference is to the node held by the graph, so a caller can still change attributes before
  // exporting, as the quantisation test does with the datatype.
  return node;
}

// GoogleTest builds a new fixture for each test, so nodes added to driver_ never reach another
// test. The table-driven tests that add a node "n" per case make a local driver inside the loop
// instead, since one shared graph would receive that name again and again.
class ArithWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_.add_input("a", {1, 4});
    driver_.add_input("b", {1, 4});
    driver_.add_constant("k", Tensor::from_vector<float>({1, 2, 3, 4}, {1, 4}));
  }

  FakeDriver driver_;
};

TEST_F(ArithWriters, EachOperationIsItsLayerTypeWithItsOperands) {
  struct Case {
    const char* op;
    std::vector<std::pair<std::string, Value>> operands;
    vynx::Op type;
    Names inputs;
  };
  // The expected inputs show what each writer reads. The sub case swaps a and b, so the order must
  // come from the keys x and y and not from when the nodes were made. For prelu and quant an extra
  // y is present and must be ignored. The sqr case becomes a multiply that reads b twice. For
  // add_n, duplicates and order are kept, and an empty list still gives a layer, with no inputs.
  const Case cases[] = {
      {"add", {{"x", NodeRef{"a"}}, {"y", NodeRef{"b"}}}, vynx::Op::add, {"a", "b"}},
      {"sub", {{"x", NodeRef{"b"}}, {"y", NodeRef{"a"}}}, vynx::Op::subtract, {"b", "a"}},
      {"mul", {{"x", NodeRef{"a"}}, {"y", NodeRef{"k"}}}, vynx::Op::multiply, {"a", "k"}},
      {"div", {{"x", NodeRef{"k"}}, {"y", NodeRef{"a"}}}, vynx::Op::divide, {"k", "a"}},
      {"pow", {{"x", NodeRef{"a"}}, {"y", NodeRef{"k"}}}, vynx::Op::pow, {"a", "k"}},
      {"prelu", {{"x", NodeRef{"a"}}, {"scales", NodeRef{"k"}}, {"y", NodeRef{"b"}}},
       vynx::Op::prelu, {"a", "k"}},
      {"sqr", {{"x", NodeRef{"b"}}}, vynx::Op::multiply, {"b", "b"}},
      {"quant", {{"x", NodeRef{"a"}}, {"y", NodeRef{"b"}}}, vynx::Op::quant, {"a"}},
      {"dequant", {{"x", NodeRef{"b"}}}, vynx::Op::dequant, {"b"}},
      {"add_n", {{"values", NodeRefs{{"k"}, {"a"}, {"k"}, {"b"}}}}, vynx::Op::add_n,
       {"k", "a", "k", "b"}},
      {"add_n", {{"values", NodeRefs{}}}, vynx::Op::add_n, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    FakeDriver driver;
    driver.add_input("a", {1, 4});
    driver.add_input("b", {1, 4});
    driver.add_constant("k", Tensor::from_vector<float>({1, 2, 3, 4}, {1, 4}));
    add_operation(driver, "n", c.op, c.operands);
    const Written written = export_driver(driver);
    ASSERT_TRUE(written.file.ok()) << written.file.problem();
    const auto& layer = written.file.layer("n");
    EXPECT_EQ(layer.type, c.type);
    // The names are turned into layer indices of this same file, so the expectation holds wherever
    // the producers were placed.
    EXPECT_EQ(layer.inputs, arith_test::indices_of(written.file, c.inputs));
    EXPECT_EQ(layer.shape, (std::vector<std::int32_t>{1, 4}));
    EXPECT_TRUE(layer.params.empty());
    EXPECT_EQ(layer.datatype, vynx::Datatype::F32);
    EXPECT_EQ(written.printed, "");
  }
}

// Every one-input function has a type of its own, so a reader can tell a
// cosine from a negation.
TEST_F(ArithWriters, OneInputFunctionsAreDistinctLayerTypes) {
  const std::pair<const char*, vynx::Op> cases[] = {
      {"abs", vynx::Op::abs},         {"cos", vynx::Op::cos},   {"elu", vynx::Op::elu},
      {"exp", vynx::Op::exp},         {"log", vynx::Op::log},   {"neg", vynx::Op::neg},
      {"relu", vynx::Op::relu},       {"relu6", vynx::Op::relu6}, {"sigmoid", vynx::Op::sigmoid},
      {"sin", vynx::Op::sin},         {"sqrt", vynx::Op::sqrt}, {"tanh", vynx::Op::tanh},
  };
  // The op name doubles as the node name, which lets the loop below find each layer by its op. The
  // nodes share one graph and all read a, so the type is what tells their layers apart.
  for (const auto& [op, type] : cases) driver_.add_unary(op, op, "a", {1, 4});
  const Written written = export_driver(driver_);
  ASSERT_TRUE(written.file.ok()) << written.file.problem();
  for (const auto& [op, type] : cases) {
    SCOPED_TRACE(op);
    EXPECT_EQ(written.file.layer(op).type, type);
    EXPECT_EQ(written.file.layer(op).inputs, arith_test::indices_of(written.file, {"a"}));
  }
  EXPECT_EQ(written.printed, "");
}

// Four scales along axis 1 agree with the output shape [1, 4], which validation requires during
// run(). Moving them to axis 0, whose extent is 1, would stop the export before a layer is
// written.
TEST_F(ArithWriters, TheLayerCarriesTheNodesQuantisationAndAlternativeName) {
  auto& node = add_operation(driver_, "sum", "add", {{"x", NodeRef{"a"}}, {"y", NodeRef{"b"}}});
  node.set("datatype", DType::int8);
  QuantParams{Tensor::from_vector<float>({0.5f, 0.25f, 0.125f, 1.0f}, {4}),
              Tensor::from_vector<std::int64_t>({-1, 2, 0, 3}, {4}), 1}
      .write(node);
  // The new name belongs to an output, so sum must be listed as one here. That also keeps
  // export_driver from making a the output.
  driver_.orig_outputs = {"sum"};
  ExporterOptions options;
  options.output_names = {"result"};
  const Written written = export_driver(driver_, options);
  ASSERT_TRUE(written.file.ok()) << written.file.problem();
  // The new name replaces the old one: the layer cannot be found under sum any more.
  EXPECT_FALSE(written.file.layer_index("sum").has_value());
  const auto& layer = written.file.layer("result");
  EXPECT_EQ(layer.datatype, vynx::Datatype::I8);
  EXPECT_EQ(layer.scale, (std::vector<float>{0.5f, 0.25f, 0.125f, 1.0f}));
  EXPECT_EQ(layer.zero, (std::vector<std::int32_t>{-1, 2, 0, 3}));
  EXPECT_EQ(layer.axis, 1);
}

// The form of a parameter follows the type of its attribute. A floating-point number becomes one
// float32 element, an integer one int16 element, and a list of integers is carried by the tensor's
// shape without data.
TEST_F(ArithWriters, ParametersAreWrittenInTheirForms) {
  auto& leaky = driver_.add_unary("leaky", "leaky_relu", "a", {1, 4});
  leaky.set("alpha", 0.2);
  auto& leaky_int = driver_.add_unary("leaky_int", "leaky_relu", "a", {1, 4});
  leaky_int.set("alpha", std::int64_t{0});
  // No epsilon is set, and the expected layer still has that parameter with the value 0.0, unlike
  // alpha for leaky_relu, whose absence is an error.
  driver_.add_unary("rsqrt", "rsqrt", "a", {1, 4});
  // As a pass stores it: a one-element constant of the graph's type.
  auto& rsqrt_eps = driver_.add_unary("rsqrt_eps", "rsqrt", "a", {1, 4});
  rsqrt_eps.set("epsilon", Tensor::from_vector<float>({0.001f}, {1}));
  auto& softmax = driver_.add_unary("softmax", "softmax", "a", {1, 4});
  // The axis stays -1 in the file; it is not turned into 1 for this two-dimensional shape.
  softmax.set("axes", Ints{-1});
  // A beta of 1.0 is accepted because it is what the runtime computes with anyway; 2.0 is refused
  // in the last test of this group.
  softmax.set("beta", 1.0);
  auto& no_axes = driver_.add_unary("softmax_all", "softmax", "a", {1, 4});
  no_axes.set("axes", Ints{});
  auto& swish = driver_.add_unary("swish", "swish", "a", {1, 4});
  // Here hard is set before beta, yet beta is expected at index 0 and hard at index 1, so the
  // order in which a test sets the keys does not decide the order in the file.
  swish.set("hard", std::int64_t{1});
  swish.set("beta", std::int64_t{1});

  const Written written = export_driver(driver_);
  ASSERT_TRUE(written.file.ok()) << written.file.problem();
  const auto& file = written.file;
  // Using at() makes a missing parameter throw instead of reading past the end. The tensor is
  // returned as a copy.
  const auto param = [&](const char* layer, std::size_t index) {
    return *file.layer(layer).params.at(index);
  };
  EXPECT_EQ(file.layer("leaky").type, vynx::Op::leaky_relu);
  EXPECT_EQ(param("leaky", 0).name, "alpha");
  EXPECT_EQ(param("leaky", 0).shape, std::vector<std::int32_t>{1});
  // The attribute is the double 0.2, which float32 cannot hold exactly, so the expected value has
  // to be the float 0.2f as well.
  EXPECT_EQ(param("leaky", 0).data_f32, std::vector<float>{0.2f});
  EXPECT_EQ(param("leaky_int", 0).data_i16, std::vector<std::int16_t>{0});
  EXPECT_EQ(file.layer("rsqrt").type, vynx::Op::rsqrt);
  EXPECT_EQ(param("rsqrt", 0).name, "epsilon");
  EXPECT_EQ(param("rsqrt", 0).data_f32, std::vector<float>{0.0f});
  EXPECT_EQ(param("rsqrt_eps", 0).data_f32, std::vector<float>{0.001f});
  EXPECT_EQ(param("softmax", 0).name, "axes");
  EXPECT_EQ(param("softmax", 0).shape, std::vector<std::int32_t>{-1});
  EXPECT_TRUE(param("softmax", 0).data_f32.empty() && param("softmax", 0).data_i16.empty());
  EXPECT_TRUE(param("softmax_all", 0).shape.empty());
  EXPECT_EQ(file.layer("swish").params.size(), 2u);
  EXPECT_EQ(param("swish", 0).name, "beta");
  EXPECT_EQ(param("swish", 1).name, "hard");
  EXPECT_EQ(param("swish", 0).data_i16, std::vector<std::int16_t>{1});
  EXPECT_EQ(param("swish", 1).data_i16, std::vector<std::int16_t>{1});
  for (const char* name : {"leaky", "rsqrt", "softmax", "swish"})
    EXPECT_EQ(file.layer(name).inputs, arith_test::indices_of(file, {"a"})) << name;
  EXPECT_EQ(written.printed, "");
}

TEST_F(ArithWriters, AMissingKeyNamesTheNodeAndTheKey) {
  struct Case {
    const char* op;
    std::vector<std::pair<std::string, Value>> operands;
    std::string message;
  };
  // The prelu case has a y but no scales, so y must not stand in for it. In the swish case hard is
  // present and beta alone is missing. An operand and a parameter get different wording but the
  // same error kind.
  const Case cases[] = {
      {"div", {{"x", NodeRef{"a"}}}, "node 'n' has no operand 'y'"},
      {"prelu", {{"x", NodeRef{"a"}}, {"y", NodeRef{"b"}}}, "node 'n' has no operand 'scales'"},
      {"leaky_relu", {{"x", NodeRef{"a"}}}, "node 'n' has no parameter 'alpha'"},
      {"softmax", {{"x", NodeRef{"a"}}}, "node 'n' has no parameter 'axes'"},
      {"swish", {{"x", NodeRef{"a"}}, {"hard", std::int64_t{1}}},
       "node 'n' has no parameter 'beta'"},
      {"add_n", {{"values", NodeRefs{{"a"}, {"ghost"}}}}, "node 'n' reads 'ghost' through 'values'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    FakeDriver driver;
    driver.add_input("a", {1, 4});
    driver.add_input("b", {1, 4});
    // The node ghost exists in the graph and has a shape, so the failure is not about an unknown
    // name: it concerns what n reads through 'values', after the valid entry a.
    driver.qz_nx_graph.add_node("ghost", {{"op", std::string("ghost_op")},
                                          {"output_shape", Ints{1, 4}}});
    add_operation(driver, "n", c.op, c.operands);
    BryndalExporter exporter(driver, "net", test::no_map());
    test::StdoutCapture capture;
    test::expect_error([&] { exporter.run(); }, ErrorKind::lookup, c.message);
  }
}

// The runtime would compute with beta 1: no file is written.
TEST_F(ArithWriters, ASoftmaxBetaTheLayerCannotCarryIsRefused) {
  auto& softmax = driver_.add_unary("soft", "softmax", "a", {1, 4});
  // The axes are given so that the error for a missing 'axes' cannot hide the one about beta.
  softmax.set("axes", Ints{1});
  softmax.set("beta", 2.0);
  BryndalExporter exporter(driver_, "net", test::no_map());
  test::StdoutCapture capture;
  // The double 2.0 appears as "2" in the message.
  test::expect_error([&] { exporter.run(); }, ErrorKind::value,
                     "softmax node soft has beta 2, which the softmax layer cannot carry");
}

}  // namespace
}  // namespace bryndal
