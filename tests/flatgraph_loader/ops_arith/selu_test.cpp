// selu as TensorFlow writes a Keras selu activation, GREATER and SELECT_V2
// around the two scaled branches, converts to layers that compute it from
// x; comparisons and selections of computed values otherwise are refused
// before the import, every one of them in the one line.

#include <cmath>
#include <limits>

#include "arith_fixtures.h"
#include "kit/error_capture.h"
#include "kit/rounded_layers.h"

namespace bryndal {
namespace tflite_selu_test {

using namespace arith_test;
using testkit::Values;

constexpr double kScale = 1.0507009873554804934193349852946;
constexpr double kAlpha = 1.6732632423543772848170429916717;
constexpr float kInf = std::numeric_limits<float>::infinity();

int scalar(TfliteBuilder& b, const std::string& name, double value) {
  return b.add_constant(name, raw_bytes(std::vector<float>{static_cast<float>(value)}), {},
                        TensorType::FLOAT32);
}

struct SeluParts {
  double zero = 0.0;         // what GREATER compares x with
  bool branches_swapped = false;
};

// SELECT_V2(GREATER(x, 0), MUL(x, a), MUL(SUB(EXP(x), 1), b)) of x [1, n],
// the operators TensorFlow's converter writes for keras.activations.selu.
TfliteBuilder selu_model(std::int32_t n, const SeluParts& parts = {}) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, n});
  const int above = b.add_tensor("above", {1, n}, TensorType::BOOL);
  b.add_operator(BuiltinOperator::GREATER, {x, scalar(b, "zero", parts.zero)}, {above});
  const int scaled = b.add_tensor("scaled", {1, n});
  b.add_operator(BuiltinOperator::MUL, {x, scalar(b, "scale", kScale)}, {scaled});
  const int e = b.add_tensor("e", {1, n});
  b.add_operator(BuiltinOperator::EXP, {x}, {e});
  const int minus_one = b.add_tensor("minus_one", {1, n});
  b.add_operator(BuiltinOperator::SUB, {e, scalar(b, "one", 1.0)}, {minus_one});
  const int below = b.add_tensor("below", {1, n});
  b.add_operator(BuiltinOperator::MUL, {scalar(b, "negative", kScale * kAlpha), minus_one},
                 {below});
  const int y = b.add_tensor("y", {1, n});
  b.add_operator(BuiltinOperator::SELECT_V2,
                 parts.branches_swapped ? std::vector<int>{above, below, scaled}
                                        : std::vector<int>{above, scaled, below},
                 {y});
  b.mark_output(y);
  return b;
}

TEST(TfliteSelu, TheSelectionOfSelusFormIsComputedFromX) {
  const Values x{-kInf, -100.0, -3.0, -1.0, -1e-3, -1e-30, 0.0, 1e-30, 1e-3, 0.5, 2.0, 80.0, kInf};
  const auto n = static_cast<std::int32_t>(x.size());
  const Converted converted = convert_fixture(selu_model(n));
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  // No comparison or selection reaches the file: layers compute selu.
  for (const char* name : {"above", "scaled", "e", "minus_one", "below"})
    EXPECT_FALSE(converted.file.layer_index(name)) << name;
  const Values got = testkit::rounded_values(converted.file, {{"x", x}}, "y");
  ASSERT_EQ(got.size(), x.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double want = x[k] > 0 ? kScale * x[k] : kScale * kAlpha * std::expm1(x[k]);
    if (std::isinf(want)) {
      EXPECT_EQ(got[k], want) << "at x = " << x[k];
      continue;
    }
    EXPECT_NEAR(got[k], want, 4e-7 * std::max(1.0, std::abs(want))) << "at x = " << x[k];
  }
}

// Every comparison and selection of computed values that is no part of
// selu is named, with why and the option that ends the model before them.
TEST(TfliteSelu, OtherComparisonsAndSelectionsOfComputedValuesAreRefusedTogether) {
  const struct {
    const char* label;
    TfliteBuilder model;
    std::string line;
  } cases[] = {
      {"a comparison with 0.5", selu_model(4, {.zero = 0.5}),
       "model bytes: 2 operator types have no converter here: GREATER (1 node, 'above': its "
       "operands are computed when the model runs, and no layer of the model file compares "
       "values), SELECT_V2 (1 node, 'y': its operands are computed when the model runs, and no "
       "layer of the model file selects between values element by element); --subgraph-outputs "
       "can end the model before them (--list-operators lists what converts)"},
      {"the branches the other way round", selu_model(4, {.branches_swapped = true}),
       "model bytes: 2 operator types have no converter here: GREATER (1 node, 'above': its "
       "operands are computed when the model runs, and no layer of the model file compares "
       "values), SELECT_V2 (1 node, 'y': its operands are computed when the model runs, and no "
       "layer of the model file selects between values element by element); --subgraph-outputs "
       "can end the model before them (--list-operators lists what converts)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(testkit::error_of([&] { convert_fixture(c.model); }).message(), c.line);
  }

  // LESS and SELECT_V2 beside an operator without a converter: all three.
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  const int low = b.add_tensor("low", {1, 4}, TensorType::BOOL);
  b.add_operator(BuiltinOperator::LESS, {x, scalar(b, "half", 0.5)}, {low});
  const int picked = b.add_tensor("picked", {1, 4});
  b.add_operator(BuiltinOperator::SELECT_V2, {low, x, scalar(b, "ten", 10.0)}, {picked});
  const int y = b.add_tensor("y", {1, 4});
  b.add_operator(BuiltinOperator::REVERSE_SEQUENCE, {picked}, {y});
  b.mark_output(y);
  EXPECT_EQ(testkit::error_of([&] { convert_fixture(b); }).message(),
            "model bytes: 3 operator types have no converter here: LESS (1 node, 'low': its "
            "operands are computed when the model runs, and no layer of the model file compares "
            "values), SELECT_V2 (1 node, 'picked': its operands are computed when the model "
            "runs, and no layer of the model file selects between values element by element), "
            "REVERSE_SEQUENCE (1 node, 'y': it reads 'picked'); --subgraph-outputs can end the "
            "model before them "
            "(--list-operators lists what converts)");
}

// A comparison of constants folds, GREATER as LESS does; one of a shape
// the model knows at import folds too.
TEST(TfliteSelu, ComparisonsOfValuesKnownAtImportFold) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 3});
  const int shape = b.add_tensor("shape", {2}, TensorType::INT32);
  b.add_operator(BuiltinOperator::SHAPE, {x}, {shape});
  const int wide = b.add_tensor("wide", {2}, TensorType::BOOL);
  b.add_operator(BuiltinOperator::GREATER,
                 {shape, b.add_constant("two", Tensor::from_vector<std::int32_t>({2}, {}))},
                 {wide});
  b.mark_output(wide);
  const Imported imported = import_fixture(b);
  EXPECT_TRUE(imported.node("wide").tensor("np_tensor").equal(
      Tensor::from_vector<bool>({false, true}, {2})));
}

}  // namespace tflite_selu_test
}  // namespace bryndal
