// Copy insertion and the copy layer writer.

#include "emitter_fixture.h"
#include "error_capture.h"

namespace bryndal {
namespace {

// A graph input feeding a node whose output is copied back into the input:
// the recurrent-state pattern copy layers exist for.
class CopyLayers : public ::testing::Test {
 protected:
  // The shapes are picked for the pair checks: y and state are both [1, 4], so y into state is a
  // legal copy. The node wide is [1, 4, 1], which holds the same four elements, so only a
  // comparison of the full shapes can refuse it.
  void SetUp() override {
    driver_.add_input("x", {1, 4});
    // An int8 target shows whether the zeros that replace it are made in the target's own type; a
    // float32 tensor would take 16 bytes where this one needs 4.
    driver_.add_input("state", {1, 4}, DType::int8);
    driver_.add_constant("w", Tensor::from_vector<float>({1, 2, 3, 4}, {1, 4}));
    driver_.add_unary("y", "relu", "x", {1, 4});
    driver_.add_unary("wide", "relu", "x", {1, 4, 1});
    driver_.orig_outputs = {"y"};
  }

  // Runs the insertion step alone, without an export, and returns what it printed. The given pairs
  // replace any copy_layers in options, while other options such as save_layers are kept. The
  // exporter stays in the fixture so that a test can read its options after the insertion has
  // changed them.
  std::string add_copy(std::vector<std::pair<std::string, std::string>> pairs,
                       ExporterOptions options = {}) {
    options.copy_layers = std::move(pairs);
    exporter_ = std::make_unique<BryndalExporter>(driver_, "model", test::no_map(options));
    test::StdoutCapture capture;
    exporter_->add_copy();
    return capture.take();
  }

  // Declared before exporter_ because the exporter refers to this driver and does not copy it.
  // Members are destroyed in reverse order, so the driver outlives the exporter.
  test::FakeDriver driver_;
  std::unique_ptr<BryndalExporter> exporter_;
};

// A pair that cannot be copied ends the conversion in one line, before any
// change: the caller asked for a copy the file would not have.
TEST_F(CopyLayers, RefusedPairsEndTheConversionAndChangeNothing) {
  struct Case {
    std::pair<std::string, std::string> pair;
    const char* line;
  };
  // Each row isolates one check. In the first both names are unknown and the message names ghost,
  // so the source is looked up before the target. In the third x and y have equal shapes, so only
  // the target's operation can be the reason. In the fourth the target is a graph input, so only
  // the shapes can be.
  const std::vector<Case> cases = {
      {{"ghost", "phantom"},
       "Unable to add copy for ghost, it does not exist in the graph (the copy of 'ghost' into "
       "'phantom'): each of the pair must name a layer of the converted model"},
      {{"y", "phantom"},
       "Unable to add copy for phantom, it does not exist in the graph (the copy of 'y' into "
       "'phantom'): each of the pair must name a layer of the converted model"},
      {{"x", "y"},
       "Unable to add copy for y, target is not a constant or external (the copy of 'x' into "
       "'y'): the target must be a graph input or a constant, which the copy makes a variable"},
      {{"wide", "state"},
       "Unable to add copy for wide, shape mistmatch (the copy of 'wide' into 'state'): the "
       "source is [1, 4, 1] and the target [1, 4], and a copy needs a target of the source's "
       "shape"},
  };
  // The same driver serves every row, so a change left behind by one refusal would also disturb
  // the rows after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto names_before = driver_.qz_nx_graph.node_names();
    ExporterOptions options;
    options.copy_layers = {c.pair};
    // Built outside the lambda below, so the expected error has to come from add_copy and not from
    // the constructor.
    exporter_ = std::make_unique<BryndalExporter>(driver_, "model", test::no_map(options));
    test::StdoutCapture capture;
    EXPECT_EQ(testkit::error_of([&] { exporter_->add_copy(); }).message(), c.line);
    EXPECT_EQ(capture.take(), "");
    EXPECT_EQ(driver_.qz_nx_graph.node_names(), names_before);
    // An accepted copy would turn state into a variable, give it a tensor and add it to
    // save_layers. These checks show that none of the three was done before the refusal.
    EXPECT_EQ(driver_.qz_nx_graph.node("state").op(), "external");
    EXPECT_FALSE(driver_.tensor_dict.count("state"));
    EXPECT_TRUE(exporter_->options().save_layers.empty());
  }
}

TEST_F(CopyLayers, AcceptedPairMakesTheTargetAZeroVariableOfItsOwnType) {
  // A target the caller already keeps live is not listed twice.
  ExporterOptions options;
  options.save_layers = {"state"};
  const auto out = add_copy({{"y", "state"}}, options);
  EXPECT_EQ(out, "");
  const auto& target = driver_.qz_nx_graph.node("state");
  EXPECT_EQ(target.op(), "variable");
  EXPECT_EQ(target.datatype(), DType::int8);
  // As an external node state had no tensor; the insertion stores one under the same name, because
  // a variable needs an initial value.
  const Tensor& zeros = driver_.tensor_dict.at("state");
  EXPECT_EQ(zeros.dtype(), DType::int8) << "int8 state must not hold float32 bytes";
  EXPECT_TRUE(zeros.equal(Tensor::zeros(DType::int8, {1, 4})));
  EXPECT_EQ(exporter_->options().save_layers, std::vector<std::string>{"state"});
  // The target remains a model input although its node is now a variable, so the number and order
  // of inputs do not shift.
  EXPECT_EQ(driver_.orig_inputs, (std::vector<std::string>{"x", "state"}));

  const auto& copy = driver_.qz_nx_graph.node("bd_y_copy");
  EXPECT_EQ(copy.keys(), (std::vector<std::string>{"op", "input", "target", "output_shape"}));
  EXPECT_EQ(copy.op(), "copy");
  EXPECT_EQ(copy.ref("input"), "y");
  EXPECT_EQ(copy.ref("target"), "state");
  EXPECT_EQ(copy.output_shape(), (Ints{1, 4}));
  // Only the source is joined to the copy by an edge. The target is known through its attribute
  // alone, so code that walks the edges does not see it as something the copy reads.
  EXPECT_EQ(driver_.qz_nx_graph.in_edges("bd_y_copy"), (std::vector<Edge>{{"y", "bd_y_copy"}}));
  EXPECT_FALSE(driver_.qz_nx_graph.has_edge("state", "bd_y_copy"));
}

// The name bd_y_copy is taken, so the copies count upwards: y into state becomes bd_y_copy_1 and y
// into w becomes bd_y_copy_2. The repeated pair would have become bd_y_copy_3, which is why that
// name must be absent.
TEST_F(CopyLayers, EveryAcceptedCopyKeepsANodeOfItsOwn) {
  // A model node already bears the name the first copy would take.
  driver_.qz_nx_graph.add_node("bd_y_copy", {{"op", std::string("relu")}, {"x", NodeRef{"y"}},
                                             {"output_shape", Ints{1, 4}}});
  // A pair given twice is copied once.
  const auto out = add_copy({{"y", "state"}, {"y", "w"}, {"y", "state"}});
  EXPECT_EQ(out, "");
  EXPECT_FALSE(driver_.qz_nx_graph.has_node("bd_y_copy_3"));
  EXPECT_EQ(driver_.qz_nx_graph.node("bd_y_copy").op(), "relu") << "a model node was overwritten";
  EXPECT_EQ(driver_.qz_nx_graph.node("bd_y_copy_1").ref("target"), "state");
  EXPECT_EQ(driver_.qz_nx_graph.node("bd_y_copy_2").ref("target"), "w");
  EXPECT_TRUE(driver_.tensor_dict.at("w").equal(Tensor::zeros(DType::float32, {1, 4})))
      << "a constant target loses its values";
  // Targets are appended in the order of the pairs, and the repeated pair adds state only once.
  EXPECT_EQ(exporter_->options().save_layers, (std::vector<std::string>{"state", "w"}));
}

// Here run() does the insertion itself. The pair x into x is accepted as well: the target is a
// graph input and a shape equals itself, so x becomes a variable that is both operands of its
// copy.
TEST_F(CopyLayers, ExportWritesTargetFirstAndTheTargetAsAVariable) {
  auto options = test::no_map();
  options.copy_layers = {{"y", "state"}, {"x", "x"}};
  options.user_ops = test::relu_plugin();
  BryndalExporter exporter(driver_, "model", options);
  testkit::VynFile file(exporter.run());
  ASSERT_TRUE(file.ok()) << file.problem();
  const auto state = file.layer_index("state");
  const auto x = file.layer_index("x");
  const auto y = file.layer_index("y");
  ASSERT_TRUE(state && x && y);
  EXPECT_EQ(file.layer(*state).type, vynx::Op::variable);
  EXPECT_EQ(file.layer(*x).type, vynx::Op::variable);
  EXPECT_EQ(file.layer(*state).params.at(0)->data_i8, (std::vector<std::int8_t>{0, 0, 0, 0}));
  const auto& copy = file.layer("bd_y_copy");
  EXPECT_EQ(copy.type, vynx::Op::copy);
  // The layer lists the target before the source, the reverse of the node's attributes, where
  // input comes before target. Swapping them would exchange what is read and what is overwritten.
  EXPECT_EQ(copy.inputs, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(*state),
                                                     static_cast<std::uint32_t>(*y)}));
  EXPECT_EQ(copy.shape, (std::vector<std::int32_t>{1, 4}));
  EXPECT_TRUE(copy.params.empty());
  // The inserted node carries neither a datatype nor a block attribute, so both optional fields
  // stay absent.
  EXPECT_FALSE(copy.datatype.has_value());
  EXPECT_FALSE(copy.block.has_value());
  const auto& self = file.layer("bd_x_copy");
  EXPECT_EQ(self.inputs, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(*x),
                                                     static_cast<std::uint32_t>(*x)}));
  // Model inputs stay the driver's list, now naming a variable layer.
  EXPECT_EQ(file.unpacked().inputs, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(*x),
                                                                static_cast<std::uint32_t>(*state)}));

  // A second run finds the copies made and writes them again.
  test::StdoutCapture capture;
  testkit::VynFile again(exporter.run());
  EXPECT_EQ(test::lines_of(capture.take()), test::lines_of(""));
  ASSERT_TRUE(again.ok());
  // Equal names mean that the second run added no bd_y_copy_1 or bd_x_copy_1, even though its
  // targets are already variables and no longer inputs.
  EXPECT_EQ(again.layer_names(), file.layer_names());
}

TEST_F(CopyLayers, CopyWriterNamesBothOperandsOrFails) {
  BryndalExporter exporter(driver_, "model", test::no_map());
  // The node is built by hand, so the writer is tested without the insertion. Block 0 is given
  // because it must be written like any other block and not be taken for a missing one.
  NodeAttributes node{{"op", std::string("copy")}, {"input", NodeRef{"y"}},
                      {"target", NodeRef{"state"}}, {"output_shape", Ints{1, 4}},
                      {"block", std::int64_t{0}}};
  BetterBuilder builder;
  // The indices differ and state has the lower one, so the expected {1, 3} can be told from a list
  // with the source first.
  const LayersMap layers{{"state", 1}, {"y", 3}};
  const auto offset = exporter.export_copy(builder, driver_, layers, "c", node, std::string("alias"));
  auto file = test::read_layers(builder, {offset});
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer(0).name, "alias");
  EXPECT_EQ(file.layer(0).inputs, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(file.layer(0).block, 0u);

  BetterBuilder again;
  // Only the target lacks a layer here. The error names both the missing node and the attribute
  // that refers to it.
  test::expect_error([&] { exporter.export_copy(again, driver_, {{"y", 3}}, "c", node); },
                     ErrorKind::lookup, "node 'c' reads 'state' through 'target', which has no layer");
}

}  // namespace
}  // namespace bryndal
