// The ONNX reductions: ReduceMax, ReduceMin, ReduceSum, ReduceProd and
// ReduceMean as one reduce layer each, ReduceL1, ReduceL2, ReduceSumSquare,
// ReduceLogSum and ReduceLogSumExp as a reduce layer with element-wise
// layers around it. Each is converted from a one-node model and the written
// file computed on a small input, against the operator's definition.

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "kit/conversion_fixtures.h"
#include "kit/file_values.h"
#include "kit/float_layers.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace onnx_reductions_test {

using testkit::Array;
using testkit::I32s;
using testkit::Values;

// The definition of each operator over a group of input values.
double defined(const std::string& op, const Values& group) {
  const auto sum_of = [&](const std::function<double(double)>& f) {
    double sum = 0;
    for (const double v : group) sum += f(v);
    return sum;
  };
  if (op == "ReduceMax") return *std::max_element(group.begin(), group.end());
  if (op == "ReduceMin") return *std::min_element(group.begin(), group.end());
  if (op == "ReduceProd")
    return std::accumulate(group.begin(), group.end(), 1.0, std::multiplies<>());
  if (op == "ReduceMean") return sum_of([](double v) { return v; }) / group.size();
  if (op == "ReduceL1") return sum_of([](double v) { return std::abs(v); });
  if (op == "ReduceL2") return std::sqrt(sum_of([](double v) { return v * v; }));
  if (op == "ReduceSumSquare") return sum_of([](double v) { return v * v; });
  if (op == "ReduceLogSum") return std::log(sum_of([](double v) { return v; }));
  if (op == "ReduceLogSumExp") return std::log(sum_of([](double v) { return std::exp(v); }));
  return sum_of([](double v) { return v; });
}

// The reduction of `x` of `shape` over `axes` (counted from the front), in
// row-major order of the dimensions left.
Values reduced(const std::string& op, const Values& x, const Ints& shape, const Ints& axes) {
  Values out;
  for (const Values& group : testkit::groups_over(x, I32s(shape.begin(), shape.end()),
                                                  I32s(axes.begin(), axes.end())))
    out.push_back(defined(op, group));
  return out;
}

// Values of both signs, or positive ones for a logarithm of the sum.
// Float32 numbers, which the file's float32 input holds as they are.
Values data(std::size_t n, bool positive) {
  Values v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(std::fmod(static_cast<double>(i) * 0.73, 2.9) + (positive ? 0.1 : -1.4));
  return v;
}

void expect_close(const Values& got, const Values& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-5 * std::max(1.0, std::abs(want[i]))) << "at " << i;
}

// The layer types of the file other than inputs, constants and reshapes, in
// file order.
std::vector<vynx::Op> computing_types(const testkit::VynFile& file) {
  std::vector<vynx::Op> types;
  for (std::size_t i = 0; i < file.layer_count(); ++i) {
    const vynx::Op type = file.layer(i).type;
    if (type != vynx::Op::input && type != vynx::Op::constant && type != vynx::Op::reshape)
      types.push_back(type);
  }
  return types;
}

using Op = vynx::Op;

struct ReduceCase {
  const char* op;
  std::int64_t opset;
  // Given as the attribute, or as the second input (`axes_input`).
  Ints axes;
  bool axes_input;
  std::optional<std::int64_t> keepdims;
  std::vector<Op> layers;
  // The axes the reduce layer is written with.
  I32s layer_axes;
};

// The largest value bounded below (relu, multiply, relu6, multiply,
// subtract), the values less it, and the logarithm of their exponentials'
// sum added back.
const std::vector<Op> kLogSumExpLayers{Op::reduce_max, Op::relu,     Op::multiply, Op::relu6,
                                       Op::multiply,   Op::subtract, Op::subtract, Op::exp,
                                       Op::reduce_sum, Op::log,      Op::add};

TEST(OnnxReductions, EachConvertsToLayersThatComputeItsDefinition) {
  const Ints shape{2, 3, 4};
  const std::vector<Op> max{Op::reduce_max};
  const std::vector<Op> sum{Op::reduce_sum};
  const ReduceCase cases[] = {
      {"ReduceMax", 13, {1}, false, std::nullopt, max, {1}},
      {"ReduceMax", 18, {-1, 0}, true, 0, max, {0, 2}},
      {"ReduceMin", 11, {2}, false, 0, {Op::reduce_min}, {2}},
      {"ReduceMin", 18, {-2}, true, 1, {Op::reduce_min}, {1}},
      {"ReduceSum", 11, {0, 2}, false, 1, sum, {0, 2}},
      {"ReduceSum", 13, {-1}, true, 0, sum, {2}},
      {"ReduceProd", 13, {1, 2}, false, 0, {Op::reduce_product}, {1, 2}},
      {"ReduceProd", 18, {0}, true, 1, {Op::reduce_product}, {0}},
      {"ReduceMean", 13, {}, false, 0, {Op::reduce_mean}, {0, 1, 2}},
      {"ReduceL1", 13, {1}, false, 0, {Op::abs, Op::reduce_sum}, {1}},
      {"ReduceL1", 18, {2, 0}, true, 1, {Op::abs, Op::reduce_sum}, {0, 2}},
      {"ReduceSumSquare", 13, {-1}, false, 1, {Op::multiply, Op::reduce_sum}, {2}},
      {"ReduceL2", 13, {1, 2}, false, 0, {Op::multiply, Op::reduce_sum, Op::sqrt}, {1, 2}},
      {"ReduceL2", 18, {}, false, 1, {Op::multiply, Op::reduce_sum, Op::sqrt}, {0, 1, 2}},
      {"ReduceLogSum", 13, {0}, false, 1, {Op::reduce_sum, Op::log}, {0}},
      {"ReduceLogSum", 18, {2}, true, 0, {Op::reduce_sum, Op::log}, {2}},
      {"ReduceLogSumExp", 13, {1}, false, 0, kLogSumExpLayers, {1}},
      {"ReduceLogSumExp", 18, {-1, 0}, true, 1, kLogSumExpLayers, {0, 2}},
  };
  for (const auto& c : cases) {
    const bool keep = c.keepdims.value_or(1) == 1;
    SCOPED_TRACE(std::string(c.op) + " opset " + std::to_string(c.opset) + " axes " +
                 testing::PrintToString(c.axes) + (keep ? " kept" : " dropped"));
    OnnxBuilder b;
    b.input("x", dims_of(shape));
    Names inputs{"x"};
    if (c.axes_input) {
      b.initializer(int64_tensor("axes", {static_cast<std::int64_t>(c.axes.size())}, c.axes));
      inputs.push_back("axes");
    }
    auto& node = b.node(c.op, inputs, {"y"});
    if (!c.axes_input && !c.axes.empty()) set_attribute(node, "axes", c.axes);
    if (c.keepdims) set_attribute(node, "keepdims", *c.keepdims);
    b.output("y");
    set_opset(b.model(), c.opset);
    const bool positive = std::string(c.op) == "ReduceLogSum";
    const Values x = data(24, positive);
    const testkit::Converted converted = testkit::convert(b.bytes());
    const testkit::VynFile& file = converted.file;

    EXPECT_EQ(computing_types(file), c.layers);
    Ints all_axes;
    for (const std::int32_t axis : c.layer_axes) all_axes.push_back(axis);
    for (std::size_t i = 0; i < file.layer_count(); ++i) {
      const vynx::LayerT& layer = file.layer(i);
      if (layer.type == Op::reduce_sum || layer.type == Op::reduce_max ||
          layer.type == Op::reduce_min || layer.type == Op::reduce_product ||
          layer.type == Op::reduce_mean) {
        EXPECT_EQ(testkit::param_shape(layer, "axes"), c.layer_axes) << layer.name;
        EXPECT_EQ(testkit::first_number(*testkit::VynFile::param(layer, "keep_dims")), 0);
      }
    }
    I32s want_shape;
    for (std::size_t d = 0; d < shape.size(); ++d) {
      const bool gone =
          std::find(all_axes.begin(), all_axes.end(), static_cast<std::int64_t>(d)) !=
          all_axes.end();
      if (!gone) want_shape.push_back(static_cast<std::int32_t>(shape[d]));
      else if (keep) want_shape.push_back(1);
    }
    const Array y = testkit::compute_float_layers(file, {{"x", x}}, "y");
    if (!want_shape.empty()) {
      EXPECT_EQ(y.shape, want_shape);
    }
    expect_close(y.v, reduced(c.op, x, shape, all_axes));
  }
}

// The exponentials of ReduceLogSumExp are of the values less their largest,
// so values far beyond float32's exp range still give their finite result.
TEST(OnnxReductions, LogSumExpExponentiatesNoValueAboveZero) {
  OnnxBuilder b;
  b.input("x", dims_of({2, 3}));
  set_attribute(b.node("ReduceLogSumExp", {"x"}, {"y"}), "axes", Ints{1});
  b.output("y");
  set_opset(b.model(), 13);
  const Values x{500.0, 499.0, 498.0, -3.0, 0.5, 1.0};
  const testkit::Converted converted = testkit::convert(b.bytes());
  std::string exponentiated;
  for (std::size_t i = 0; i < converted.file.layer_count(); ++i) {
    const vynx::LayerT& layer = converted.file.layer(i);
    if (layer.type == Op::exp) exponentiated = converted.file.layer(layer.inputs.at(0)).name;
  }
  ASSERT_FALSE(exponentiated.empty());
  for (const double v : testkit::compute_float_layers(converted.file, {{"x", x}}, exponentiated).v)
    EXPECT_LE(v, 0.0);
  const Array y = testkit::compute_float_layers(converted.file, {{"x", x}}, "y");
  expect_close(y.v, {500.0 + std::log(1 + std::exp(-1.0) + std::exp(-2.0)),
                     1.0 + std::log(std::exp(-4.0) + std::exp(-0.5) + 1.0)});
}

// A reduction over every axis without kept dimensions is of rank 0, and a
// scalar constant beside it keeps that rank (an audio front end takes the
// largest value of a spectrogram less a floor so).
TEST(OnnxReductions, AReductionToRankZeroLessAScalarKeepsRankZero) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 4, 5}));
  b.initializer(float_tensor("floor", {}, {8.0f}));
  set_attribute(b.node("ReduceMax", {"x"}, {"m"}), "keepdims", std::int64_t{0});
  b.node("Sub", {"m", "floor"}, {"y"});
  b.output("y");
  set_opset(b.model(), 13);
  const testkit::Converted converted = testkit::convert(b.bytes());
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  const Values x = data(20, false);
  const Array y = testkit::compute_float_layers(converted.file, {{"x", x}}, "y");
  EXPECT_EQ(y.shape, I32s{});
  expect_close(y.v, {*std::max_element(x.begin(), x.end()) - 8.0});
}

// Every reduction of a constant of rank 0 folds to its definition over the
// one element: the square of ReduceSumSquare, the absolute value of ReduceL1
// and ReduceL2, the logarithm of ReduceLogSum, not the element itself.
TEST(OnnxReductions, AReductionOfAConstantOfRankZeroFoldsToItsDefinition) {
  const char* const reductions[] = {"ReduceMax",  "ReduceMin",       "ReduceSum",
                                    "ReduceProd", "ReduceMean",      "ReduceL1",
                                    "ReduceL2",   "ReduceSumSquare", "ReduceLogSum",
                                    "ReduceLogSumExp"};
  for (const char* op : reductions) {
    for (const std::int64_t opset : {13, 18}) {
      const double c = std::string(op) == "ReduceLogSum" ? 1.4623 : -1.4623;
      SCOPED_TRACE(std::string(op) + " opset " + std::to_string(opset));
      OnnxBuilder b;
      b.input("x", dims_of({2, 2}));
      b.initializer(float_tensor("c", {}, {static_cast<float>(c)}));
      b.node(op, {"c"}, {"r"});
      b.node("Add", {"r", "x"}, {"y"});
      b.output("y");
      set_opset(b.model(), opset);
      const testkit::Converted converted = testkit::convert(b.bytes());
      ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
      const Values x{0.5, -1.0, 2.0, 0.0};
      const double r = defined(op, {static_cast<float>(c)});
      Values want;
      for (const double v : x) want.push_back(v + r);
      expect_close(testkit::compute_float_layers(converted.file, {{"x", x}}, "y").v, want);
    }
  }
}

// A row of -inf alone has the sum 0 of its exponentials, and its result is
// -inf, as the definition gives, not the NaN of -inf less -inf; the other
// rows, very negative ones among them, keep their values.
TEST(OnnxReductions, LogSumExpOfARowOfMinusInfinityIsMinusInfinity) {
  const double inf = std::numeric_limits<double>::infinity();
  OnnxBuilder b;
  b.input("x", dims_of({3, 2}));
  set_attribute(b.node("ReduceLogSumExp", {"x"}, {"y"}), "axes", Ints{1});
  b.output("y");
  set_opset(b.model(), 13);
  const testkit::Converted converted = testkit::convert(b.bytes());
  ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
  const Values y = testkit::compute_float_layers(converted.file,
                                                 {{"x", {-inf, -inf, -1e30, -1e30, 2.0, -inf}}},
                                                 "y").v;
  ASSERT_EQ(y.size(), 3u);
  EXPECT_EQ(y[0], -inf);
  EXPECT_NEAR(y[1], -1e30, 1e24);
  EXPECT_NEAR(y[2], 2.0, 1e-6);
}

// noop_with_empty_axes and no axes: the input unreduced; keepdims has only
// the values 0 and 1; a composite reduction of nothing (asked for, or of a
// value of rank 0) is refused.
TEST(OnnxReductions, NothingReducedIsTheInputAndOddAttributesAreRefused) {
  {
    OnnxBuilder b;
    b.input("x", dims_of({2, 3}));
    b.initializer(int64_tensor("axes", {0}, {}));
    set_attribute(b.node("ReduceSum", {"x", "axes"}, {"y"}), "noop_with_empty_axes",
                  std::int64_t{1});
    b.output("y");
    set_opset(b.model(), 13);
    const testkit::Converted converted = testkit::convert(b.bytes());
    EXPECT_TRUE(computing_types(converted.file).empty());
    const Values x = data(6, false);
    EXPECT_EQ(testkit::compute_float_layers(converted.file, {{"x", x}}, "y").v, x);
  }
  const struct {
    const char* op;
    std::int64_t keepdims;
    bool noop;
    const char* message;
  } refused[] = {
      {"ReduceMax", 2, false, "ReduceMax node 'y': attribute 'keepdims' is 2; ONNX gives it a meaning"},
      {"ReduceL1", -1, false, "attribute 'keepdims' is -1; ONNX gives it a meaning only as 0 or 1"},
      {"ReduceLogSumExp", 1, true,
       "ReduceLogSumExp with noop_with_empty_axes and no axes is not supported"},
      {"ReduceL2", 1, false, "ReduceL2 node 'y': ReduceL2 of a value of rank 0 is not supported"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    OnnxBuilder b;
    const bool scalar = std::string(c.message).find("rank 0") != std::string::npos;
    b.input("x", scalar ? std::vector<Dim>{} : dims_of({2, 3}));
    auto& node = b.node(c.op, {"x"}, {"y"});
    set_attribute(node, "keepdims", c.keepdims);
    if (c.noop) set_attribute(node, "noop_with_empty_axes", std::int64_t{1});
    b.output("y");
    set_opset(b.model(), 18);
    bool written = false;
    const Error error = error_of([&] {
      testkit::convert(b.bytes());
      written = true;
    });
    EXPECT_FALSE(written);
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
  }
}

// A reduction inside an NCHW region computes in NHWC: its axes follow the
// channels to the last position and the height and width to the middle.
TEST(OnnxReductions, InsideAnNchwRegionTheAxesFollowTheLayout) {
  const struct {
    const char* op;
    Ints axes;
    I32s layer_axes;
  } cases[] = {
      {"ReduceMax", {1}, {3}},
      {"ReduceSum", {2, 3}, {1, 2}},
      {"ReduceL2", {-3, -1}, {2, 3}},
      {"ReduceLogSumExp", {1, 2}, {1, 3}},
  };
  const Ints shape{1, 2, 3, 4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    OnnxBuilder b;
    b.input("x", dims_of(shape));
    b.initializer(float_tensor("w", {2, 2, 1, 1}, {1.0f, 0.5f, -0.25f, 2.0f}));
    b.node("Conv", {"x", "w"}, {"c"});
    auto& node = b.node(c.op, {"c"}, {"r"});
    set_attribute(node, "axes", c.axes);
    b.node("Add", {"r", "c"}, {"y"});
    b.output("y");
    set_opset(b.model(), 11);
    const testkit::Converted converted = testkit::convert(b.bytes());
    const testkit::VynFile& file = converted.file;
    for (std::size_t i = 0; i < file.layer_count(); ++i) {
      const vynx::LayerT& layer = file.layer(i);
      EXPECT_NE(layer.type, Op::shuffle) << layer.name;
      if (layer.type == Op::reduce_max || layer.type == Op::reduce_sum) {
        EXPECT_EQ(testkit::param_shape(layer, "axes"), c.layer_axes) << layer.name;
      }
    }
    // NCHW values, given and expected in the file's NHWC order.
    const Values nchw = data(24, false);
    const auto nhwc_of = [](const Values& v, std::int64_t channels, std::int64_t h,
                            std::int64_t w) {
      Values out(v.size());
      for (std::int64_t ch = 0; ch < channels; ++ch)
        for (std::int64_t i = 0; i < h * w; ++i)
          out[static_cast<std::size_t>(i * channels + ch)] =
              v[static_cast<std::size_t>(ch * h * w + i)];
      return out;
    };
    Values conv(24);
    for (std::size_t i = 0; i < 12; ++i) {
      conv[i] = 1.0 * nchw[i] + 0.5 * nchw[12 + i];
      conv[12 + i] = -0.25 * nchw[i] + 2.0 * nchw[12 + i];
    }
    Ints axes;
    for (const std::int64_t axis : c.axes) axes.push_back(axis < 0 ? axis + 4 : axis);
    std::sort(axes.begin(), axes.end());
    const Values r = reduced(c.op, conv, shape, axes);
    Values want(24);
    for (std::size_t k = 0; k < 24; ++k) {
      const auto at = testkit::coordinates(k, {1, 2, 3, 4});
      std::size_t target = 0;
      for (std::size_t d = 0; d < 4; ++d)
        if (std::find(axes.begin(), axes.end(), static_cast<std::int64_t>(d)) == axes.end())
          target = target * static_cast<std::size_t>(shape[d]) + at[d];
      want[k] = conv[k] + r[target];
    }
    const Array y = testkit::compute_float_layers(file, {{"x", nhwc_of(nchw, 2, 3, 4)}}, "y");
    expect_close(y.v, nhwc_of(want, 2, 3, 4));
  }
}

}  // namespace onnx_reductions_test
}  // namespace bryndal::onnx_test
