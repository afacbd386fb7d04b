// Operands that a layer reads in another form than the model declares them:
// a graph input of lower rank broadcast against a convolution's NHWC output,
// a filter held transposed or flattened,
// a five-dimensional input that slices and concatenations read without its
// leading 1, and parts joined along an open batch. Each converted file is
// computed from its own layers and checked against the model's numbers.

#include <cmath>
#include <functional>
#include <map>

#include "kit/conversion_fixtures.h"
#include "kit/float_layers.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test::read_forms {
namespace {

using testkit::Array;
using testkit::broadcast_at;
using testkit::I32s;
using testkit::Values;

Values ramp(std::size_t count, double first, double step) {
  Values values;
  for (std::size_t k = 0; k < count; ++k)
    values.push_back(first + step * static_cast<double>(k % 13));
  return values;
}

double file_zero(const vynx::LayerT& layer) { return layer.zero.empty() ? 0.0 : layer.zero[0]; }

void expect_close(const Values& got, const Values& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k)
    EXPECT_NEAR(got[k], want[k], 1e-4 * std::max(1.0, std::abs(want[k]))) << k;
}

// x [1, 3, 5, 5] -> 1x1 Conv (4 outputs) -> op with a graph input b of lower
// rank, in either order. Aligned to the right, b's extents meet the
// convolution's [4, 5, 5] (or its last ones) as ONNX broadcasts them; the
// file computes in NHWC, so b is turned with the convolution's output.
TEST(OnnxReadForms, ALowerRankInputBroadcastsAgainstAConvolutionAsTheModelAligns) {
  const Ints shapes[] = {{4, 1, 1}, {5, 5}, {5}, {5, 1}, {4, 5, 5}};
  const char* ops[] = {"Add", "Sub", "Mul", "Div"};
  for (const Ints& b_shape : shapes)
    for (const char* op : ops)
      for (const bool conv_first : {true, false}) {
        SCOPED_TRACE(std::string(op) + " " + shape_to_string(b_shape) +
                     (conv_first ? " conv first" : " b first"));
        OnnxBuilder b;
        b.input("x", dims_of({1, 3, 5, 5})).input("b", dims_of(b_shape));
        b.weights("w", {4, 3, 1, 1});
        b.node("Conv", {"x", "w"}, {"c"});
        b.node(op, conv_first ? Names{"c", "b"} : Names{"b", "c"}, {"y"});
        b.output("y");
        const testkit::Converted converted = testkit::convert(b.bytes());
        const testkit::VynFile& file = converted.file;
        ASSERT_TRUE(file.ok()) << file.problem();

        // The model's numbers, NCHW: c[o, h, w] = sum_i w[o, i] x[i, h, w].
        const Values x = ramp(75, -1.3, 0.29);
        std::size_t b_count = 1;
        for (const auto extent : b_shape) b_count *= static_cast<std::size_t>(extent);
        const Values bv = ramp(b_count, 0.55, 0.17);
        const Array b_array{I32s(b_shape.begin(), b_shape.end()), bv};
        Values want_nchw(100);
        for (std::size_t o = 0; o < 4; ++o)
          for (std::size_t p = 0; p < 25; ++p) {
            double c = 0.0;
            for (std::size_t i = 0; i < 3; ++i)
              c += (static_cast<double>((o * 3 + i) % 7) - 3.0) * x[i * 25 + p];
            const double other = broadcast_at(b_array, {0, o, p / 5, p % 5});
            const double l = conv_first ? c : other;
            const double r = conv_first ? other : c;
            const std::string name = op;
            want_nchw[o * 25 + p] = name == "Add"   ? l + r
                                    : name == "Sub" ? l - r
                                    : name == "Mul" ? l * r
                                                    : l / r;
          }
        // The file takes x in NHWC and b as the model declares it.
        Values x_nhwc(75);
        for (std::size_t i = 0; i < 3; ++i)
          for (std::size_t p = 0; p < 25; ++p) x_nhwc[p * 3 + i] = x[i * 25 + p];
        const Array got = testkit::compute_float_layers(file, {{"x", x_nhwc}, {"b", bv}}, "y");
        EXPECT_EQ(file.layer("b").shape, I32s(b_shape.begin(), b_shape.end()));
        // A four-dimensional output of the convolution's region is NHWC.
        ASSERT_EQ(got.shape, (I32s{1, 5, 5, 4}));
        Values want(100);
        for (std::size_t o = 0; o < 4; ++o)
          for (std::size_t p = 0; p < 25; ++p) want[p * 4 + o] = want_nchw[o * 25 + p];
        expect_close(got.v, want);
      }
}

// A 1x1 Conv of x [1, 3, 5, 5] by the filter w [4, 3, 1, 1] = (o * 3 + i) %
// 7 - 3, which the model holds in another form: transposed, flattened, or
// int8 transposed and dequantised. The import folds the form into the
// filter, as it does for any other reader, and the file computes
// c[o, h, w] = sum_i w[o, i] x[i, h, w].
TEST(OnnxReadForms, AFilterHeldTransposedOrFlattenedIsTheConstantItFoldsTo) {
  const auto w = [](std::size_t o, std::size_t i) {
    return static_cast<double>((o * 3 + i) % 7) - 3.0;
  };
  const std::function<void(OnnxBuilder&)> forms[] = {
      [&](OnnxBuilder& b) {
        std::vector<float> turned;
        for (std::size_t i = 0; i < 3; ++i)
          for (std::size_t o = 0; o < 4; ++o) turned.push_back(static_cast<float>(w(o, i)));
        b.initializer(float_tensor("wt", {3, 4, 1, 1}, turned));
        set_attribute(b.node("Transpose", {"wt"}, {"w"}), "perm", Ints{1, 0, 2, 3});
      },
      [&](OnnxBuilder& b) {
        std::vector<float> flat;
        for (std::size_t o = 0; o < 4; ++o)
          for (std::size_t i = 0; i < 3; ++i) flat.push_back(static_cast<float>(w(o, i)));
        b.initializer(float_tensor("wf", {4, 3}, flat));
        b.initializer(int64_tensor("shape", {4}, {4, 3, 1, 1}));
        b.node("Reshape", {"wf", "shape"}, {"w"});
      },
      [&](OnnxBuilder& b) {
        std::vector<std::int8_t> turned;
        for (std::size_t i = 0; i < 3; ++i)
          for (std::size_t o = 0; o < 4; ++o) turned.push_back(static_cast<std::int8_t>(2 * w(o, i)));
        b.initializer(int8_tensor("wt", {3, 4, 1, 1}, turned));
        b.initializer(float_tensor("ws", {}, {0.5f})).initializer(int8_tensor("wz", {}, {0}));
        set_attribute(b.node("Transpose", {"wt"}, {"wq"}), "perm", Ints{1, 0, 2, 3});
        b.node("DequantizeLinear", {"wq", "ws", "wz"}, {"w"});
      },
  };
  const char* const labels[] = {"transposed", "flattened", "int8 transposed, dequantised"};
  for (std::size_t f = 0; f < std::size(forms); ++f) {
    SCOPED_TRACE(labels[f]);
    OnnxBuilder b;
    set_opset(b.model(), 13);
    b.input("x", dims_of({1, 3, 5, 5}));
    forms[f](b);
    b.node("Conv", {"x", "w"}, {"y"});
    b.output("y");
    const testkit::Converted converted = testkit::convert(b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    const Values x = ramp(75, -1.3, 0.29);
    Values x_nhwc(75);
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t p = 0; p < 25; ++p) x_nhwc[p * 3 + i] = x[i * 25 + p];
    const auto compute_layer = [](const vynx::LayerT& layer, const auto& in, Array& out) {
      if (layer.type != vynx::Op::dequant) return testkit::compute_float_layer(layer, in, out);
      for (std::size_t k = 0; k < out.v.size(); ++k)
        out.v[k] = (in(0).v.at(k) - file_zero(layer)) * layer.scale.at(0);
      return true;
    };
    const Array got = testkit::compute_layers(
        file, "y", [&](const vynx::LayerT&) { return x_nhwc; }, compute_layer);
    ASSERT_EQ(got.shape, (I32s{1, 5, 5, 4}));
    Values want(100);
    for (std::size_t o = 0; o < 4; ++o)
      for (std::size_t p = 0; p < 25; ++p)
        for (std::size_t i = 0; i < 3; ++i) want[p * 4 + o] += w(o, i) * x[i * 25 + p];
    expect_close(got.v, want);
  }
}

// x [1, 4, 1, 3, 3]: the file stores it without its leading 1, and a Slice
// or a Split along the channels, or a Concat of it, reads that form. Each
// gives x[:, :2] (and x[:, 2:]) or x twice along its third axis, element
// for element.
TEST(OnnxReadForms, SlicesAndJoinsOfAFiveDimensionalInputReadItWithoutItsLeadingOne) {
  const Values x = ramp(36, -2.0, 0.31);
  const auto part = [&](std::size_t first, std::size_t count) {
    return Values(x.begin() + static_cast<std::ptrdiff_t>(first * 9),
                  x.begin() + static_cast<std::ptrdiff_t>((first + count) * 9));
  };
  const struct {
    const char* label;
    std::function<void(OnnxBuilder&)> build;
    std::vector<std::pair<std::string, Values>> outputs;
  } cases[] = {
      {"slice",
       [](OnnxBuilder& b) {
         b.initializer(int64_tensor("starts", {1}, {0}))
             .initializer(int64_tensor("ends", {1}, {2}))
             .initializer(int64_tensor("axes", {1}, {1}));
         b.node("Slice", {"x", "starts", "ends", "axes"}, {"y"});
         b.output("y");
       },
       {{"y", part(0, 2)}}},
      {"split",
       [](OnnxBuilder& b) {
         b.initializer(int64_tensor("sizes", {2}, {2, 2}));
         set_attribute(b.node("Split", {"x", "sizes"}, {"y", "z"}), "axis", std::int64_t{1});
         b.output("y").output("z");
       },
       {{"y", part(0, 2)}, {"z", part(2, 2)}}},
      {"concat",
       [](OnnxBuilder& b) {
         set_attribute(b.node("Concat", {"x", "x"}, {"y"}), "axis", std::int64_t{2});
         b.output("y");
       },
       {{"y",
         [&] {
           Values twice;
           for (std::size_t c = 0; c < 4; ++c)
             for (int copy = 0; copy < 2; ++copy) {
               const Values one = part(c, 1);
               twice.insert(twice.end(), one.begin(), one.end());
             }
           return twice;
         }()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    set_opset(b.model(), 13);
    b.input("x", dims_of({1, 4, 1, 3, 3}));
    c.build(b);
    const testkit::Converted converted = testkit::convert(b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    for (const auto& [name, want] : c.outputs) {
      SCOPED_TRACE(name);
      expect_close(testkit::compute_float_layers(file, {{"x", x}}, name).v, want);
    }
  }
}

// a and b [N, 3, 2, 2] joined along the open batch: with the batch of 1
// the file's rows are a's, then b's.
TEST(OnnxReadForms, PartsJoinedAlongAnOpenBatchAddUpTheirBatches) {
  for (const bool through_conv : {false, true}) {
    SCOPED_TRACE(through_conv ? "behind convolutions" : "inputs");
    OnnxBuilder b;
    b.input("a", {Dim{"N"}, Dim{std::int64_t{3}}, Dim{std::int64_t{2}}, Dim{std::int64_t{2}}});
    b.input("b", {Dim{"N"}, Dim{std::int64_t{3}}, Dim{std::int64_t{2}}, Dim{std::int64_t{2}}});
    b.weights("w", {3, 3, 1, 1});
    if (through_conv) {
      b.node("Conv", {"a", "w"}, {"ca"});
      b.node("Conv", {"b", "w"}, {"cb"});
    }
    set_attribute(b.node("Concat", through_conv ? Names{"ca", "cb"} : Names{"a", "b"}, {"y"}),
                  "axis", std::int64_t{0});
    b.output("y");
    const testkit::Converted converted = testkit::convert(b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    const Values a = ramp(12, -1.0, 0.21);
    const Values bv = ramp(12, 0.4, -0.13);
    // Without the convolutions the values go through in the model's order;
    // behind them, in NHWC with each pixel's channels mixed by w.
    const auto conv = [&](const Values& nchw) {
      Values out(12);
      for (std::size_t o = 0; o < 3; ++o)
        for (std::size_t p = 0; p < 4; ++p) {
          double sum = 0.0;
          for (std::size_t i = 0; i < 3; ++i)
            sum += (static_cast<double>((o * 3 + i) % 7) - 3.0) * nchw[i * 4 + p];
          out[p * 3 + o] = sum;
        }
      return out;
    };
    const auto nhwc = [](const Values& nchw) {
      Values out(12);
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t p = 0; p < 4; ++p) out[p * 3 + i] = nchw[i * 4 + p];
      return out;
    };
    const Array got =
        through_conv ? testkit::compute_float_layers(file, {{"a", nhwc(a)}, {"b", nhwc(bv)}}, "y")
                     : testkit::compute_float_layers(file, {{"a", a}, {"b", bv}}, "y");
    EXPECT_EQ(got.shape, through_conv ? (I32s{2, 2, 2, 3}) : (I32s{2, 3, 2, 2}));
    Values want = through_conv ? conv(a) : a;
    const Values second = through_conv ? conv(bv) : bv;
    want.insert(want.end(), second.begin(), second.end());
    expect_close(got.v, want);
  }
}

}  // namespace
}  // namespace bryndal::onnx_test::read_forms
