// The element-wise functions, powers, sums and clamps that existing layers
// compute (RSQRT, LOG, SQUARE, POW, SQUARED_DIFFERENCE, ADD_N, MAXIMUM and
// MINIMUM as relu and relu6, RELU_0_TO_1, RELU_N1_TO_1), converted whole: each test reads
// the written layers back and computes them, against the operator's own
// definition; the quantised forms convert where a layer computes what
// TensorFlow Lite's kernel does, and are refused with one line otherwise.

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "arith_fixtures.h"
#include "kit/error_capture.h"
#include "kit/float_layers.h"

namespace bryndal {
namespace {

using namespace arith_test;
using testkit::Array;
using testkit::compute_float_layers;
using testkit::Values;

using Function = std::function<double(double, double)>;

// The tolerance is relative with a floor of one: a wanted 0.25 may be off by 1e-6, a wanted 81 by
// 8.1e-5. A tolerance of 0.0 demands equality. The size check leaves only this helper when it
// fails, so the calling test goes on.
void expect_values(const Values& got, const Values& want, double tolerance = 1e-6) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tolerance * std::max(1.0, std::abs(want[i]))) << "element " << i;
}

using LayerList = std::vector<std::pair<std::string, vynx::Op>>;

// The layer types of a file, by name, in file order.
LayerList layer_types(const testkit::VynFile& file) {
  LayerList types;
  // File order is kept because the tests compare whole lists, which pins the sequence of the
  // layers as well as their types.
  for (std::size_t i = 0; i < file.layer_count(); ++i)
    types.emplace_back(file.layer(i).name, file.layer(i).type);
  return types;
}

// All values lie above 0, where the logarithm is defined, and there are six of them to fill the
// {1, 6} input.
const Values kPositive{0.25, 0.5, 1.0, 2.0, 4.0, 9.0};

TEST(FunctionConversion, UnaryFunctionsAreTheirLayers) {
  struct Case {
    BuiltinOperator op;
    vynx::Op layer;
    Names inputs;  // the layer's inputs, by name
    std::function<double(double)> f;
  };
  // The inputs are listed with repeats, so the square must name x twice; a multiply with a single
  // input would not match.
  const Case cases[] = {
      {BuiltinOperator::LOG, vynx::Op::log, {"x"}, [](double x) { return std::log(x); }},
      // A square is the product of the input with itself.
      {BuiltinOperator::SQUARE, vynx::Op::multiply, {"x", "x"}, [](double x) { return x * x; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tflite::EnumNameBuiltinOperator(c.op));
    TfliteBuilder b;
    const int x = b.add_input("x", {1, 6});
    const int y = b.add_tensor("y", {1, 6});
    b.add_operator(c.op, {x}, {y});
    b.mark_output(y);
    const Converted converted = convert_fixture(b);
    const testkit::VynFile& file = converted.file;
    // Stops the test here when the file cannot be read, since everything after it looks layers up
    // by name.
    ASSERT_TRUE(file.ok()) << file.problem();
    EXPECT_EQ(file.layer("y").type, c.layer);
    EXPECT_EQ(file.layer("y").inputs, indices_of(file, c.inputs));
    Values want;
    for (const double v : kPositive) want.push_back(c.f(v));
    expect_values(compute_float_layers(file, {{"x", kPositive}}, "y").v, want);
  }
}

// A float RSQRT is 1 / sqrt(x), as its kernel computes it: NaN below 0,
// where the rsqrt layer, bounding its input below by its epsilon, would give
// +inf; +inf at 0.
TEST(FunctionConversion, AFloatRsqrtIsOneOverTheSquareRoot) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  const int y = b.add_tensor("y", {1, 4});
  b.add_operator(BuiltinOperator::RSQRT, {x}, {y});
  b.mark_output(y);
  const Converted converted = convert_fixture(b);
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer("y").type, vynx::Op::divide);
  // Order matters for a division: the constant 1 is the numerator and the square root the
  // denominator.
  EXPECT_EQ(file.layer("y").inputs, indices_of(file, {"y_bd_1", "y_bd_sqrt"}));
  EXPECT_EQ(file.layer("y_bd_sqrt").type, vynx::Op::sqrt);
  // The four inputs cover two exact results (1 / sqrt(4) = 0.5 and 1 / sqrt(0.25) = 2), the pole
  // at 0 and a negative value.
  const Values got = compute_float_layers(file, {{"x", {4.0, 0.25, 0.0, -1.0}}}, "y").v;
  ASSERT_EQ(got.size(), 4u);
  EXPECT_DOUBLE_EQ(got[0], 0.5);
  EXPECT_DOUBLE_EQ(got[1], 2.0);
  EXPECT_EQ(got[2], INFINITY);
  // NaN compares unequal even to itself, so it needs a test of its own instead of an equality.
  EXPECT_TRUE(std::isnan(got[3]));
}

// x [2, 3] and z [3] into one binary operator, or the clamp pattern the
// case builds.
struct BinaryCase {
  const char* label;
  // Gets the indices of both inputs and of the output and adds the operators between them. The
  // clamp cases leave z unread; it is still an input of the model.
  std::function<void(TfliteBuilder&, int x, int z, int y)> build;
  LayerList layers;  // after the inputs and constants
  // The inputs of the layer y, by name and in order. For a folded pair of operators this shows
  // that y reads x directly and not the tensor between them.
  Names y_inputs;
  // The wanted value of one element from its x and its broadcast z, worked out in double; the
  // clamp cases ignore z.
  Function f;
};

// Adds a constant of one FLOAT32 value and returns its index. Passing {} as the shape makes it a
// rank-zero scalar instead of a tensor of one element.
int float_scalar(TfliteBuilder& b, const std::string& name, float value,
                 std::vector<std::int32_t> shape = {1}) {
  return b.add_constant(name, raw_bytes(std::vector<float>{value}), std::move(shape),
                        TensorType::FLOAT32);
}

TEST(FunctionConversion, BinaryOperatorsAndClampsAreTheirLayers) {
  const BinaryCase cases[] = {
      {"POW broadcasts its exponent",
       [](TfliteBuilder& b, int x, int z, int y) {
         b.add_operator(BuiltinOperator::POW, {x, z}, {y});
       },
       {{"y", vynx::Op::pow}},
       {"x", "z"},
       [](double x, double z) { return std::pow(x, z); }},
      {"SQUARED_DIFFERENCE is a difference and its square",
       [](TfliteBuilder& b, int x, int z, int y) {
         // The difference is one layer that the product reads twice, so the subtraction is not
         // written a second time.
         b.add_operator(BuiltinOperator::SQUARED_DIFFERENCE, {x, z}, {y});
       },
       {{"y_bd_difference", vynx::Op::subtract}, {"y", vynx::Op::multiply}},
       {"y_bd_difference", "y_bd_difference"},
       [](double x, double z) { return (x - z) * (x - z); }},
      {"MAXIMUM with a constant 0 is a relu",
       [](TfliteBuilder& b, int x, int, int y) {
         b.add_operator(BuiltinOperator::MAXIMUM, {x, float_scalar(b, "zero", 0.0f)}, {y});
       },
       {{"y", vynx::Op::relu}},
       {"x"},
       [](double x, double) { return std::max(x, 0.0); }},
      {"the constant 0 may come first, and be a scalar",
       [](TfliteBuilder& b, int x, int, int y) {
         b.add_operator(BuiltinOperator::MAXIMUM, {float_scalar(b, "zero", 0.0f, {}), x}, {y});
       },
       {{"y", vynx::Op::relu}},
       {"x"},
       [](double x, double) { return std::max(x, 0.0); }},
      {"MINIMUM(MAXIMUM(x, 0), 6) is a relu6 of x",
       [](TfliteBuilder& b, int x, int, int y) {
         // The two operators must become one layer: the list of layers names only y, so a separate
         // layer for m would fail the case.
         const int m = b.add_tensor("m", {2, 3});
         b.add_operator(BuiltinOperator::MAXIMUM, {x, float_scalar(b, "zero", 0.0f)}, {m});
         b.add_operator(BuiltinOperator::MINIMUM, {m, float_scalar(b, "six", 6.0f)}, {y});
       },
       {{"y", vynx::Op::relu6}},
       {"x"},
       [](double x, double) { return std::clamp(x, 0.0, 6.0); }},
      {"MINIMUM of 6 and a RELU is a relu6",
       [](TfliteBuilder& b, int x, int, int y) {
         // The lower bound comes from a RELU operator here instead of a MAXIMUM, and the 6 is the
         // first operand. The result must still be one relu6 that reads x.
         const int r = b.add_tensor("r", {2, 3});
         b.add_operator(BuiltinOperator::RELU, {x}, {r});
         b.add_operator(BuiltinOperator::MINIMUM, {float_scalar(b, "six", 6.0f), r}, {y});
       },
       {{"y", vynx::Op::relu6}},
       {"x"},
       [](double x, double) { return std::clamp(x, 0.0, 6.0); }},
  };
  // The values fall below 0, on 0, between the bounds and above 6, so a relu and a relu6 give
  // different results at 8.
  const Values x_values{-7.5, -1.0, 0.0, 0.5, 2.0, 8.0};
  const Values z_values{2.0, 0.5, -1.0};
  for (const BinaryCase& c : cases) {
    SCOPED_TRACE(c.label);
    TfliteBuilder b;
    const int x = b.add_input("x", {2, 3});
    const int z = b.add_input("z", {3});
    const int y = b.add_tensor("y", {2, 3});
    c.build(b, x, z, y);
    b.mark_output(y);
    const Converted converted = convert_fixture(b);
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    auto types = layer_types(file);
    // Inputs and constants are dropped before the comparison, so a case says nothing about whether
    // a constant folded into a relu is still written, and need not list the unread z.
    std::erase_if(types, [](const auto& entry) {
      return entry.second == vynx::Op::input || entry.second == vynx::Op::constant;
    });
    EXPECT_EQ(types, c.layers);
    EXPECT_EQ(file.layer("y").inputs, indices_of(file, c.y_inputs));
    // POW of a negative base to a fractional power has no real value.
    const Values x_used =
        c.layers.front().second == vynx::Op::pow ? Values{0.5, 1.0, 1.5, 2.0, 3.0, 4.0} : x_values;
    Values want;
    // The index i % 3 repeats z over the two rows, as broadcasting does. For POW, element 3 is 2.0
    // to the power 2.0, which is 4, and element 5 is 4.0 to the power -1.0, which is 0.25.
    for (std::size_t i = 0; i < x_used.size(); ++i) want.push_back(c.f(x_used[i], z_values[i % 3]));
    expect_values(compute_float_layers(file, {{"x", x_used}, {"z", z_values}}, "y").v, want);
  }
}

TEST(FunctionConversion, AddNSumsEveryOperandOnce) {
  TfliteBuilder b;
  const int x = b.add_input("x", {2, 2});
  const int z = b.add_input("z", {2, 2});
  const int c = b.add_constant("c", floats_of({10, 20, 30, 40}, {2, 2}));
  const int y = b.add_tensor("y", {2, 2});
  // A repeated operand counts twice.
  b.add_operator(BuiltinOperator::ADD_N, {x, z, c, x}, {y});
  b.mark_output(y);
  const Converted converted = convert_fixture(b);
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer("y").type, vynx::Op::add_n);
  // The operands keep their order, the constant is read as a layer like the inputs, and x appears
  // at both of its places. Dropping the repeat would change the sum.
  EXPECT_EQ(file.layer("y").inputs, indices_of(file, {"x", "z", "c", "x"}));
  const Values xv{1, 2, 3, 4}, zv{0.5, 0.25, -1, -2};
  Values want;
  // Element 0 is 2 * 1 + 0.5 + 10 = 12.5 and element 3 is 2 * 4 - 2 + 40 = 46; the factor 2 stands
  // for the two uses of x.
  for (std::size_t i = 0; i < 4; ++i) want.push_back(2 * xv[i] + zv[i] + 10.0 * (i + 1));
  expect_values(compute_float_layers(file, {{"x", xv}, {"z", zv}}, "y").v, want);
}

// relu6, then v - relu(v - 1): exact in float32 for every input, which
// relu(x) - relu(x - 1) is not at 2^24 and above.
TEST(FunctionConversion, ReluZeroToOneClampsThroughRelu6) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 8});
  const int y = b.add_tensor("y", {1, 8});
  b.add_operator(BuiltinOperator::RELU_0_TO_1, {x}, {y});
  b.mark_output(y);
  const Converted converted = convert_fixture(b);
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  auto types = layer_types(file);
  std::erase_if(types, [](const auto& entry) { return entry.second == vynx::Op::input; });
  // The constant 1 is kept in this list because the conversion itself adds it; the model has no
  // such tensor. It comes before the layers that need it.
  EXPECT_EQ(types, (LayerList{{"y_bd_1", vynx::Op::constant},
                              {"y_bd_relu6", vynx::Op::relu6},
                              {"y_bd_minus_1", vynx::Op::subtract},
                              {"y_bd_above_1", vynx::Op::relu},
                              {"y", vynx::Op::subtract}}));
  // The order of the inputs carries the sign: the part above 1 is taken away from the relu6
  // result.
  EXPECT_EQ(file.layer("y").inputs, indices_of(file, {"y_bd_relu6", "y_bd_above_1"}));
  // Float32 numbers, so that the real arithmetic is exact for them.
  const Values xv{-3.0, 0.0, 0.25, 0.999f, 1.0, 1.5, 7.0, 16777218.0};
  Values want;
  for (const double v : xv) want.push_back(std::clamp(v, 0.0, 1.0));
  // A tolerance of zero asks for exact equality at every element.
  expect_values(compute_float_layers(file, {{"x", xv}}, "y").v, want, 0.0);

  // The same steps in float32, as the runtime computes them.
  for (std::size_t i = 0; i < xv.size(); ++i) {
    // Repeats the lowering by hand in float, because the comparison before it would not show a
    // rounding that only float32 steps make. For 0.25 the part above 1 is max(-0.75, 0) = 0, so
    // the input passes unchanged.
    const float v = std::clamp(static_cast<float>(xv[i]), 0.0f, 6.0f);
    const float above = std::max(v - 1.0f, 0.0f);
    EXPECT_EQ(v - above, static_cast<float>(want[i])) << xv[i];
  }
}

// --- quantised forms ------------------------------------------------------------

// x [1, 8] int8 through `build`; the stored values the file's layers give
// for every int8 input, computed in real numbers from each layer's own
// quantisation as the runtime does, against what TensorFlow Lite's kernel
// stores.
struct QuantisedCase {
  const char* label;
  std::function<void(TfliteBuilder&, int x, int y)> build;
  // The type the layer y must have; the test also uses it to choose between the relu and the relu6
  // formula.
  vynx::Op layer;
  std::function<std::int64_t(std::int64_t)> kernel;  // stored x to stored y
};

TEST(FunctionConversion, QuantisedClampsStoreWhatTheKernelsStore) {
  // In this form 0 is stored as -10 and 6 as 6 / 0.05 - 10 = 110, and those are the bytes the
  // constants hold.
  const Quant q{{0.05f}, {-10}};
  // The constant shares the quantisation of the input. The kernels compare stored values, so a
  // bound stored in another form would stand for a different number.
  const auto int8_constant = [&](TfliteBuilder& b, const char* name, std::int8_t v) {
    return b.add_constant(name, raw_bytes(std::vector<std::int8_t>{v}), {1}, TensorType::INT8, q);
  };
  const QuantisedCase cases[] = {
      {"MAXIMUM with the stored 0",
       [&](TfliteBuilder& b, int x, int y) {
         b.add_operator(BuiltinOperator::MAXIMUM, {x, int8_constant(b, "zero", -10)}, {y});
       },
       vynx::Op::relu, [](std::int64_t v) { return std::max<std::int64_t>(v, -10); }},
      {"MINIMUM of that and the stored 6 (110)",
       [&](TfliteBuilder& b, int x, int y) {
         // m carries the same quantisation as x and y, so no step of the chain requantises.
         const int m = b.add_tensor("m", {1, 8}, TensorType::INT8, q);
         b.add_operator(BuiltinOperator::MAXIMUM, {x, int8_constant(b, "zero", -10)}, {m});
         b.add_operator(BuiltinOperator::MINIMUM, {m, int8_constant(b, "six", 110)}, {y});
       },
       vynx::Op::relu6, [](std::int64_t v) { return std::clamp<std::int64_t>(v, -10, 110); }},
  };
  for (const QuantisedCase& c : cases) {
    SCOPED_TRACE(c.label);
    TfliteBuilder b;
    const int x = b.add_input("x", {1, 8}, TensorType::INT8, q);
    const int y = b.add_tensor("y", {1, 8}, TensorType::INT8, q);
    c.build(b, x, y);
    b.mark_output(y);
    const Converted converted = convert_fixture(b);
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    const vynx::LayerT& layer = file.layer("y");
    EXPECT_EQ(layer.type, c.layer);
    EXPECT_EQ(layer.inputs, indices_of(file, {"x"}));
    // The layer must carry the output's own scale and zero point, since the stored values worked
    // out next depend on both.
    EXPECT_EQ(layer.scale, std::vector<float>{0.05f});
    EXPECT_EQ(layer.zero, std::vector<std::int32_t>{-10});
    // Goes through all 256 stored values. Stored 120 is (120 + 10) * 0.05 = 6.5, is clamped to 6
    // by the relu6 and stored as 110; stored -128 is -5.9, which becomes 0 and is stored as -10.
    // The kernel's clamp of the stored value gives the same two numbers.
    for (std::int64_t v = -128; v <= 127; ++v) {
      const double real = (v + 10) * 0.05;
      const double clamped =
          c.layer == vynx::Op::relu ? std::max(real, 0.0) : std::clamp(real, 0.0, 6.0);
      EXPECT_EQ(testkit::stored_of(testkit::quant_of(layer), clamped), c.kernel(v)) << v;
    }
  }
}

// RELU_N1_TO_1, as an operator and fused into the operators whose kernels
// clamp: a float result is clamped to [-1, 1] exactly by steps of the
// layers the runtime has, computed here against min(max(v, -1), 1) of what
// the operator computes before its activation, at values inside, on and
// beyond both bounds.
TEST(FunctionConversion, AClampToOneConvertsAsAnOperatorAndFusedIntoEachHost) {
  // Sixteen values from -3 to 3 in steps of 0.4. Both input shapes used here, {1, 2, 2, 4} and {1,
  // 16}, hold sixteen elements, so one list serves every case.
  Values xv;
  for (int i = 0; i < 16; ++i) xv.push_back(-3.0 + 0.4 * i);
  // Sets the two bounds outright, so that they are hit exactly and do not depend on how the steps
  // of 0.4 round.
  xv[5] = -1.0, xv[10] = 1.0;
  std::vector<float> weights;
  // The term (i * 7) % 11 - 5 runs through -5 to 5, so the weights mix signs within -1.5 to 1.5.
  // They fill three rows of 16, one for each output unit.
  for (int i = 0; i < 3 * 16; ++i) weights.push_back(0.3f * static_cast<float>((i * 7) % 11 - 5));
  struct Case {
    const char* label;
    std::function<void(TfliteBuilder&, int x, int y)> build;
    std::vector<std::int32_t> shape;
    // Computes in double what the operator gives without its activation; the test then applies the
    // clamp itself, in one place for all cases.
    std::function<Values(const Values&)> before;  // the value before the clamp
    // Only FULLY_CONNECTED replaces this default.
    std::vector<std::int32_t> input{1, 2, 2, 4};
  };
  const Case cases[] = {
      {"RELU_N1_TO_1",
       [](TfliteBuilder& b, int x, int y) {
         b.add_operator(BuiltinOperator::RELU_N1_TO_1, {x}, {y});
       },
       {1, 2, 2, 4}, [](const Values& v) { return v; }},
      {"ADD",
       [&](TfliteBuilder& b, int x, int y) {
         // Adding x to itself doubles the range to -6 to 6, so several sums pass the bounds
         // although their inputs lie within them: -0.6 becomes -1.2.
         b.add_operator(BuiltinOperator::ADD, {x, x}, {y},
                        testkit::options_of<tflite::AddOptionsT>([](auto& o) {
                          o.fused_activation_function = ActivationFunctionType::RELU_N1_TO_1;
                        }));
       },
       {1, 2, 2, 4},
       [](const Values& v) {
         Values r;
         for (const double e : v) r.push_back(e + e);
         return r;
       }},
      {"MUL",
       [&](TfliteBuilder& b, int x, int y) {
         // One element is broadcast over the whole input. The factor 0.75 is exact in binary, so
         // it adds no rounding of its own to the products.
         const int k = b.add_constant("k", floats_of({0.75f}, {1}));
         b.add_operator(BuiltinOperator::MUL, {x, k}, {y},
                        testkit::options_of<tflite::MulOptionsT>([](auto& o) {
                          o.fused_activation_function = ActivationFunctionType::RELU_N1_TO_1;
                        }));
       },
       {1, 2, 2, 4},
       [](const Values& v) {
         Values r;
         for (const double e : v) r.push_back(e * 0.75);
         return r;
       }},
      {"FULLY_CONNECTED",
       [&](TfliteBuilder& b, int x, int y) {
         const int w = b.add_constant("w", floats_of(weights, {3, 16}));
         // The index -1 marks the optional bias as absent, so the wanted value is the plain
         // product of weights and input.
         b.add_operator(BuiltinOperator::FULLY_CONNECTED, {x, w, -1}, {y},
                        testkit::fully_connected_options(ActivationFunctionType::RELU_N1_TO_1));
       },
       {1, 3},
       [&](const Values& v) {
         Values r(3, 0.0);
         // The weights of unit u start at u * 16, which matches the {3, 16} shape of the constant.
         for (std::size_t u = 0; u < 3; ++u)
           for (std::size_t k = 0; k < 16; ++k) r[u] += weights[u * 16 + k] * v[k];
         return r;
       },
       {1, 16}},
      {"AVERAGE_POOL_2D",
       [](TfliteBuilder& b, int x, int y) {
         b.add_operator(BuiltinOperator::AVERAGE_POOL_2D, {x}, {y},
                        testkit::pool2d_options(tflite::Padding::VALID, 1, 1, 1, 2,
                                                ActivationFunctionType::RELU_N1_TO_1));
       },
       {1, 1, 2, 4},
       [](const Values& v) {
         Values r;
         // The output {1, 1, 2, 4} has lost its second row: each element is the mean of two values
         // one row apart, and a row holds 2 * 4 = 8 values. Element 0 is (-3 + 0.2) / 2 = -1.4,
         // which the clamp turns into -1.
         for (std::size_t i = 0; i < 8; ++i) r.push_back((v[i] + v[i + 8]) / 2);
         return r;
       }},
      {"MAX_POOL_2D",
       [](TfliteBuilder& b, int x, int y) {
         b.add_operator(BuiltinOperator::MAX_POOL_2D, {x}, {y},
                        testkit::pool2d_options(tflite::Padding::VALID, 1, 1, 2, 1,
                                                ActivationFunctionType::RELU_N1_TO_1));
       },
       {1, 2, 1, 4},
       [](const Values& v) {
         Values r;
         // This window joins the two columns and keeps the rows, so the two values lie 4 apart,
         // one set of channels. In row 1, channel 0 is max(0.2, 1.8) = 1.8, which the clamp turns
         // into 1.
         for (std::size_t row = 0; row < 2; ++row)
           for (std::size_t c = 0; c < 4; ++c)
             r.push_back(std::max(v[row * 8 + c], v[row * 8 + 4 + c]));
         return r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TfliteBuilder b;
    const int x = b.add_input("x", c.input);
    const int y = b.add_tensor("y", c.shape);
    c.build(b, x, y);
    b.mark_output(y);
    const Converted converted = convert_fixture(b);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    Values want;
    // The clamp comes after the operator's own arithmetic, as a fused activation does; clamping
    // the inputs first would give other sums and means.
    for (const double v : c.before(xv)) want.push_back(std::clamp(v, -1.0, 1.0));
    expect_values(compute_float_layers(converted.file, {{"x", xv}}, "y").v, want, 1e-6);
  }
}

// Quantised, TensorFlow Lite clamps to the stored -1 and 1 of the output:
// an output that holds no more needs no clamp, the operator only its
// requantisation; one that holds more (the converter's usual [-1, 1] in
// steps of 2/255 reaches 1 + 1/255) is clamped in real numbers between a
// dequant and a quant. Every int8 input stores what the kernel stores; a
// result of no quantisation is refused, since no layer clamps it.
TEST(FunctionConversion, AQuantisedClampToOneStoresWhatTheKernelsStore) {
  // This input form holds real values from -5.9 to 6.85, well beyond both bounds, so both sides of
  // the clamp are reached even without the doubling of the ADD.
  const Quant in{{0.05f}, {-10}};
  // Builds a model of one operator in either of two forms: an ADD of x with itself that carries
  // the clamp as its fused activation, or the clamp as an operator of its own. Only the
  // quantisation of the output varies otherwise.
  const auto model = [&](bool fused, const Quant& out) {
    TfliteBuilder b;
    const int x = b.add_input("x", {1, 256}, TensorType::INT8, in);
    const int y = b.add_tensor("y", {1, 256}, TensorType::INT8, out);
    if (fused)
      b.add_operator(BuiltinOperator::ADD, {x, x}, {y},
                     testkit::options_of<tflite::AddOptionsT>([](auto& o) {
                       o.fused_activation_function = ActivationFunctionType::RELU_N1_TO_1;
                     }));
    else
      b.add_operator(BuiltinOperator::RELU_N1_TO_1, {x}, {y});
    b.mark_output(y);
    return b;
  };
  const struct {
    const char* label;
    bool fused;
    Quant out;
    // Shows which path the conversion took. With scale 1/128 and zero point 0, stored values cover
    // just -1 to 127/128, so saturation already clamps and the ADD itself can be the last layer.
    // With scale 1/64 they cover -2 to 127/64, so the clamp needs steps of its own and y becomes
    // the closing quant.
    vynx::Op last;  // the type of the layer "y"
  } cases[] = {
      {"ADD into [-1, 127/128]", true, {{1.0f / 128}, {0}}, vynx::Op::add},
      {"RELU_N1_TO_1 into [-1, 127/128]", false, {{1.0f / 128}, {0}}, vynx::Op::quant},
      {"ADD into [-2, 127/64]", true, {{1.0f / 64}, {0}}, vynx::Op::quant},
      {"RELU_N1_TO_1 into [-2, 127/64]", false, {{1.0f / 64}, {0}}, vynx::Op::quant},
      {"ADD into [-1, 1 + 1/255]", true, {{2.0f / 255}, {-1}}, vynx::Op::quant},
      {"RELU_N1_TO_1 into [-1, 1 + 1/255]", false, {{2.0f / 255}, {-1}}, vynx::Op::quant},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Converted converted = convert_fixture(model(c.fused, c.out));
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    EXPECT_EQ(file.layer("y").type, c.last);
    Values xs;
    // Lists every int8 value once, in rising order, which fills the {1, 256} input.
    for (std::int64_t v = -128; v <= 127; ++v) xs.push_back(static_cast<double>(v));
    const Values got = testkit::stored_layer_values(file, {{"x", xs}}, "y");
    ASSERT_EQ(got.size(), xs.size());
    const double scale = c.out.scale.front();
    const double zero = static_cast<double>(c.out.zero_point.front());
    // The kernel's result in the output's form, then the clamp to its
    // stored -1 and 1 (rounded half away from zero).
    const double low = std::max(-128.0, zero + std::round(-1.0 / scale));
    // Both bounds are kept within int8. With scale 1/64 they are -64 and 64; with scale 1/128 the
    // 1 would be stored as 128, so the upper bound is 127.
    const double high = std::min(127.0, zero + std::round(1.0 / scale));
    for (std::size_t i = 0; i < xs.size(); ++i) {
      // The factor 2 stands for the ADD of x with itself. A stored 0 is 0.5 in real terms, or 1.0
      // once doubled, which in steps of 1/64 is stored as 32 and 64.
      const double real = (xs[i] + 10) * 0.05f * (c.fused ? 2 : 1);
      const double stored = std::clamp(std::round(real / scale) + zero, -128.0, 127.0);
      // The addition in the runtime's fixed-point arithmetic may round a
      // step away from the real sum; the clamp holds exactly.
      EXPECT_LE(std::abs(got[i] - std::clamp(stored, low, high)), 1.0) << xs[i];
      // The bounds have no tolerance. A result one step beyond them would pass the comparison
      // before this one but must fail here.
      EXPECT_GE(got[i], low) << xs[i];
      EXPECT_LE(got[i], high) << xs[i];
    }
  }
  // An int32 sum has no scale, so there is no output range whose saturation could stand in for the
  // clamp, and no real value to clamp between a dequant and a quant.
  TfliteBuilder wide;
  const int a = wide.add_input("a", {4}, TensorType::INT32);
  const int y = wide.add_tensor("y", {4}, TensorType::INT32);
  wide.add_operator(BuiltinOperator::ADD, {a, a}, {y},
                    testkit::options_of<tflite::AddOptionsT>([](auto& o) {
                      o.fused_activation_function = ActivationFunctionType::RELU_N1_TO_1;
                    }));
  wide.mark_output(y);
  const Error error = testkit::error_of([&] { convert_fixture(wide); });
  EXPECT_EQ(std::string(error.what()),
            "operator 0 (ADD) 'y': the fused activation RELU_N1_TO_1 of its int32 output cannot "
            "be written: no layer clamps to [-1, 1]");
}

// MAXIMUM(MINIMUM(x, 6), 0), the relu6 clamp nested the other way, in every
// operand order: the minimum, read only by the maximum, is a relu6 of x and
// the maximum a relu of that. Every int8 input through both layers stores
// what the kernels store; a minimum that another reader sees unclamped at 0
// stays refused.
TEST(FunctionConversion, AQuantisedMaximumOfAMinimumWithSixIsARelu6InEveryOperandOrder) {
  const Quant q{{0.05f}, {-10}};
  const auto int8_constant = [&](TfliteBuilder& b, const char* name, std::int8_t v) {
    return b.add_constant(name, raw_bytes(std::vector<std::int8_t>{v}), {1}, TensorType::INT8, q);
  };
  // The two flags give four models. The bound may stand on either side of each operator, and the
  // layers must be the same in all four.
  for (const bool six_first : {false, true}) {
    for (const bool zero_first : {false, true}) {
      SCOPED_TRACE(std::string(six_first ? "MINIMUM(6, x)" : "MINIMUM(x, 6)") + " in " +
                   (zero_first ? "MAXIMUM(0, m)" : "MAXIMUM(m, 0)"));
      TfliteBuilder b;
      const int x = b.add_input("x", {1, 8}, TensorType::INT8, q);
      const int six = int8_constant(b, "six", 110);
      const int m = b.add_tensor("m", {1, 8}, TensorType::INT8, q);
      b.add_operator(BuiltinOperator::MINIMUM, six_first ? std::vector<int>{six, x}
                                                         : std::vector<int>{x, six},
                     {m});
      const int zero = int8_constant(b, "zero", -10);
      const int y = b.add_tensor("y", {1, 8}, TensorType::INT8, q);
      b.add_operator(BuiltinOperator::MAXIMUM, zero_first ? std::vector<int>{zero, m}
                                                          : std::vector<int>{m, zero},
                     {y});
      b.mark_output(y);
      const Converted converted = convert_fixture(b);
      const testkit::VynFile& file = converted.file;
      ASSERT_TRUE(file.ok()) << file.problem();
      // Unlike the nesting with the maximum inside, both operators keep a layer here. Writing the
      // minimum as a relu6 also cuts it off at 0, which changes nothing for y: max(min(x, 6), 0)
      // equals max(relu6(x), 0).
      const vynx::LayerT& minimum = file.layer("m");
      const vynx::LayerT& maximum = file.layer("y");
      EXPECT_EQ(minimum.type, vynx::Op::relu6);
      EXPECT_EQ(minimum.inputs, indices_of(file, {"x"}));
      EXPECT_EQ(maximum.type, vynx::Op::relu);
      EXPECT_EQ(maximum.inputs, indices_of(file, {"m"}));
      // Runs both layers by hand, storing and reading back between them. Stored 120 is 6.5,
      // clamped to 6 and stored as 110, and the relu leaves it there. Stored -128 is -5.9, becomes
      // 0, is stored as -10 and stays so. The kernels' two comparisons come to a clamp of the
      // stored value to -10 and 110.
      for (std::int64_t v = -128; v <= 127; ++v) {
        const testkit::LayerQuant in = testkit::quant_of(minimum);
        const double clamped = std::clamp(testkit::real_of(in, static_cast<double>(v)), 0.0, 6.0);
        const double stored = testkit::stored_of(in, clamped);
        const testkit::LayerQuant out = testkit::quant_of(maximum);
        const double kept = std::max(testkit::real_of(out, stored), 0.0);
        const std::int64_t kernel = std::clamp<std::int64_t>(v, -10, 110);
        EXPECT_EQ(testkit::stored_of(out, kept), static_cast<double>(kernel)) << v;
      }
    }
  }
  // The minimum is also a model output, so its values below 0 are seen.
  TfliteBuilder seen;
  const int x = seen.add_input("x", {1, 8}, TensorType::INT8, q);
  const int m = seen.add_tensor("m", {1, 8}, TensorType::INT8, q);
  seen.add_operator(BuiltinOperator::MINIMUM, {x, int8_constant(seen, "six", 110)}, {m});
  const int y = seen.add_tensor("y", {1, 8}, TensorType::INT8, q);
  seen.add_operator(BuiltinOperator::MAXIMUM, {m, int8_constant(seen, "zero", -10)}, {y});
  seen.mark_output(y);
  // This second output is what changes the outcome. A stored -20 is -0.5 and must leave m as -20,
  // whereas a relu6 would store -10 there.
  seen.mark_output(m);
  const Error error = testkit::error_of([&] { convert_fixture(seen); });
  // The refusal names the minimum, operator 0, and not the maximum that follows it.
  EXPECT_EQ(std::string(error.what()),
            "operator 0 (MINIMUM) 'm': the minimum of 'x' and 'six' is not supported; only that "
            "of a relu and a constant 6, a relu6, converts");
}

// RELU_0_TO_1 into an output whose stored range ends at 1: one relu, the
// saturation of the output doing the upper clamp.
TEST(FunctionConversion, QuantisedReluZeroToOneIsARelu) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 8}, TensorType::INT8, Quant{{0.02f}, {0}});
  // Stored -128 stands for 0 and stored 127 for 255 / 255 = 1, so the form has no room for
  // anything above 1.
  const int y = b.add_tensor("y", {1, 8}, TensorType::INT8, Quant{{1.0f / 255}, {-128}});
  b.add_operator(BuiltinOperator::RELU_0_TO_1, {x}, {y});
  b.mark_output(y);
  const Converted converted = convert_fixture(b);
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  const vynx::LayerT& layer = file.layer("y");
  EXPECT_EQ(layer.type, vynx::Op::relu);
  EXPECT_EQ(layer.inputs, indices_of(file, {"x"}));
  const testkit::LayerQuant quant = testkit::quant_of(layer);
  // Stored 100 is 2.0, which would be 510 - 128 = 382 and saturates at 127, the stored 1. Negative
  // inputs are cut to 0 by the relu and stored as -128.
  for (std::int64_t v = -128; v <= 127; ++v) {
    const double real = static_cast<double>(v) * 0.02f;
    // The kernel requantises, then clamps to the stored 0 and 1.
    const double stored = std::round(real / quant.scale) - 128;
    // The upper bound works out as 255 - 128 = 127, which is also the int8 limit, so the kernel's
    // clamp and the saturation agree.
    const double kernel = std::clamp(stored, -128.0, std::round(1.0 / quant.scale) - 128);
    EXPECT_EQ(testkit::stored_of(quant, std::max(real, 0.0)), kernel) << v;
  }
}

// RSQRT's int8 kernel: the rsqrt layer in the output's quantisation.
TEST(FunctionConversion, Int8RsqrtKeepsTheOutputsQuantisation) {
  TfliteBuilder b;
  // With zero point -128 the input holds no negative value; its lowest stored value stands for 0.
  const int x = b.add_input("x", {1, 8}, TensorType::INT8, Quant{{0.02f}, {-128}});
  const int y = b.add_tensor("y", {1, 8}, TensorType::INT8, Quant{{0.05f}, {-128}});
  b.add_operator(BuiltinOperator::RSQRT, {x}, {y});
  b.mark_output(y);
  const Converted converted = convert_fixture(b);
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  const vynx::LayerT& layer = converted.file.layer("y");
  EXPECT_EQ(layer.type, vynx::Op::rsqrt);
  // The layer stays int8 with its own scale and zero point, so the conversion keeps the
  // computation quantised, unlike the float form, which becomes a division by a square root. This
  // test checks the layer's form and not its values.
  EXPECT_EQ(layer.datatype, vynx::Datatype::I8);
  EXPECT_EQ(layer.scale, std::vector<float>{0.05f});
  EXPECT_EQ(layer.zero, std::vector<std::int32_t>{-128});
}

// The int8 kernel rounds once, after squaring: the file squares the real
// values in float32 and stores the result once, in the output's form.
TEST(FunctionConversion, Int8SquaredDifferenceSquaresInFloatBetweenDequantAndQuant) {
  TfliteBuilder b;
  // All three tensors have different scales and zero points, so mixing up any two of them would
  // show in the stored results.
  const Quant xq{{0.05f}, {3}}, zq{{0.03f}, {-7}}, yq{{0.2f}, {-128}};
  const int x = b.add_input("x", {2, 4}, TensorType::INT8, xq);
  const int z = b.add_input("z", {4}, TensorType::INT8, zq);
  const int y = b.add_tensor("y", {2, 4}, TensorType::INT8, yq);
  b.add_operator(BuiltinOperator::SQUARED_DIFFERENCE, {x, z}, {y});
  b.mark_output(y);
  const Converted converted = convert_fixture(b);
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  auto types = layer_types(file);
  std::erase_if(types, [](const auto& entry) { return entry.second == vynx::Op::input; });
  // The operands leave their stored form first, and only the last layer returns to one; in between
  // nothing is rounded to int8.
  EXPECT_EQ(types, (LayerList{{"y_bd_dequant_x", vynx::Op::dequant},
                              {"y_bd_dequant_y", vynx::Op::dequant},
                              {"y_bd_difference", vynx::Op::subtract},
                              {"y_bd_square", vynx::Op::multiply},
                              {"y", vynx::Op::quant}}));
  EXPECT_EQ(file.layer("y_bd_dequant_x").inputs, indices_of(file, {"x"}));
  // The suffix _y goes with the second operand, not with a tensor of that name: this layer reads
  // the input z.
  EXPECT_EQ(file.layer("y_bd_dequant_y").inputs, indices_of(file, {"z"}));
  EXPECT_EQ(file.layer("y_bd_square").inputs,
            indices_of(file, {"y_bd_difference", "y_bd_difference"}));
  // An empty scale shows that these layers hold real numbers. A scale on any of them would mean a
  // further rounding before the final one.
  for (const char* real : {"y_bd_dequant_x", "y_bd_difference", "y_bd_square"})
    EXPECT_TRUE(file.layer(real).scale.empty()) << real;
  const testkit::LayerQuant quant = testkit::quant_of(file.layer("y"));
  EXPECT_EQ(quant.scale, 0.2f);
  EXPECT_EQ(quant.zero, -128);
  // Each layer as written: the inputs' real values, then one rounding.
  const std::vector<std::int64_t> xs{-128, -20, 3, 40, 90, 127, 0, -1}, zs{-7, 100, -128, 20};
  for (std::size_t i = 0; i < xs.size(); ++i) {
    // The real values are read through the quantisation the file carries for its inputs, so an
    // input written with a wrong scale or zero point would show here.
    const double xr = testkit::real_of(testkit::quant_of(file.layer("x")), xs[i]);
    const double zr = testkit::real_of(testkit::quant_of(file.layer("z")), zs[i % 4]);
    // Worked out from the scales and zero points stated at the top, without the file. For x = 90
    // and z = -7 the difference is 87 * 0.05 - 0 = 4.35, its square 18.9225, and 18.9225 / 0.2
    // rounds to 95, stored as -33.
    const double exact = ((xs[i] - 3) * 0.05 - (zs[i % 4] + 7) * 0.03) *
                         ((xs[i] - 3) * 0.05 - (zs[i % 4] + 7) * 0.03);
    EXPECT_EQ(testkit::stored_of(quant, (xr - zr) * (xr - zr)),
              std::clamp(std::round(exact / 0.2) - 128, -128.0, 127.0))
        << xs[i] << ", " << zs[i % 4];
  }
}

// Converts a model that must be refused and returns the message for comparison. It also checks
// that the message holds no line break. That check is an EXPECT because the ASSERT forms return
// without a value and cannot be used in a function that returns a string.
std::string refusal_line(const TfliteBuilder& b) {
  const Error error = testkit::error_of([&] { convert_fixture(b); });
  const std::string message = error.what();
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  return message;
}

TEST(FunctionConversion, FormsNoLayerComputesAreRefusedWithOneLine) {
  const Quant q{{0.05f}, {0}};
  // Returns a build function for a model with a single one-input operator. The inner lambda copies
  // its captures, because it runs later, when the arguments of this call are gone.
  const auto one_operator = [](BuiltinOperator op, TensorType type, Quant in, Quant out) {
    return [=](TfliteBuilder& b) {
      const int x = b.add_input("x", {1, 8}, type, in);
      const int y = b.add_tensor("y", {1, 8}, type, out);
      b.add_operator(op, {x}, {y});
      b.mark_output(y);
    };
  };
  // The same for two operands. With a null second the other operand is an input z stored like x;
  // otherwise second adds it to the model and returns its index. A quant of nullopt leaves all the
  // tensors without a scale.
  const auto two_operands = [](BuiltinOperator op, TensorType type, std::optional<Quant> quant,
                               std::function<int(TfliteBuilder&)> second) {
    return [=](TfliteBuilder& b) {
      const int x = b.add_input("x", {1, 8}, type, quant);
      const int z = second ? second(b) : b.add_input("z", {1, 8}, type, quant);
      const int y = b.add_tensor("y", {1, 8}, type, quant);
      b.add_operator(op, {x, z}, {y});
      b.mark_output(y);
    };
  };
  // A bound stored in q, whose zero point is -10 and scale 0.05.
  const auto stored_bound = [&](std::int8_t value) {
    return [=](TfliteBuilder& b) {
      return b.add_constant("bound", raw_bytes(std::vector<std::int8_t>{value}), {1},
                            TensorType::INT8, q);
    };
  };
  // The message is the whole text, compared by equality, so a change in the converter's wording
  // has to be made here as well.
  struct Case {
    const char* label;
    std::function<void(TfliteBuilder&)> build;
    std::string message;
  };
  // A refusal can hang on the type alone, as for LOG, on the exact integer width, as for the int16
  // and uint8 RSQRT, or on what the output can hold. In the RELU_0_TO_1 case the scale 2/255 lets
  // stored 127 stand for 2, so saturation would not stop at 1.
  const Case cases[] = {
      {"int8 LOG", one_operator(BuiltinOperator::LOG, TensorType::INT8, q, q),
       "operator 0 (LOG) 'y': LOG is not supported in its quantised form (int8)"},
      {"int8 SQUARE", one_operator(BuiltinOperator::SQUARE, TensorType::INT8, q, q),
       "operator 0 (SQUARE) 'y': SQUARE is not supported in its quantised form (int8)"},
      {"int16 RSQRT", one_operator(BuiltinOperator::RSQRT, TensorType::INT16, q, q),
       "operator 0 (RSQRT) 'y': RSQRT is not supported in its quantised form (int16)"},
      {"uint8 RSQRT", one_operator(BuiltinOperator::RSQRT, TensorType::UINT8, q, q),
       "operator 0 (RSQRT) 'y': RSQRT is not supported in its quantised form (uint8)"},
      {"int8 POW", two_operands(BuiltinOperator::POW, TensorType::INT8, q, nullptr),
       "operator 0 (POW) 'y': POW is not supported in its quantised form (int8)"},
      {"uint8 SQUARED_DIFFERENCE",
       two_operands(BuiltinOperator::SQUARED_DIFFERENCE, TensorType::UINT8, q, nullptr),
       "operator 0 (SQUARED_DIFFERENCE) 'y': SQUARED_DIFFERENCE is not supported in its "
       "quantised form (uint8)"},
      {"int8 SQUARED_DIFFERENCE of values without scales",
       two_operands(BuiltinOperator::SQUARED_DIFFERENCE, TensorType::INT8, std::nullopt, nullptr),
       "operator 0 (SQUARED_DIFFERENCE) 'y': SQUARED_DIFFERENCE is not supported in its "
       "quantised form (int8) unless both operands are quantised int8"},
      {"int8 ADD_N", two_operands(BuiltinOperator::ADD_N, TensorType::INT8, q, nullptr),
       "operator 0 (ADD_N) 'y': ADD_N is not supported in its quantised form (int8)"},
      {"int16 MAXIMUM", two_operands(BuiltinOperator::MAXIMUM, TensorType::INT16, q, nullptr),
       "operator 0 (MAXIMUM) 'y': MAXIMUM is not supported in its quantised form (int16)"},
      {"RELU_0_TO_1 into an int8 output that holds 2",
       one_operator(BuiltinOperator::RELU_0_TO_1, TensorType::INT8, q, Quant{{2.0f / 255}, {-128}}),
       "operator 0 (RELU_0_TO_1) 'y': RELU_0_TO_1 is not supported in its quantised form (int8) "
       "when its output holds values above 1"},
      {"a quantised maximum with 1",
       two_operands(BuiltinOperator::MAXIMUM, TensorType::INT8, q, stored_bound(10)),
       "operator 0 (MAXIMUM) 'y': the maximum of 'x' and 'bound' is not supported; only that of "
       "a tensor and a constant 0, a relu, converts"},
      {"a quantised minimum with 6 of a tensor no relu makes",
       two_operands(BuiltinOperator::MINIMUM, TensorType::INT8, q, stored_bound(110)),
       "operator 0 (MINIMUM) 'y': the minimum of 'x' and 'bound' is not supported; only that of "
       "a relu and a constant 6, a relu6, converts"},
      {"a quantised maximum with a 0 quantised unlike its input",
       [&](TfliteBuilder& b) {
         const int x = b.add_input("x", {1, 8}, TensorType::INT8, q);
         // Stored -128 is 0 in the constant's own form, but it is also the lowest int8 value. A
         // maximum of the stored values would return x unchanged and clamp nothing.
         const int zero = b.add_constant("zero", raw_bytes(std::vector<std::int8_t>{-128}), {1},
                                         TensorType::INT8, Quant{{0.1f}, {-128}});
         const int y = b.add_tensor("y", {1, 8}, TensorType::INT8, q);
         b.add_operator(BuiltinOperator::MAXIMUM, {zero, x}, {y});
         b.mark_output(y);
       },
       "operator 0 (MAXIMUM) 'y': the constant 'zero' holds 0 quantised with scale [0.1] and "
       "zero point [-128], its input 'x' with scale [0.05] and zero point [0]; MAXIMUM compares "
       "the stored values, so the constant must be quantised like the input"},
      {"a quantised minimum of a relu with a 6 quantised unlike the relu",
       [&](TfliteBuilder& b) {
         const int x = b.add_input("x", {1, 8}, TensorType::INT8, q);
         const int r = b.add_tensor("r", {1, 8}, TensorType::INT8, q);
         b.add_operator(BuiltinOperator::RELU, {x}, {r});
         // The constant holds (-68 + 128) * 0.1 = 6, while r stores 6 as 120. Comparing stored
         // values would cap r at -68, which in its form is -3.4. The RELU comes first, so the
         // refusal names operator 1.
         const int six = b.add_constant("six", raw_bytes(std::vector<std::int8_t>{-68}), {1},
                                        TensorType::INT8, Quant{{0.1f}, {-128}});
         const int y = b.add_tensor("y", {1, 8}, TensorType::INT8, q);
         b.add_operator(BuiltinOperator::MINIMUM, {r, six}, {y});
         b.mark_output(y);
       },
       "operator 1 (MINIMUM) 'y': the constant 'six' holds 6 quantised with scale [0.1] and "
       "zero point [-128], its input 'r' with scale [0.05] and zero point [0]; MINIMUM compares "
       "the stored values, so the constant must be quantised like the input"},
      {"a quantised maximum that would requantise",
       [&](TfliteBuilder& b) {
         const int x = b.add_input("x", {1, 8}, TensorType::INT8, q);
         const int zero = b.add_constant("zero", raw_bytes(std::vector<std::int8_t>{0}), {1},
                                         TensorType::INT8, q);
         // Stored 20 is 1.0 in the input's form and 2.0 in this one, so passing a stored value
         // through would double the number it stands for.
         const int y = b.add_tensor("y", {1, 8}, TensorType::INT8, Quant{{0.1f}, {0}});
         b.add_operator(BuiltinOperator::MAXIMUM, {x, zero}, {y});
         b.mark_output(y);
       },
       "operator 0 (MAXIMUM) 'y': MAXIMUM computes on the stored values, so the output must be "
       "quantised like the input; its input is quantised with scale [0.05] and zero point [0], "
       "its output with scale [0.1] and zero point [0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh builder for each case keeps tensors and operator numbers from carrying over; the
    // messages count operators from 0 in their own model.
    TfliteBuilder b;
    c.build(b);
    EXPECT_EQ(refusal_line(b), c.message);
  }
}

}  // namespace
}  // namespace bryndal
