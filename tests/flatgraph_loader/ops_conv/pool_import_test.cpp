// AVERAGE_POOL_2D and MAX_POOL_2D import: both run every case, differing
// only in the operation they name.

#include "ops_conv_fixtures.h"

namespace bryndal {
namespace {

using namespace ops_conv_test;

// Each test loops over this table, so both pools must pass the same checks and a difference
// between them shows as a failure traced to its operation name. pool_builder turns a PoolModel
// into a one-operator model, and a test changes only the fields it is about. Most models then go
// through import_model and are read back as nodes x and y, while the activation tests drive a
// loader directly. The last test runs the loader's stages by hand, because it checks what a failed
// operation leaves behind.
const struct {
  BuiltinOperator op;
  const char* operation;
  const char* builtin;
} kPools[] = {
    {BuiltinOperator::AVERAGE_POOL_2D, "avg_pool", "AVERAGE_POOL_2D"},
    {BuiltinOperator::MAX_POOL_2D, "max_pool", "MAX_POOL_2D"},
};

struct PoolModel {
  // Batch, height, width, channels. With the default options an 8x8 input gives a 4x4 output and
  // needs no padding.
  Dims input{1, 8, 8, 3};
  tflite::BuiltinOptionsUnion options = testkit::pool2d_options(Padding::SAME, 2, 2, 2, 2);
  TensorType output_type = TensorType::FLOAT32;
  // Given to x as well as y unless the input is constant.
  std::optional<Quant> output_quant = std::nullopt;
  // Makes x a float constant instead of a graph input. output_type and output_quant then reach y
  // alone, so their defaults are the values that still match x.
  bool constant_input = false;
};

// x -> pool -> y; the output tensor's stored shape is wrong on purpose.
TfliteBuilder pool_builder(BuiltinOperator op, PoolModel m) {
  // Tensors are numbered in the order they are added, so x is 0 and y is 1; the last test relies
  // on that number for y.
  TfliteBuilder b;
  // A quantised input is of the output's type and quantisation, as the
  // kernels move stored values.
  const int x = m.constant_input ? float_constant(b, "x", Shape(m.input.begin(), m.input.end()))
                                 : b.add_input("x", m.input, m.output_type, m.output_quant);
  // No expected shape in the tests is [7, 7, 7, 7], so a handler that copied the stored shape
  // would fail the shape checks.
  const int y = b.add_tensor("y", {7, 7, 7, 7}, m.output_type, m.output_quant);
  // The model declares no output shape: the handler works it out.
  b.omit_shape(y);
  // m is this function's own copy, so moving its options out leaves a caller's table row intact
  // for the next pool.
  b.add_operator(op, {x}, {y}, std::move(m.options));
  b.mark_output(y);
  return b;
}

struct PoolGeometryCase {
  const char* label;
  Dims input;
  Padding padding;
  // Height comes before width here, but pool2d_options takes strides before window and width
  // before height, so the call below reorders them.
  int window_h, window_w, stride_h, stride_w;
  // head and tail are the padding before and after each dimension, batch and channels included,
  // where it is 0.
  Ints output_shape, head, tail;
};

// SAME gives ceil(extent / stride) positions and pads by (positions - 1) * stride + window -
// extent, or 0 if that is negative. For extent 7, window 3, stride 2 that is 4 positions and 3 * 2
// + 3 - 7 = 2, split 1 and 1. For extent 112 it is 55 * 2 + 3 - 112 = 1, and the odd one goes to
// the tail. VALID pads nothing: extent 7, window 2, stride 2 gives 5 / 2 + 1 = 3, rounding down.
TEST(PoolImport, OutputShapeAndPaddingFollowTheSameAndValidRules) {
  const PoolGeometryCase cases[] = {
      {"SAME, total 0", {1, 224, 224, 3}, Padding::SAME, 2, 2, 2, 2, {1, 112, 112, 3},
       {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"SAME, even total split", {1, 7, 7, 2}, Padding::SAME, 3, 3, 2, 2, {1, 4, 4, 2},
       {0, 1, 1, 0}, {0, 1, 1, 0}},
      {"SAME, odd total goes after", {1, 112, 112, 64}, Padding::SAME, 3, 3, 2, 2,
       {1, 56, 56, 64}, {0, 0, 0, 0}, {0, 1, 1, 0}},
      {"SAME, negative total", {1, 8, 8, 1}, Padding::SAME, 1, 1, 2, 2, {1, 4, 4, 1},
       {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"SAME, height and width apart", {1, 7, 5, 3}, Padding::SAME, 2, 2, 2, 2, {1, 4, 3, 3},
       {0, 0, 0, 0}, {0, 1, 1, 0}},
      {"SAME, batch -1 and channels pass", {-1, 10, 10, 8}, Padding::SAME, 3, 3, 1, 1,
       {-1, 10, 10, 8}, {0, 1, 1, 0}, {0, 1, 1, 0}},
      {"VALID", {1, 7, 7, 16}, Padding::VALID, 2, 2, 2, 2, {1, 3, 3, 16}, {0, 0, 0, 0},
       {0, 0, 0, 0}},
  };
  for (const auto& pool : kPools) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(pool.operation) + ": " + c.label);
      PoolModel m;
      m.input = c.input;
      m.options = testkit::pool2d_options(c.padding, c.stride_w, c.stride_h, c.window_w,
                                          c.window_h);
      const Imported imported = import_model(pool_builder(pool.op, std::move(m)));
      const NodeAttributes& node = imported.node("y");
      EXPECT_EQ(node.op(), pool.operation);
      EXPECT_EQ(node.output_shape(), c.output_shape);
      // Sizes and strides are stored for all four dimensions, with 1 for batch and channels, which
      // a pool does not slide over.
      EXPECT_EQ(node.ints("size"), (Ints{1, c.window_h, c.window_w, 1}));
      EXPECT_EQ(node.ints("stride"), (Ints{1, c.stride_h, c.stride_w, 1}));
      EXPECT_EQ(node.ints("head"), c.head);
      EXPECT_EQ(node.ints("tail"), c.tail);
      // The input's own shape is untouched.
      EXPECT_EQ(imported.node("x").output_shape(), Ints(c.input.begin(), c.input.end()));
    }
  }
}

// A VALID window wider than its input has no position to stop at: once cut
// toward zero into an output of 1 (or 0), it is now refused.
TEST(PoolImport, AValidWindowWiderThanTheInputIsRefused) {
  // At stride 2, division that cuts toward zero makes (2 - 3) / 2 + 1 = 1 of the first row and (1
  // - 4) / 2 + 1 = 0 of the second. The first looks like a usable extent, so the window has to be
  // compared with the input before dividing.
  const struct {
    Dims input;
    int window;
    const char* message;
  } cases[] = {
      {{1, 2, 2, 1}, 3, "the window [3] is larger than the padded input [2]"},
      {{1, 1, 1, 1}, 4, "the window [4] is larger than the padded input [1]"},
  };
  for (const auto& pool : kPools) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(pool.operation) + ": " + c.message);
      PoolModel m;
      m.input = c.input;
      m.options = testkit::pool2d_options(Padding::VALID, 2, 2, c.window, c.window);
      const std::string message =
          testkit::error_of([&] { import_model(pool_builder(pool.op, std::move(m))); }).what();
      // Only the part about the window is matched, since the operator's name comes before it and
      // differs between the pools.
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

// A padding code that is neither SAME nor VALID: TensorFlow Lite's kernels
// give the operator an output of no elements.
TEST(PoolImport, APaddingCodeOtherThanSameAndValidIsRefused) {
  for (const auto& pool : kPools) {
    // 2 is the first code after VALID, and 5 shows that the refusal is not tied to that one value.
    for (const int code : {2, 5}) {
      SCOPED_TRACE(std::string(pool.operation) + " " + std::to_string(code));
      PoolModel m;
      m.input = {1, 7, 7, 2};
      m.options = testkit::pool2d_options(static_cast<Padding>(code), 2, 2, 3, 3);
      const std::string message =
          testkit::error_of([&] { import_model(pool_builder(pool.op, std::move(m))); }).what();
      EXPECT_EQ(message, "operator 0 (" + std::string(pool.builtin) + "): its padding code " +
                             std::to_string(code) + " is neither SAME (0) nor VALID (1)");
    }
  }
}

// Uses a quantised model so that the quantisation keys are present as well as the common ones.
TEST(PoolImport, NodeHoldsItsKeysInOrderAndTheOutputTensorsTypeAndQuantisation) {
  for (const auto& pool : kPools) {
    SCOPED_TRACE(pool.operation);
    PoolModel m;
    m.output_type = TensorType::INT8;
    m.output_quant = Quant{{0.25f}, {-3}, 0};
    const Imported imported = import_model(pool_builder(pool.op, std::move(m)));
    const NodeAttributes& node = imported.node("y");
    // The comparison covers order as well as content, so a key added, dropped or moved in the
    // handler must be changed here too.
    EXPECT_EQ(node.keys(), (Names{"op", "input", "size", "stride", "head", "tail", "activation",
                                  "datatype", "format", "output_shape", "quant_scale",
                                  "zero_point", "quant_axis"}));
    EXPECT_EQ(node.ref("input"), "x");
    EXPECT_EQ(node.datatype(), DType::int8);
    EXPECT_EQ(node.text("format"), "nhwc");
    EXPECT_EQ(node.text("activation"), "linear");
    EXPECT_EQ(node.tensor("zero_point").as_int64s(), std::vector<std::int64_t>{-3});
    EXPECT_EQ(imported.producers("y"), Names{"x"});
    // An ordinary pool imports silently; the constant input tested further down does print a line.
    EXPECT_TRUE(imported.printed.empty());
  }
}

// The activation node takes over the name y, so whatever reads y gets the activated values. The
// pool moves to y_preact_bd and its own activation becomes linear, which keeps relu from being
// applied twice.
TEST(PoolImport, FusedActivationBecomesANodeOfItsOwnWhenCleaned) {
  for (const auto& pool : kPools) {
    SCOPED_TRACE(pool.operation);
    PoolModel m;
    m.options = testkit::pool2d_options(Padding::SAME, 2, 2, 2, 2, ActivationFunctionType::RELU);
    auto loader = loader_for(pool_builder(pool.op, std::move(m)));
    // Declared outside the lambda so that the graph outlives the call whose printing is captured.
    ImportResult result;
    printed_by([&] { result = loader->run(); });
    EXPECT_EQ(result.graph.node("y").op(), "relu");
    EXPECT_EQ(result.graph.node("y").ref("x"), "y_preact_bd");
    EXPECT_EQ(result.graph.node("y_preact_bd").op(), pool.operation);
    EXPECT_EQ(result.graph.node("y_preact_bd").text("activation"), "linear");
  }
}

// The two halves differ in severity: a constant input prints a notice and still imports, while an
// activation the kernels ignore stops the import.
TEST(PoolImport, ConstantInputIsReportedAndAnUnappliedActivationCodeRefused) {
  for (const auto& pool : kPools) {
    SCOPED_TRACE(pool.operation);
    PoolModel m;
    m.constant_input = true;
    m.options = testkit::pool2d_options(Padding::SAME, 2, 2, 2, 2);
    const Imported imported = import_model(pool_builder(pool.op, std::move(m)));
    EXPECT_EQ(imported.printed,
              (Lines{std::string("Calculation not implemented for ") + pool.builtin}));
    EXPECT_EQ(imported.node("y").text("activation"), "linear");
    // The pool is not folded: y stays a node to be computed and carries no value of its own.
    EXPECT_FALSE(imported.node("y").has("np_tensor"));

    // TensorFlow Lite's pooling applies nothing for SIGN_BIT.
    PoolModel sign;
    sign.options =
        testkit::pool2d_options(Padding::SAME, 2, 2, 2, 2, ActivationFunctionType::SIGN_BIT);
    auto loader = loader_for(pool_builder(pool.op, std::move(sign)));
    // The error is thrown inside printed_by and has to pass through it to reach expect_error.
    expect_error([&] { printed_by([&] { import_all(*loader); }); }, ErrorKind::value,
                 std::string("operator 0 (") + pool.builtin +
                     "): TensorFlow Lite does not apply the fused activation SIGN_BIT (code 5) "
                     "to " + pool.builtin);
  }
}

TEST(PoolImport, BadWindowsFailNamingTheOperatorBeforeTheGraphChanges) {
  const struct {
    const char* label;
    // A row sets just the member it spoils and the others keep PoolModel's defaults. Empty options
    // replace the default 2x2 window, which leaves the operator with none.
    PoolModel model;
    std::string message;
  } cases[] = {
      {"stride 0", {.options = testkit::pool2d_options(Padding::SAME, 0, 2, 2, 2)},
       "stride_w is 0; it must be at least 1"},
      {"window 0", {.options = testkit::pool2d_options(Padding::VALID, 1, 1, 2, 0)},
       "filter_height is 0; it must be at least 1"},
      {"two-dimensional input", {.input = {1, 8}}, "its data input 'x' has shape [1, 8]"},
      {"no options", {.options = {}}, "its builtin options are missing"},
  };
  for (const auto& pool : kPools) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(pool.operation) + ": " + c.label);
      auto loader = loader_for(pool_builder(pool.op, c.model));
      // These stages must succeed first, so that x is in the graph and the operation stage alone
      // can be the one that fails.
      printed_by([&] {
        loader->generate_import_graph();
        loader->import_inputs();
        loader->import_constants();
      });
      expect_error([&] { loader->import_operations(); }, ErrorKind::value,
                   std::string("operator 0 (") + pool.builtin + "): " + c.message);
      // x came from import_inputs. Finding y here would mean the handler added its node before it
      // had checked the options.
      EXPECT_EQ(loader->nxgraph.node_names(), Names{"x"});
      EXPECT_FALSE(loader->tensor_map.count(1));
    }
  }
}

}  // namespace
}  // namespace bryndal
