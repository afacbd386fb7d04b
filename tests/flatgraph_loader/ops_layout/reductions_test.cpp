// SUM, REDUCE_MAX, REDUCE_MIN and REDUCE_PROD, converted as MEAN is (a
// reduce layer, and a reshape when the operator keeps the dimensions), the
// quantised forms whose kernels the layer matches and the refusal of the
// others, and LOG_SOFTMAX as the layers of its definition. The written file
// is computed on a small input against each operator's definition.

#include <cmath>
#include <functional>
#include <numeric>

#include "kit/error_capture.h"
#include "kit/file_values.h"
#include "kit/float_layers.h"
#include "layout_fixtures.h"

namespace bryndal::ops_layout_test {
namespace tflite_reductions_test {

using testkit::Array;
using testkit::Values;
using tflite::BuiltinOperator;
using tflite::TensorType;
using Op = vynx::Op;

// `group` must not be empty, since the maximum and minimum dereference the iterator they find. SUM
// has no case of its own and is handled by the default.
double defined(BuiltinOperator op, const Values& group) {
  switch (op) {
    case BuiltinOperator::REDUCE_MAX:
      return *std::max_element(group.begin(), group.end());
    case BuiltinOperator::REDUCE_MIN:
      return *std::min_element(group.begin(), group.end());
    case BuiltinOperator::REDUCE_PROD:
      // The start value fixes the type std::accumulate works in: 1.0 keeps the product a double,
      // where the int 1 would truncate after each factor.
      return std::accumulate(group.begin(), group.end(), 1.0, std::multiplies<>());
    default:
      return std::accumulate(group.begin(), group.end(), 0.0);
  }
}

// The reduction of `x` of `shape` over `axes`, in row-major order of the
// dimensions left.
Values reduced(BuiltinOperator op, const Values& x, const I32s& shape, const I32s& axes) {
  Values out;
  for (const Values& group : testkit::groups_over(x, shape, axes)) out.push_back(defined(op, group));
  return out;
}

// The tolerance is 1e-5 for expected values up to 1 in magnitude and relative above that, so 300
// may be off by 0.003. A difference in size returns from this helper before the loop can index
// past the shorter vector.
void expect_close(const Values& got, const Values& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-5 * std::max(1.0, std::abs(want[i]))) << "at " << i;
}

tflite::BuiltinOptionsUnion reducer(bool keep_dims) {
  return testkit::options_of<tflite::ReducerOptionsT>([&](auto& o) { o.keep_dims = keep_dims; });
}

TEST(TfliteReductions, EachIsAReduceLayerThatComputesItsDefinition) {
  const struct {
    BuiltinOperator op;
    Op layer;
    const char* kind;
  } operators[] = {
      {BuiltinOperator::SUM, Op::reduce_sum, "sum"},
      {BuiltinOperator::REDUCE_MAX, Op::reduce_max, "max"},
      {BuiltinOperator::REDUCE_MIN, Op::reduce_min, "min"},
      {BuiltinOperator::REDUCE_PROD, Op::reduce_product, "prod"},
  };
  // The axes as the model gives them, and as the layer must hold them, counted from the front: in
  // three dimensions -1 becomes 2 and -2 becomes 1.
  const struct {
    std::vector<std::int32_t> axes;
    I32s layer_axes;
  } reductions[] = {{{1, 2}, {1, 2}}, {{-1}, {2}}, {{0, -2}, {0, 1}}};
  const I32s shape{2, 3, 4};
  Values x;
  // The values lie between -1.1 and 1.5 with both signs present, so signs matter to the products
  // and the extremes are not simply the first and last elements.
  for (std::size_t i = 0; i < 24; ++i) x.push_back(std::fmod(i * 0.83, 2.6) - 1.1);
  for (const auto& o : operators) {
    for (const auto& r : reductions) {
      for (const bool keep : {false, true}) {
        SCOPED_TRACE(std::string(tflite::EnumNameBuiltinOperator(o.op)) + " over " +
                     testing::PrintToString(r.axes) + (keep ? " kept" : ""));
        // Builds the shape the operator declares: over axes 1 and 2 of [2, 3, 4] it is [2], or [2,
        // 1, 1] when the dimensions are kept.
        I32s out_shape;
        for (std::size_t d = 0; d < shape.size(); ++d) {
          const bool gone = std::find(r.layer_axes.begin(), r.layer_axes.end(),
                                      static_cast<std::int32_t>(d)) != r.layer_axes.end();
          if (!gone) out_shape.push_back(shape[d]);
          else if (keep) out_shape.push_back(1);
        }
        TfliteBuilder b;
        const int in = b.add_input("x", shape);
        const int axes = i32_vector(b, "axes", r.axes);
        const int y = b.add_tensor("y", out_shape);
        b.add_operator(o.op, {in, axes}, {y}, reducer(keep));
        b.mark_output(y);
        const Converted converted = convert(b);
        const auto& file = converted.file;
        ASSERT_TRUE(file.ok()) << file.problem();
        // Without kept dimensions the reduce layer itself is `y`. With them `y` is the layer
        // behind it that restores the extents of 1, and the reduction gets a derived name such as
        // y_sum_reduction_bd.
        const std::string reduction = keep ? std::string("y_") + o.kind + "_reduction_bd" : "y";
        EXPECT_EQ(file.layer_names(), keep ? (Names{"x", reduction, "y"}) : (Names{"x", "y"}));
        const vynx::LayerT& layer = file.layer(reduction);
        EXPECT_EQ(layer.type, o.layer);
        EXPECT_EQ(param_names(layer), (Names{"keep_dims", "axes"}));
        // The parameter holds its list of axes in `shape`, not as tensor data.
        EXPECT_EQ(param(layer, "axes").shape, r.layer_axes);
        const Array result = testkit::compute_float_layers(file, {{"x", x}}, "y");
        EXPECT_EQ(result.shape, out_shape);
        expect_close(result.v, reduced(o.op, x, shape, r.layer_axes));
      }
    }
  }
}

// An int8 reduction over axis 1 of [1, 4, 2], its input quantised with
// scale 0.1 and zero point -3.
TfliteBuilder quantised_reduction(BuiltinOperator op, TensorType type, const Quant& out) {
  TfliteBuilder b;
  // The uint8 zero point 125 is -3 + 128, so both 8-bit types cover the same real range.
  // TensorFlow Lite's int16 quantisation is symmetric, hence 0.
  const Quant in{{0.1f}, {type == TensorType::UINT8 ? 125 : type == TensorType::INT16 ? 0 : -3}};
  const int x = b.add_input("x", {1, 4, 2}, type, in);
  const int axes = i32_vector(b, "axes", {1});
  const int y = b.add_tensor("y", {1, 2}, type, out);
  b.add_operator(op, {x, axes}, {y}, reducer(false));
  b.mark_output(y);
  return b;
}

// The quantised forms convert where the runtime's kernel computes what the
// layer does: a largest or smallest value quantised as the input, a uint8
// sum rescaled to another quantisation. The rest are refused, naming the
// form.
TEST(TfliteReductions, QuantisedFormsConvertWhereTheKernelAgreesWithTheLayer) {
  const Quant input_like{{0.1f}, {-3}};
  const Quant other{{0.4f}, {7}};
  const struct {
    BuiltinOperator op;
    TensorType type;
    Quant out;
    // Text the refusal must contain; nullptr where the model has to convert.
    const char* refusal;
  } cases[] = {
      {BuiltinOperator::REDUCE_MAX, TensorType::INT8, input_like, nullptr},
      {BuiltinOperator::REDUCE_MIN, TensorType::UINT8, {{0.1f}, {125}}, nullptr},
      {BuiltinOperator::REDUCE_MAX, TensorType::INT16, {{0.1f}, {0}}, nullptr},
      {BuiltinOperator::SUM, TensorType::UINT8, {{0.4f}, {100}}, nullptr},
      {BuiltinOperator::REDUCE_MAX, TensorType::INT8, other,
       "operator 0 (REDUCE_MAX) 'y': the int8 form of REDUCE_MAX is not supported: its output is "
       "quantised unlike its input"},
      {BuiltinOperator::REDUCE_MIN, TensorType::INT16, {{0.2f}, {0}},
       "the int16 form of REDUCE_MIN is not supported: its output is quantised unlike its input"},
      {BuiltinOperator::SUM, TensorType::INT8, input_like,
       "the int8 form of SUM is not supported: its output is quantised as its input"},
      {BuiltinOperator::SUM, TensorType::INT16, {{0.4f}, {0}},
       "the int16 form of SUM is not supported: the kernel has no int16 form"},
      {BuiltinOperator::REDUCE_PROD, TensorType::INT8, other,
       "the int8 form of REDUCE_PROD is not supported: the kernel requantises after every factor"},
      {BuiltinOperator::REDUCE_PROD, TensorType::UINT8, {{0.1f}, {125}},
       "the uint8 form of REDUCE_PROD is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(tflite::EnumNameBuiltinOperator(c.op)) + " " +
                 tflite::EnumNameTensorType(c.type) + " scale " +
                 std::to_string(c.out.scale.at(0)));
    const TfliteBuilder b = quantised_reduction(c.op, c.type, c.out);
    if (c.refusal) {
      // 2 is the index of y, which quantised_reduction adds after x and the axes. Adding a tensor
      // before y there would shift it.
      expect_refused(b, "y", 2, {c.refusal});
      continue;
    }
    const Converted converted = convert(b);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const vynx::LayerT& layer = converted.file.layer("y");
    EXPECT_EQ(layer.scale, c.out.scale);
    EXPECT_EQ(layer.zero,
              (std::vector<std::int32_t>{static_cast<std::int32_t>(c.out.zero_point.at(0))}));
    EXPECT_EQ(param(layer, "axes").shape, (I32s{1}));
  }
  // An int8 sum rescaled to another quantisation: TensorFlow Lite's
  // built-in and reference kernels compute values up to some hundred steps
  // apart, so the layer cannot compute both.
  EXPECT_EQ(testkit::error_of([] { convert(quantised_reduction(BuiltinOperator::SUM,
                                                                TensorType::INT8,
                                                                Quant{{0.4f}, {7}})); })
                .message(),
            "operator 0 (SUM): its input 'x' and its output 'y' are int8, where TensorFlow Lite's "
            "two kernel sets compute different sums");
}

// LOG_SOFTMAX along the last axis as x - max - log(sum(exp(x - max))):
// far values give finite results, and no exponential layer takes a value
// above 0. Its quantised form is refused.
TEST(TfliteReductions, LogSoftmaxIsComputedFromItsDefinitionWithoutOverflow) {
  // Two ranks, so that the last axis is 1 in one model and 3 in the other.
  for (const I32s& shape : {I32s{2, 5}, I32s{1, 2, 2, 3}}) {
    SCOPED_TRACE(testing::PrintToString(shape));
    TfliteBuilder b;
    const int x = b.add_input("x", shape);
    const int y = b.add_tensor("y", shape);
    b.add_operator(BuiltinOperator::LOG_SOFTMAX, {x}, {y},
                   testkit::options_of<tflite::LogSoftmaxOptionsT>());
    b.mark_output(y);
    const Converted converted = convert(b);
    const auto& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    std::vector<Op> types;
    const auto last = static_cast<std::int32_t>(shape.size()) - 1;
    for (std::size_t i = 0; i < file.layer_count(); ++i) {
      const vynx::LayerT& layer = file.layer(i);
      // Reshapes are left out of the list, so the check below fixes the order of the arithmetic
      // layers without fixing how the reduced dimensions are restored.
      if (layer.type == Op::input || layer.type == Op::reshape) continue;
      types.push_back(layer.type);
      if (layer.type == Op::reduce_max || layer.type == Op::reduce_sum) {
        EXPECT_EQ(param(layer, "axes").shape, (I32s{last})) << layer.name;
      }
    }
    EXPECT_EQ(types, (std::vector<Op>{Op::reduce_max, Op::subtract, Op::exp, Op::reduce_sum,
                                      Op::log, Op::subtract}));
    const std::size_t count = testkit::count_of(shape);
    const auto row = static_cast<std::size_t>(shape.back());
    Values values;
    for (std::size_t i = 0; i < count; ++i) values.push_back(std::fmod(i * 2.3, 7.0) - 3.0);
    // exp(300) is far beyond float32, whose limit is near exp(88.7). With the maximum subtracted
    // first, this element becomes exp(0) = 1. The -300 goes into another row, where its
    // exponential practically vanishes from the sum but its own result must stay finite.
    values[1] = 300.0;
    values[count - 2] = -300.0;
    Values want(count);
    // The last axis is contiguous in row-major order, so each run of `row` values is one softmax
    // group.
    for (std::size_t r = 0; r < count / row; ++r) {
      const auto first = values.begin() + static_cast<std::ptrdiff_t>(r * row);
      const double m = *std::max_element(first, first + static_cast<std::ptrdiff_t>(row));
      double sum = 0;
      for (std::size_t k = 0; k < row; ++k) sum += std::exp(values[r * row + k] - m);
      for (std::size_t k = 0; k < row; ++k)
        want[r * row + k] = values[r * row + k] - m - std::log(sum);
    }
    expect_close(testkit::compute_float_layers(file, {{"x", values}}, "y").v, want);
    // The values above are computed in doubles, where exp(300) is still finite, so a right result
    // alone would not prove the subtraction comes first. Evaluating the file up to the operand of
    // each exp layer does: x - max cannot exceed 0.
    for (std::size_t i = 0; i < file.layer_count(); ++i) {
      const vynx::LayerT& layer = file.layer(i);
      if (layer.type != Op::exp) continue;
      const std::string& operand = file.layer(layer.inputs.at(0)).name;
      for (const double v : testkit::compute_float_layers(file, {{"x", values}}, operand).v)
        EXPECT_LE(v, 0.0);
    }
  }
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 8}, TensorType::INT8, Quant{{0.1f}, {0}});
  // Scale 16 / 256 with zero point 127 is the output quantisation TensorFlow Lite prescribes for
  // int8 LOG_SOFTMAX, reaching from -15.9375 to 0. The refusal therefore concerns the int8 form
  // itself, not an unusual output.
  const int y = b.add_tensor("y", {1, 8}, TensorType::INT8, Quant{{16.0f / 256}, {127}});
  b.add_operator(BuiltinOperator::LOG_SOFTMAX, {x}, {y},
                 testkit::options_of<tflite::LogSoftmaxOptionsT>());
  b.mark_output(y);
  expect_refused(b, "y", y, {"operator 0 (LOG_SOFTMAX) 'y': the int8 form of LOG_SOFTMAX"});
}

}  // namespace tflite_reductions_test
}  // namespace bryndal::ops_layout_test
