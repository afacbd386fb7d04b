// selu as TensorFlow writes a Keras selu activation, GREATER and SELECT_V2
// (or the first form, SELECT, from a frozen graph) around the two scaled
// branches, converts to layers that compute it from x, and so does a Keras
// ELU of another alpha than 1 (the selection around TensorFlow Lite's ELU);
// a selection by a constant condition between computed values is computed
// by masks; comparisons and selections of computed values otherwise are
// refused before the import, every one of them in the one line.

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
  bool first_form = false;   // SELECT in place of SELECT_V2
};

BuiltinOperator selection(bool first_form) {
  return first_form ? BuiltinOperator::SELECT : BuiltinOperator::SELECT_V2;
}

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
  b.add_operator(selection(parts.first_form),
                 parts.branches_swapped ? std::vector<int>{above, below, scaled}
                                        : std::vector<int>{above, scaled, below},
                 {y});
  b.mark_output(y);
  return b;
}

// SELECT(GREATER(x, 0), ELU(x), MUL(ELU(x), alpha)) of x [1, n], as
// TensorFlow's converter writes keras.layers.ELU(alpha).
TfliteBuilder elu_model(std::int32_t n, double alpha, bool first_form) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, n});
  const int e = b.add_tensor("e", {1, n});
  b.add_operator(BuiltinOperator::ELU, {x}, {e});
  const int scaled = b.add_tensor("scaled", {1, n});
  b.add_operator(BuiltinOperator::MUL, {e, scalar(b, "alpha", alpha)}, {scaled});
  const int above = b.add_tensor("above", {1, n}, TensorType::BOOL);
  b.add_operator(BuiltinOperator::GREATER, {x, scalar(b, "zero", 0.0)}, {above});
  const int y = b.add_tensor("y", {1, n});
  b.add_operator(selection(first_form), {above, e, scaled}, {y});
  b.mark_output(y);
  return b;
}

TEST(TfliteSelu, TheSelectionsOfSeluAndEluFormsAreComputedFromX) {
  const Values x{-kInf, -100.0, -3.0, -1.0, -1e-3, -1e-30, 0.0, 1e-30, 1e-3, 0.5, 2.0, 80.0, kInf};
  const auto n = static_cast<std::int32_t>(x.size());
  const struct {
    const char* label;
    TfliteBuilder model;
    double scale;     // above 0
    double negative;  // the factor of exp(x) - 1
  } cases[] = {
      {"selu", selu_model(n), kScale, kScale * kAlpha},
      {"selu, first form", selu_model(n, {.first_form = true}), kScale, kScale * kAlpha},
      {"elu of alpha 0.5", elu_model(n, 0.5, true), 1.0, 0.5},
      {"elu of alpha 2.5, second form", elu_model(n, 2.5, false), 1.0, 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Converted converted = convert_fixture(c.model);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    // No comparison or selection reaches the file, nor the branches: layers
    // compute the function from x.
    for (const char* name : {"above", "scaled", "e", "minus_one", "below"})
      EXPECT_FALSE(converted.file.layer_index(name)) << name;
    const Values got = testkit::rounded_values(converted.file, {{"x", x}}, "y");
    ASSERT_EQ(got.size(), x.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
      const double want = x[k] > 0 ? c.scale * x[k] : c.negative * std::expm1(x[k]);
      if (std::isinf(want)) {
        EXPECT_EQ(got[k], want) << "at x = " << x[k];
        continue;
      }
      EXPECT_NEAR(got[k], want, 4e-7 * std::max(1.0, std::abs(want))) << "at x = " << x[k];
    }
  }
}

// A condition known at import choosing between a computed value and a
// constant, or two computed values, as a causal attention mask does (there
// the mask is FILL(SHAPE(scores), true) and a constant, which fold): the
// file computes x * c + y * (1 - c), which is exactly what the selection
// picks for every finite value. The first form's condition may count the
// rows instead.
TEST(TfliteSelu, ASelectionByAConstantConditionIsComputedByMasks) {
  const std::vector<bool> mask{true, false, false, true, true, false};
  const auto bools = [](const std::vector<bool>& flags, Shape shape) {
    return Tensor::from_vector<bool>(flags, std::move(shape));
  };
  const Values x{0.5, -2.0, 3.25, -0.0, 1e30, -7.5};
  const Values z{4.0, 1.5, -0.25, 2.0, -3.0, 0.125};
  const struct {
    const char* label;
    bool first_form;
    bool both_computed;
    bool from_shape;  // the mask as FILL(SHAPE(x), true) AND the constant
    Tensor condition;
    std::vector<bool> picked;  // per element of [2, 3]
  } cases[] = {
      {"a computed value or a constant", false, false, false, bools(mask, {2, 3}), mask},
      {"two computed values", false, true, false, bools(mask, {2, 3}), mask},
      {"a mask made from shapes", false, false, true, bools(mask, {1, 2, 3}), mask},
      {"first form, one flag per row", true, true, false, bools({false, true}, {2}),
       {false, false, false, true, true, true}},
  };
  constexpr double kMasked = -2.3726e38;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TfliteBuilder b;
    const int xi = b.add_input("x", {2, 3});
    const int zi = b.add_input("z", {2, 3});
    int condition = b.add_constant("c", c.condition);
    if (c.from_shape) {
      const int shape = b.add_tensor("shape", {2}, TensorType::INT32);
      b.add_operator(BuiltinOperator::SHAPE, {xi}, {shape});
      const int ones = b.add_tensor("ones", {2, 3}, TensorType::BOOL);
      b.add_operator(BuiltinOperator::FILL, {shape, b.add_constant("yes", bools({true}, {}))},
                     {ones});
      const int both = b.add_tensor("both", {1, 2, 3}, TensorType::BOOL);
      b.add_operator(BuiltinOperator::LOGICAL_AND, {ones, condition}, {both});
      condition = both;
    }
    const int other = c.both_computed ? zi : scalar(b, "masked", kMasked);
    const Shape out = c.from_shape ? Shape{1, 2, 3} : Shape{2, 3};
    const int y = b.add_tensor("y", std::vector<std::int32_t>(out.begin(), out.end()));
    b.add_operator(selection(c.first_form), {condition, xi, other}, {y});
    b.mark_output(y);
    const Converted converted = convert_fixture(b);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const Values got = testkit::rounded_values(converted.file, {{"x", x}, {"z", z}}, "y");
    ASSERT_EQ(got.size(), x.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
      const double want = c.picked[k] ? x[k] : c.both_computed ? z[k] : kMasked;
      EXPECT_EQ(got[k], static_cast<double>(static_cast<float>(want))) << k;
    }
  }
}

// What the masks cannot take is refused naming the operator and why.
TEST(TfliteSelu, SelectionsTheMasksCannotComputeAreRefused) {
  const struct {
    const char* label;
    std::vector<std::int32_t> condition;
    std::vector<std::int32_t> other;
    const char* why;
  } cases[] = {
      {"a condition of another shape", {3}, {2, 3},
       "its condition of shape [3] neither has its choices' shape [2, 3] nor counts their first "
       "extent"},
      {"choices of two shapes", {2, 3}, {1, 3}, "its two choices are of different shapes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TfliteBuilder b;
    const int x = b.add_input("x", {2, 3});
    const int z = b.add_input("z", c.other);
    std::int64_t count = 1;
    for (const std::int32_t extent : c.condition) count *= extent;
    const int condition = b.add_constant(
        "c", Tensor::from_vector<bool>(std::vector<bool>(static_cast<std::size_t>(count), true),
                                       Shape(c.condition.begin(), c.condition.end())));
    const int y = b.add_tensor("y", {2, 3});
    b.add_operator(BuiltinOperator::SELECT, {condition, x, z}, {y});
    b.mark_output(y);
    EXPECT_EQ(testkit::error_of([&] { convert_fixture(b); }).message(),
              std::string("operator 0 (SELECT) 'y': ") + c.why);
  }
  // A logical and of a model input: no layer combines truth values.
  TfliteBuilder b;
  const int flags = b.add_input("flags", {1, 3}, TensorType::BOOL);
  const int both = b.add_tensor("both", {1, 3}, TensorType::BOOL);
  b.add_operator(BuiltinOperator::LOGICAL_AND,
                 {flags, b.add_constant("yes", Tensor::from_vector<bool>({true}, {}))}, {both});
  b.mark_output(both);
  EXPECT_NE(testkit::error_of([&] { convert_fixture(b); }).message().find(
                "LOGICAL_AND (1 node, 'both': its operands are computed when the model runs, and "
                "no layer of the model file combines truth values)"),
            std::string::npos);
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

// A comparison of constants folds, GREATER, GREATER_EQUAL and LESS_EQUAL
// as LESS does, and so does a logical and; one of a shape the model knows
// at import folds too.
TEST(TfliteSelu, ComparisonsOfValuesKnownAtImportFold) {
  const struct {
    BuiltinOperator op;
    std::vector<bool> want;  // of the shape [1, 3] against 1
  } cases[] = {
      {BuiltinOperator::GREATER, {false, true}},
      {BuiltinOperator::GREATER_EQUAL, {true, true}},
      {BuiltinOperator::LESS, {false, false}},
      {BuiltinOperator::LESS_EQUAL, {true, false}},
      {BuiltinOperator::LOGICAL_AND, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tflite::EnumNameBuiltinOperator(c.op));
    TfliteBuilder b;
    const int x = b.add_input("x", {1, 3});
    const int shape = b.add_tensor("shape", {2}, TensorType::INT32);
    b.add_operator(BuiltinOperator::SHAPE, {x}, {shape});
    const int wide = b.add_tensor("wide", {2}, TensorType::BOOL);
    b.add_operator(c.op, {shape, b.add_constant("one", Tensor::from_vector<std::int32_t>({1}, {}))},
                   {wide});
    b.mark_output(wide);
    const Imported imported = import_fixture(b);
    EXPECT_TRUE(imported.node("wide").tensor("np_tensor").equal(
        Tensor::from_vector<bool>(c.want, {2})));
  }
}

}  // namespace tflite_selu_test
}  // namespace bryndal
