// Whole exports: the order of the steps, the layers of a graph of inputs and
// constants, and the Model table around them.

#include "bryndal/rt.h"
#include "emitter_fixture.h"

namespace bryndal {
namespace {

using test::FakeDriver;

// As a TFLite import of a quantised model leaves the driver: an int8 input
// with its quantisation, float and int8 constants, and one operation.
class ExportRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& image = driver_.add_input("image", {1, 8, 8, 3}, DType::int8);
    QuantParams{Tensor::from_vector<float>({0.0078125f}, {1}),
                Tensor::from_vector<std::int64_t>({-128}, {1}), std::nullopt}
        .write(image);
    auto& weights = driver_.add_constant(
        "weights", Tensor::from_vector<std::int8_t>({1, -1, 2, -2, 3, -3}, {2, 3}));
    QuantParams{Tensor::from_vector<float>({0.5f, 0.25f}, {2}),
                Tensor::from_vector<std::int64_t>({0, 0}, {2}), 0}
        .write(weights);
    driver_.add_constant("bias", Tensor::from_vector<float>({0.5f, -0.5f}, {2}));
    driver_.add_unary("act", "relu", "image", {1, 8, 8, 3});
    driver_.orig_outputs = {"act", "bias"};
  }

  std::vector<std::uint8_t> run(ExporterOptions options = {}) {
    options = test::no_map(std::move(options));
    options.user_ops = test::relu_plugin();
    exporter_ = std::make_unique<BryndalExporter>(driver_, "tiny", std::move(options));
    test::StdoutCapture capture;
    auto bytes = exporter_->run();
    stdout_ = capture.take();
    return bytes;
  }

  FakeDriver driver_;
  std::unique_ptr<BryndalExporter> exporter_;
  std::string stdout_;
};

TEST_F(ExportRun, InputsAndConstantsBecomeLayersWithShapesTypesAndData) {
  const auto bytes = run();
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), "VYNx");
  testkit::VynFile file(bytes);
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(driver_.optimize_calls, 1);
  EXPECT_EQ(stdout_, "");

  EXPECT_EQ(file.layer_names(), (std::vector<std::string>{"image", "weights", "bias", "act"}));
  const auto& image = file.layer("image");
  EXPECT_EQ(image.type, vynx::Op::input);
  EXPECT_EQ(image.shape, (std::vector<std::int32_t>{1, 8, 8, 3}));
  EXPECT_EQ(image.datatype, vynx::Datatype::I8);
  EXPECT_EQ(image.scale, std::vector<float>{0.0078125f});
  EXPECT_EQ(image.zero, std::vector<std::int32_t>{-128});
  EXPECT_FALSE(image.axis.has_value());

  const auto& weights = file.layer("weights");
  EXPECT_EQ(weights.type, vynx::Op::constant);
  EXPECT_EQ(weights.datatype, vynx::Datatype::I8);
  EXPECT_EQ(weights.shape, (std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(weights.params.at(0)->data_i8, (std::vector<std::int8_t>{1, -1, 2, -2, 3, -3}));
  EXPECT_EQ(weights.scale, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(weights.axis, 0);

  const auto& bias = file.layer("bias");
  EXPECT_EQ(bias.datatype, vynx::Datatype::F32);
  EXPECT_EQ(bias.params.at(0)->data_f32, (std::vector<float>{0.5f, -0.5f}));

  EXPECT_EQ(file.layer("act").inputs, std::vector<std::uint32_t>{0});
  EXPECT_EQ(file.unpacked().inputs, std::vector<std::uint32_t>{0});
  EXPECT_EQ(file.unpacked().outputs, (std::vector<std::uint32_t>{3, 2}));
  // Memory mapping is off: neither block field, and no layer has a block.
  EXPECT_FALSE(file.unpacked().block_count.has_value());
  EXPECT_FALSE(file.unpacked().block_size.has_value());
  for (std::size_t i = 0; i < file.layer_count(); ++i) EXPECT_FALSE(file.layer(i).block.has_value());
}

TEST_F(ExportRun, ModelTableCarriesNameCreatorAndMetaInOrder) {
  testkit::VynFile file(run());
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.unpacked().name, "tiny");
  EXPECT_EQ(file.unpacked().creator, "BryndalRT " + rt::version() + " for Python");
  // Without renamed outputs there are no aliases.
  EXPECT_EQ(file.meta_names(), (std::vector<std::string>{"image_normalization", "outputs"}));
  EXPECT_EQ(file.meta("image_normalization"), "none");
  EXPECT_EQ(file.meta("outputs"), "act\nbias");
  EXPECT_EQ(file.model().labels(), nullptr);
}

TEST_F(ExportRun, LabelsNormalisationAndAliases) {
  for (const auto& labels : {std::vector<std::string>{}, std::vector<std::string>{"cat", "dog"}}) {
    ExporterOptions options;
    options.labels = labels;
    options.normalization = "0,1";
    options.input_names = {"pixels"};
    testkit::VynFile file(run(options));
    ASSERT_TRUE(file.ok()) << file.problem();
    ASSERT_NE(file.model().labels(), nullptr);
    EXPECT_EQ(file.unpacked().labels, labels);
    EXPECT_EQ(file.meta("image_normalization"), "0,1");
    // Only the input was renamed, yet every output gets an alias, in
    // reverse output order, holding its layer index least byte first.
    EXPECT_EQ(file.meta_names(), (std::vector<std::string>{"alias_bias", "alias_act",
                                                           "image_normalization", "outputs"}));
    EXPECT_EQ(file.unpacked().meta[0]->data, (std::vector<std::uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(file.unpacked().meta[1]->data, (std::vector<std::uint8_t>{3, 0, 0, 0}));
    EXPECT_EQ(file.model().meta()->Get(0)->meta(), nullptr);
    EXPECT_EQ(file.layer(0).name, "pixels");
  }
}

TEST_F(ExportRun, AliasBytesOfALargeIndex) {
  // The constants come first, which puts the layer of the output act at 300.
  ExternalConstants constants;
  for (int i = 0; i < 297; ++i)
    constants.emplace_back("k" + std::to_string(i), Tensor::scalar<float>(1));
  ExporterOptions options;
  options.ext_constants = constants;
  options.output_names = {"result", "offset"};
  testkit::VynFile file(run(options));
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer_index("result"), 300u);
  EXPECT_EQ(file.unpacked().meta[1]->name, "alias_act");
  EXPECT_EQ(file.unpacked().meta[1]->data, (std::vector<std::uint8_t>{0x2C, 0x01, 0, 0}));
  EXPECT_EQ(file.meta("outputs"), "result\noffset");
}

// A model without outputs used to be written with an empty outputs meta and
// an empty outputs vector: a file that computes nothing. It is refused.
TEST_F(ExportRun, NoOutputsAreRefused) {
  driver_.orig_outputs.clear();
  test::expect_error([&] { run(); }, ErrorKind::value,
                     "model 'tiny' has no outputs; no model file is made");
}

TEST_F(ExportRun, EveryRunOptimisesAndTheSecondFindsNothingToDo) {
  run();
  exporter_->run();
  EXPECT_EQ(driver_.optimize_calls, 2);
}

// Without options the export plans the activation memory: the Model table
// carries the count and the size, the input its block after the head.
TEST(ExportRunMapping, MemoryMappingIsOnByDefault) {
  FakeDriver driver;
  driver.add_input("x", {1, 16, 16, 4});
  driver.add_constant("k", Tensor::zeros(DType::float32, {1}));
  driver.orig_outputs = {"x"};
  BryndalExporter exporter(driver, "net");
  test::StdoutCapture capture;
  testkit::VynFile file(exporter.run());
  const auto lines = test::lines_of(capture.take());
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.unpacked().block_count, 4u);
  EXPECT_EQ(file.unpacked().block_size, 1024u);
  EXPECT_EQ(file.layer("x").block, 1u);
  EXPECT_FALSE(file.layer("k").block.has_value());
  EXPECT_EQ(lines, (std::vector<std::string>{"Used Greedy Planning", "Max Blocks: 4",
                                             "Min Blocks: 4", "Current Blocks: 4",
                                             "Memory Saved: 0.00", "Percent Above Min: 0.00"}));
}

TEST(ExportRunRefusal, ACycleIsReported) {
  FakeDriver driver;
  driver.add_input("x", {1});
  driver.add_unary("a", "relu", "b", {1});
  driver.add_unary("b", "relu", "a", {1});
  BryndalExporter exporter(driver, "net", test::no_map());
  test::expect_error([&] { exporter.run(); }, ErrorKind::value, "graph contains a cycle");
}

// A layer or model output with an extent of 0 makes no values: refused with
// the planner's line whether or not memory is planned, a constant output
// too; an empty constant that only a layer reads is left to that layer.
TEST(ExportRunRefusal, AnExtentOfZeroIsRefusedWithOrWithoutAPlan) {
  const struct {
    const char* label;
    bool constant_output;
    Ints shape;
    std::string message;
  } cases[] = {
      {"a layer", false, {1, 0, 3},
       "Found an empty extent for output shape in node bad: axis 1 of [1, 0, 3] is 0, so the node "
       "makes no values"},
      {"a constant output", true, {1, 0},
       "Found an empty extent for output shape in node bad: axis 1 of [1, 0] is 0, so the node "
       "makes no values"},
  };
  for (const bool mapped : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (mapped ? ", planned" : ", not planned"));
      FakeDriver driver;
      driver.add_input("x", {1, 4, 3});
      if (c.constant_output)
        driver.add_constant("bad", Tensor::zeros(DType::float32, c.shape));
      else
        driver.add_unary("bad", "relu", "x", c.shape);
      driver.orig_outputs = {"x", "bad"};
      BryndalExporter exporter(driver, "net", mapped ? ExporterOptions{} : test::no_map());
      test::StdoutCapture quiet;
      test::expect_error([&] { exporter.run(); }, ErrorKind::value, c.message);
    }
  }
  FakeDriver driver;
  driver.add_input("x", {1, 4});
  driver.add_constant("empty", Tensor::zeros(DType::float32, {0}));
  driver.orig_outputs = {"x"};
  BryndalExporter exporter(driver, "net", test::no_map());
  test::StdoutCapture quiet;
  EXPECT_TRUE(testkit::VynFile(exporter.run()).ok());
}

// A graph with nothing to write (no nodes, or only unsupported operations)
// is refused before a byte is made: the file would load and compute nothing.
TEST(ExportRunRefusal, NothingToWriteIsAnError) {
  const struct {
    const char* label;
    std::function<void(FakeDriver&)> build;
    std::string message;
  } cases[] = {
      {"no nodes", [](FakeDriver&) {}, "model 'net' has no nodes to write; no model file is made"},
      {"only unsupported operations",
       [](FakeDriver& d) {
         d.qz_nx_graph.add_node("odd", {{"op", std::string("no_such_op")}});
         d.orig_outputs = {"odd"};
       },
       "model 'net' has no layers to write; no model file is made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeDriver driver;
    c.build(driver);
    BryndalExporter exporter(driver, "net", test::no_map());
    test::StdoutCapture quiet;
    test::expect_error([&] { exporter.run(); }, ErrorKind::value, c.message);
  }
}

}  // namespace
}  // namespace bryndal
