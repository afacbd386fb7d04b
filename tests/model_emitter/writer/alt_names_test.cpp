// Alternative names for the model's inputs and outputs.

#include "emitter_fixture.h"

namespace bryndal {
namespace {

class AltNames : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_.add_input("a", {1});
    driver_.add_input("b", {1});
    driver_.add_constant("k", Tensor::scalar<float>(1));
    driver_.orig_outputs = {"b", "k"};
  }

  testkit::VynFile run(std::vector<std::string> inputs, std::vector<std::string> outputs) {
    auto options = test::no_map();
    options.input_names = std::move(inputs);
    options.output_names = std::move(outputs);
    exporter_ = std::make_unique<BryndalExporter>(driver_, "net", options);
    test::StdoutCapture capture;
    testkit::VynFile file(exporter_->run());
    lines_ = test::lines_of(capture.take());
    EXPECT_TRUE(file.ok()) << file.problem();
    return file;
  }

  test::FakeDriver driver_;
  std::unique_ptr<BryndalExporter> exporter_;
  std::vector<std::string> lines_;
};

TEST_F(AltNames, RefusedListsFallBackToTheModelsNames) {
  struct Case {
    const char* label;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<std::string> lines;
    std::vector<std::string> layer_names;
  };
  const std::vector<Case> cases = {
      {"neither given", {}, {}, {}, {"a", "b", "k"}},
      {"inputs accepted", {"x", "y"}, {}, {}, {"x", "y", "k"}},
      {"wrong count, then the clash walk still runs",
       {"x", "k", "a"},
       {},
       {"Number of alternative input names does not match number of input nodes in model. Using default.",
        "Alternative input name k already exists in the model. Using default."},
       {"a", "b", "k"}},
      {"only the first clash is reported",
       {"b", "a"},
       {},
       {"Alternative input name b already exists in the model. Using default."},
       {"a", "b", "k"}},
      {"too many output names",
       {},
       {"o1", "o2", "o3"},
       {"Number of alternative output names does not match number of output nodes in model. Using default."},
       {"a", "b", "k"}},
      // b is an input and an output: it bears its output name, and the
      // constant output bears its alternative name too.
      {"a node that is input and output", {"x", "y"}, {"out", "konst"}, {}, {"x", "out", "konst"}},
      // Two layers would bear one name: refused like a clash with a node.
      {"one name for two inputs",
       {"same", "same"},
       {},
       {"Alternative input name same is given for two different nodes. Using default."},
       {"a", "b", "k"}},
      {"an output name that an input already bears",
       {"x", "y"},
       {"z", "x"},
       {"Alternative output name x is already the name of another layer. Using default."},
       {"x", "y", "k"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto file = run(c.inputs, c.outputs);
    EXPECT_EQ(lines_, c.lines);
    EXPECT_EQ(file.layer_names(), c.layer_names);
  }
}

TEST_F(AltNames, EffectiveListsStayOnTheExporter) {
  auto file = run({"x", "y"}, {"o1", "o2", "o3"});
  EXPECT_EQ(exporter_->input_names(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(exporter_->output_names(), (std::vector<std::string>{"b", "k"}));
  EXPECT_EQ(file.meta("outputs"), "b\nk");
  // The input list was accepted, so aliases name every output by its node.
  EXPECT_EQ(file.meta_names(),
            (std::vector<std::string>{"alias_k", "alias_b", "image_normalization", "outputs"}));
  EXPECT_EQ(file.unpacked().inputs, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(file.unpacked().outputs, (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(AltNames, ASecondRunJudgesTheRequestAgain) {
  run({}, {"o1", "o2", "o3"});
  EXPECT_EQ(lines_.size(), 1u);
  // The fallback of the first run is not taken for a request of its own,
  // which would clash with every node name.
  test::StdoutCapture capture;
  testkit::VynFile file(exporter_->run());
  EXPECT_EQ(test::lines_of(capture.take()),
            std::vector<std::string>{"Number of alternative output names does not match number of "
                                     "output nodes in model. Using default."});
  EXPECT_EQ(exporter_->options().output_names, (std::vector<std::string>{"o1", "o2", "o3"}));
  EXPECT_EQ(file.meta_names(), (std::vector<std::string>{"image_normalization", "outputs"}));
}

}  // namespace
}  // namespace bryndal
