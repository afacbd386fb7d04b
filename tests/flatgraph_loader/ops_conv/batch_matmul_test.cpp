// BATCH_MATMUL converted whole: the written matrix layer, its transposition
// parameters and the product it computes, against the operator's own
// definition (adj_x, adj_y, batch extents broadcast), for computed and
// constant operands.

#include <cmath>

#include "kit/float_layers.h"
#include "kit/ops_conv_fixtures.h"

namespace bryndal {
namespace {

using namespace ops_conv_test;
using testkit::Values;

// Both flags are set on every call, so no case rests on the schema's defaults.
tflite::BuiltinOptionsUnion batch_matmul_options(bool adj_x, bool adj_y) {
  return testkit::options_of<tflite::BatchMatMulOptionsT>([&](auto& o) {
    o.adj_x = adj_x;
    o.adj_y = adj_y;
  });
}

// Evenly spaced values, the step given before the start: ramp(4, 0.25, -1.5) is -1.5, -1.25, -1.0,
// -0.75. With a step other than zero neighbours differ, so reading a wrong row, column or batch
// tends to change the product.
Values ramp(std::size_t count, double step, double start) {
  Values values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = start + step * static_cast<double>(i);
  return values;
}

// The operator's result: out[b..., m, n] = sum_k x'[b..., m, k] y'[b..., k, n], x' and y' the
// operands with their last two extents swapped where adj_x, adj_y say so, and each batch
// extent of 1 repeated.
Values batch_product(const Values& x, const Dims& xs, const Values& y, const Dims& ys,
                     bool adj_x, bool adj_y, const Dims& out) {
  // The rank of the output is the reference for both operands. Neither may have more dimensions
  // than out, or the unsigned subtraction for lead below would wrap.
  const std::size_t rank = out.size();
  // Reads one element of an operand by its place in the matrix after any swap; index holds output
  // coordinates, of which only the batch ones are used here.
  const auto at = [&](const Values& v, const Dims& shape, const std::vector<std::size_t>& index,
                      std::size_t row, std::size_t column, bool swapped) {
    std::size_t flat = 0;
    // Shapes are aligned at their last dimension. For out [2, 3, 3, 5] and an operand [3, 5, 4],
    // lead is 1, so the operand's dimension 0 follows index[1], the batch extent of 3.
    const std::size_t lead = rank - shape.size();
    for (std::size_t d = 0; d < shape.size(); ++d) {
      // Three cases: a batch dimension, held at 0 when its extent is 1; the last but one; the
      // last. A swapped operand takes the column in the last but one and the row in the last, as
      // it is still stored untransposed. Writing d + 2 on the left avoids subtracting from an
      // unsigned size.
      std::size_t i = d + 2 < shape.size() ? (shape[d] == 1 ? 0 : index[lead + d])
                      : d + 2 == shape.size() ? (swapped ? column : row)
                                              : (swapped ? row : column);
      // Row-major position: in [2, 3, 4] the index 1, 2, 3 gives (1 * 3 + 2) * 4 + 3 = 23.
      flat = flat * static_cast<std::size_t>(shape[d]) + i;
    }
    return v.at(flat);
  };
  // The extent summed over is taken from x alone and y is assumed to agree. For x [2, 1, 4, 3]
  // with adj_x it is 4, which y [3, 5, 4] with adj_y matches by its last extent.
  const auto depth = static_cast<std::size_t>(adj_x ? xs[xs.size() - 2] : xs.back());
  Values result(testkit::count_of(out));
  for (std::size_t flat = 0; flat < result.size(); ++flat) {
    const auto index = testkit::coordinates(flat, out);
    const std::size_t m = index[rank - 2], n = index[rank - 1];
    for (std::size_t k = 0; k < depth; ++k)
      result[flat] += at(x, xs, index, m, k, adj_x) * at(y, ys, index, k, n, adj_y);
  }
  return result;
}

// Each case converts a model of a single operator, checks the layer written for it, then evaluates
// the file and compares the result with batch_product on the same operands.
TEST(BatchMatmulConversion, WritesTheProductTheOperatorDefines) {
  struct Case {
    const char* label;
    Dims x, y, out;
    bool adj_x, adj_y;
    bool constant_y;
    vynx::Op layer;
    // The parameter names expected: one for each flag that is set, none for a flag left false.
    Names params;
  };
  // The second case traced: x [2, 1, 4, 3] swapped is 3 by 4, y [3, 5, 4] swapped is 4 by 5, and
  // batches [2, 1] and [3] broadcast to [2, 3], hence out [2, 3, 3, 5].
  const Case cases[] = {
      {"two computed batches", {2, 3, 4}, {2, 4, 5}, {2, 3, 5}, false, false, false,
       vynx::Op::matmul, {}},
      {"both transposed, batches broadcast", {2, 1, 4, 3}, {3, 5, 4}, {2, 3, 3, 5}, true, true,
       false, vynx::Op::matmul, {"transpose_b", "transpose_a"}},
      {"x transposed by constant weights", {2, 4, 3}, {4, 5}, {2, 3, 5}, true, false, true,
       vynx::Op::matmul, {"transpose_a"}},
      {"constant weights of one batch against three", {3, 2, 4}, {1, 4, 2}, {3, 2, 2}, false,
       false, true, vynx::Op::matmul, {}},
      {"computed y transposed", {3, 4}, {5, 4}, {3, 5}, false, true, false, vynx::Op::matmul,
       {"transpose_b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TfliteBuilder b;
    const int x = b.add_input("x", c.x);
    // Steps of 0.25 and 0.125 are exact in binary, so narrowing y to float for storage loses
    // nothing at these sizes.
    const Values xv = ramp(testkit::count_of(c.x), 0.25, -1.5);
    const Values yv = ramp(testkit::count_of(c.y), -0.125, 2.0);
    std::vector<float> stored(yv.begin(), yv.end());
    // The second operand is named w whether constant or input, so the lookup of the layer's inputs
    // below serves both.
    const int y = c.constant_y
                      ? b.add_constant("w", raw_bytes(stored), c.y, TensorType::FLOAT32)
                      : b.add_input("w", c.y);
    const int out = b.add_tensor("out", c.out);
    b.add_operator(BuiltinOperator::BATCH_MATMUL, {x, y}, {out},
                   batch_matmul_options(c.adj_x, c.adj_y));
    b.mark_output(out);
    const Converted converted = convert(b);
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    const vynx::LayerT& layer = file.layer("out");
    EXPECT_EQ(layer.type, c.layer);
    EXPECT_EQ(layer.shape, c.out);
    EXPECT_EQ(layer.inputs, indices_of(file, {"x", "w"}));
    EXPECT_EQ(param_names(layer), c.params);
    // Only the model's own inputs are fed; constant weights have to come from the file, which
    // tests that they were stored correctly.
    std::map<std::string, Values> inputs{{"x", xv}};
    if (!c.constant_y) inputs.emplace("w", yv);
    const Values got = testkit::compute_float_layers(file, inputs, "out").v;
    const Values want = batch_product(xv, c.x, yv, c.y, c.adj_x, c.adj_y, c.out);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << i;
  }
}

// A product read by one more operator becomes a dense layer when its
// weights are one matrix, and an added constant row its bias.
TEST(BatchMatmulConversion, AProductOfOneMatrixPlusABiasBecomesADenseLayer) {
  TfliteBuilder b;
  const int x = b.add_input("x", {2, 3, 4});
  // Steps of 0.1 are not exact in binary: the file holds rounded floats while the expected product
  // uses the doubles, a difference the tolerance at the end absorbs.
  const Values wv = ramp(20, 0.1, -1.0);
  const int w = b.add_constant("w", raw_bytes(std::vector<float>(wv.begin(), wv.end())), {4, 5},
                               TensorType::FLOAT32);
  const int bias = b.add_constant("bias", raw_bytes(std::vector<float>{1, 2, 3, 4, 5}), {5},
                                  TensorType::FLOAT32);
  // Only out is marked as an output, so the product is an intermediate that the dense layer can
  // absorb; that layer goes by the name of the ADD's output.
  const int product = b.add_tensor("product", {2, 3, 5});
  const int out = b.add_tensor("out", {2, 3, 5});
  b.add_operator(BuiltinOperator::BATCH_MATMUL, {x, w}, {product},
                 batch_matmul_options(false, false));
  b.add_operator(BuiltinOperator::ADD, {product, bias}, {out});
  b.mark_output(out);
  const Converted converted = convert(b);
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  const vynx::LayerT& layer = file.layer("out");
  EXPECT_EQ(layer.type, vynx::Op::dense);
  EXPECT_EQ(layer.inputs, indices_of(file, {"x", "w", "bias"}));
  const Values xv = ramp(24, 0.5, -3.0);
  Values want = batch_product(xv, {2, 3, 4}, wv, {4, 5}, false, false, {2, 3, 5});
  // The last extent is 5, so i % 5 is the column and the bias repeats over every row: element 7 is
  // in column 2 and gains 3.
  for (std::size_t i = 0; i < want.size(); ++i) want[i] += 1.0 + static_cast<double>(i % 5);
  const Values got = testkit::compute_float_layers(file, {{"x", xv}}, "out").v;
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << i;
}

// The int8 product keeps the output's quantisation; the operands' own are
// those of their layers.
TEST(BatchMatmulConversion, TheInt8FormIsAQuantisedMatmul) {
  TfliteBuilder b;
  // The three tensors have different scales and zero points, so a layer given another tensor's
  // quantisation fails the checks below.
  const int x = b.add_input("x", {2, 3, 4}, TensorType::INT8, Quant{{0.05f}, {2}});
  const int y = b.add_input("y", {2, 4, 5}, TensorType::INT8, Quant{{0.04f}, {-3}});
  const int out = b.add_tensor("out", {2, 3, 5}, TensorType::INT8, Quant{{0.1f}, {1}});
  b.add_operator(BuiltinOperator::BATCH_MATMUL, {x, y}, {out}, batch_matmul_options(false, false));
  b.mark_output(out);
  const Converted converted = convert(b);
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  const vynx::LayerT& layer = file.layer("out");
  EXPECT_EQ(layer.type, vynx::Op::matmul);
  EXPECT_EQ(layer.datatype, vynx::Datatype::I8);
  EXPECT_EQ(layer.scale, std::vector<float>{0.1f});
  EXPECT_EQ(layer.zero, std::vector<std::int32_t>{1});
  EXPECT_EQ(file.layer("y").scale, std::vector<float>{0.04f});
}

TEST(BatchMatmulConversion, OperandsThatDoNotMultiplyAndUnmeasuredFormsAreRefused) {
  struct Case {
    const char* label;
    Dims x, y;
    TensorType x_type, y_type, out_type;
    bool adj_y;
    std::string message;
  };
  const Quant q{{0.05f}, {0}};
  // In the first case 4 is the last extent of x and 5 the last but one of y; swapping y would make
  // them fit, so the refusal also depends on adj_y being read as false.
  const Case cases[] = {
      {"inner extents that differ", {2, 3, 4}, {2, 5, 4}, TensorType::FLOAT32,
       TensorType::FLOAT32, TensorType::FLOAT32, false,
       "operator 0 (BATCH_MATMUL): the inner extents of [2, 3, 4] and [2, 5, 4] differ (4 "
       "against 5)"},
      {"a vector operand", {4}, {4, 5}, TensorType::FLOAT32, TensorType::FLOAT32,
       TensorType::FLOAT32, false,
       "operator 0 (BATCH_MATMUL): the operands [4] and [4, 5] need at least two dimensions "
       "each"},
      {"the hybrid form, int8 weights of a float product", {3, 4}, {4, 5}, TensorType::FLOAT32,
       TensorType::INT8, TensorType::FLOAT32, false,
       "operator 0 (BATCH_MATMUL) 'out': BATCH_MATMUL is not supported in its quantised form "
       "(int8) unless both operands and the output are int8"},
      {"the int16 form", {3, 4}, {4, 5}, TensorType::INT16, TensorType::INT16, TensorType::INT16,
       false,
       "operator 0 (BATCH_MATMUL) 'out': BATCH_MATMUL is not supported in its quantised form "
       "(int16)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TfliteBuilder b;
    // The type decides the quantisation: float tensors carry none, the integer ones share q.
    const auto quant_of = [&](TensorType type) {
      return type == TensorType::FLOAT32 ? std::nullopt : std::optional<Quant>(q);
    };
    const int x = b.add_input("x", c.x, c.x_type, quant_of(c.x_type));
    const int y = b.add_input("y", c.y, c.y_type, quant_of(c.y_type));
    // One output shape serves every case, even where the operands could not produce it; the
    // messages expected concern the operands and types.
    const int out = b.add_tensor("out", {3, 5}, c.out_type, quant_of(c.out_type));
    b.add_operator(BuiltinOperator::BATCH_MATMUL, {x, y}, {out},
                   batch_matmul_options(false, c.adj_y));
    b.mark_output(out);
    try {
      convert(b);
      // Reached only if convert returns. The failure is not fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << "converted";
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace bryndal
