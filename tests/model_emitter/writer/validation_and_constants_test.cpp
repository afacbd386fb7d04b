// Scale validation and caller-supplied constants.

#include <cmath>
#include <limits>

#include "emitter_fixture.h"

namespace bryndal {
namespace {

// NaN compares false with any number, so a test for values below zero would let it pass. The cases
// built on it therefore depend on a separate check for finite values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Used negated below: minus infinity is both negative and not finite, so the message it gets tells
// which check comes first.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ValidateModel, RefusesScalesThatAreNotFiniteOrNegative) {
  struct Case {
    const char* label;
    // The scale can be a tensor, a plain number or text, since a node attribute holds any of
    // these. Each form has its own cases below.
    Value scale;
    const char* message;  // nullptr: passes
  };
  // In {-1, NaN} the negative element comes first, yet the NaN/Inf message is expected, so the
  // finite check must cover the whole tensor before any sign is looked at. A scale of -0.0f passes
  // because -0.0 < 0 is false, and an empty tensor passes because it has no element that could
  // fail.
  const std::vector<Case> cases = {
      {"per-tensor scale", Tensor::from_vector<float>({0.5f}, {1}), nullptr},
      {"empty scale", Tensor::zeros(DType::float32, {0}), nullptr},
      {"single number", 0.25, nullptr},
      {"NaN among valid values", Tensor::from_vector<double>({0.5, kNaN, 0.1}, {3}),
       "Model contains NaN/Inf scale values"},
      {"negative infinity is not finite first", Tensor::from_vector<double>({-kInf}, {1}),
       "Model contains NaN/Inf scale values"},
      {"NaN and negative", Tensor::from_vector<double>({-1, kNaN}, {2}),
       "Model contains NaN/Inf scale values"},
      {"negative", Tensor::from_vector<float>({0.5f, -0.1f}, {2}), "Model contains negative scale values"},
      {"negative single number", -2.0, "Model contains negative scale values"},
      // A pruned, all-zero filter channel can carry a scale of 0.
      {"zero", Tensor::from_vector<float>({0.5f, 0.0f}, {2}), nullptr},
      {"negative zero is not negative", Tensor::from_vector<float>({-0.0f}, {1}), nullptr},
      {"zero single number", 0.0, nullptr},
      {"text", std::string("0.5"), "quant_scale of node 'q' holds 0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::FakeDriver driver;
    // Node x has no quant_scale and comes before q, so validation has to pass over a node without
    // a scale. It also makes the later check on the error's subject meaningful, because q is not
    // the first node.
    driver.add_input("x", {1});
    driver.add_input("q", {1}).set("quant_scale", c.scale);
    BryndalExporter exporter(driver, "net", test::no_map());
    if (!c.message) {
      EXPECT_NO_THROW(exporter.validate_model());
      continue;
    }
    const Error error = test::expect_error([&] { exporter.validate_model(); }, ErrorKind::value, c.message);
    EXPECT_EQ(error.subject(), "q");
  }
}

// The runtime reads several scales along the written axis: a pass that
// left one on an axis the layer lacks, or of another extent, is a fault of
// the converter, and nothing is written.
TEST(ValidateModel, RefusesScalesAlongAnAxisTheLayerDoesNotHave) {
  struct Case {
    const char* label;
    Ints shape;
    std::size_t scales;
    std::int64_t axis;
    const char* message;  // nullptr: passes
  };
  // Axis -1 on shape [1, 4] counts back to axis 1, whose extent 4 matches the 4 scales. Axis -3
  // gives -3 + 2 = -1, still before the first axis, so it is refused. Two scales along axis 1 fail
  // because 2 is not 4. A single scale belongs to no particular axis, so axis 3 on a
  // one-dimensional shape does no harm.
  const Case cases[] = {
      {"a bias along its only axis", {8}, 8, 0, nullptr},
      {"the last axis, counted from the end", {1, 4}, 4, -1, nullptr},
      {"one scale on any axis", {8}, 1, 3, nullptr},
      {"a bias along its filter's axis",
       {8}, 8, 3,
       "converter fault: the layer 'q' has 8 per-channel scales along axis 3, but its shape is "
       "[8]; no model file is made"},
      {"an axis of another extent",
       {1, 4}, 2, 1,
       "converter fault: the layer 'q' has 2 per-channel scales along axis 1, but its shape is "
       "[1, 4]; no model file is made"},
      {"before the first axis",
       {1, 4}, 4, -3,
       "converter fault: the layer 'q' has 4 per-channel scales along axis -3, but its shape is "
       "[1, 4]; no model file is made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::FakeDriver driver;
    NodeAttributes& node = driver.add_input("q", c.shape);
    // The round brackets matter: they build c.scales copies of 0.5, while braces would ask for a
    // two-element list. The value 0.5 is finite and positive, so the checks on scale values pass
    // and the axis is left as the sole cause of an error.
    node.set("quant_scale", Tensor::from_vector<float>(std::vector<float>(c.scales, 0.5f),
                                                       {static_cast<std::int64_t>(c.scales)}));
    node.set("quant_axis", c.axis);
    BryndalExporter exporter(driver, "net", test::no_map());
    if (!c.message) {
      EXPECT_NO_THROW(exporter.validate_model());
      continue;
    }
    const Error error =
        test::expect_error([&] { exporter.validate_model(); }, ErrorKind::assertion, c.message);
    // The full text is compared here, so words added before or after the expected message also
    // fail the test.
    EXPECT_EQ(std::string(error.what()), c.message);
    EXPECT_EQ(error.subject(), "q");
  }
}

// The finite check precedes the sign check within one node, not across the graph. Were NaN looked
// for in all nodes first, "second" would be reported instead of the negative scale of "first". The
// test goes through run() so that it can also see that optimisation had already happened when
// validation failed.
TEST(ValidateModel, TheFirstFailingNodeInNodeOrderIsReported) {
  test::FakeDriver driver;
  driver.add_input("first", {1}).set("quant_scale", Tensor::from_vector<float>({-1}, {1}));
  driver.add_input("second", {1}).set("quant_scale", Tensor::from_vector<double>({kNaN}, {1}));
  BryndalExporter exporter(driver, "net", test::no_map());
  const Error error = test::expect_error([&] { exporter.run(); }, ErrorKind::value,
                                         "Model contains negative scale values");
  EXPECT_EQ(error.subject(), "first");
  EXPECT_EQ(driver.optimize_calls, 1) << "validation runs after optimisation";
}

TEST(ExternalConstants, WrittenFirstAsFloat32AndNeverUnderATakenName) {
  test::FakeDriver driver;
  driver.add_input("x", {1, 2});
  // Node x is both input and output, and output_names below gives its layer the name net_out. Both
  // names count as taken: a constant called x is refused although the file ends up with no layer
  // of that name.
  driver.orig_outputs = {"x"};
  const Tensor a = Tensor::from_vector<double>({1, 2, 3, 4, 5, 6.5}, {2, 3});
  const Tensor b = Tensor::scalar<std::int32_t>(7);
  auto options = test::no_map();
  // Constants are taken in list order. A, B and flags are accepted, x and net_out clash with the
  // graph, and the second A clashes with the first, so the earlier entry wins and the warnings
  // come out as x, A, net_out.
  options.ext_constants = ExternalConstants{
      {"A", a}, {"x", Tensor::scalar<float>(0)}, {"B", b}, {"A", b}, {"net_out", b},
      {"flags", Tensor::from_vector<bool>({true, false}, {2})}};
  options.output_names = {"net_out"};
  BryndalExporter exporter(driver, "net", options);
  // The capture has to exist before run(), which prints the warnings.
  test::StdoutCapture capture;
  testkit::VynFile file(exporter.run());
  EXPECT_EQ(test::lines_of(capture.take()),
            (std::vector<std::string>{"WARNING: Unable to add x to VYN, name already in use.",
                                      "WARNING: Unable to add A to VYN, name already in use.",
                                      "WARNING: Unable to add net_out to VYN, name already in use."}));
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer_names(), (std::vector<std::string>{"A", "B", "flags", "net_out"}));

  const auto& layer_a = file.layer("A");
  EXPECT_EQ(layer_a.type, vynx::Op::constant);
  EXPECT_EQ(layer_a.shape, (std::vector<std::int32_t>{2, 3}));
  ASSERT_EQ(layer_a.params.size(), 1u);
  EXPECT_EQ(layer_a.params[0]->name, "data");
  EXPECT_EQ(layer_a.params[0]->shape, (std::vector<std::int32_t>{2, 3}));
  // These doubles have exact float32 values, 6.5 included, so comparing for equality is sound.
  EXPECT_EQ(layer_a.params[0]->data_f32, (std::vector<float>{1, 2, 3, 4, 5, 6.5f}));
  EXPECT_FALSE(layer_a.datatype.has_value());

  const auto& layer_b = file.layer("B");
  EXPECT_TRUE(layer_b.shape.empty());
  // A scalar has an empty shape, and the unpacked layer would look the same if the field were
  // absent. The raw table tells the two apart; B is at index 1, after A.
  ASSERT_NE(file.model().layers()->Get(1)->shape(), nullptr);
  EXPECT_EQ(layer_b.params[0]->data_f32, std::vector<float>{7});
  EXPECT_EQ(file.layer("flags").params[0]->data_f32, (std::vector<float>{1, 0}));
  // The three accepted constants take indices 0 to 2, which moves the graph's own layer, and with
  // it the output, to index 3.
  EXPECT_EQ(file.unpacked().outputs, std::vector<std::uint32_t>{3});

  // The caller's arrays are left as they were.
  EXPECT_EQ(a.dtype(), DType::float64);
  EXPECT_EQ(exporter.options().ext_constants->front().second.dtype(), DType::float64);
}

}  // namespace
}  // namespace bryndal
