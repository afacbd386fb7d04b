// An ONNX input with open extents takes the whole default shape, its batch
// included: a small CNN converted with a batch of 2 computes, from the
// written file, what the model computes for each of the two samples.

#include <cmath>

#include "kit/conversion_fixtures.h"
#include "kit/file_values.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace default_batch_test {

using testkit::Array;
using testkit::count_of;
using testkit::I32s;
using testkit::numbers_of;
using testkit::Values;

std::string activation_of(const vynx::LayerT& layer) {
  const vynx::TensorT* param = testkit::VynFile::param(layer, "activation");
  return param && !param->data_str.empty() ? param->data_str[0] : "linear";
}

double activated(double value, const std::string& activation) {
  if (activation == "relu") return std::max(value, 0.0);
  if (activation == "relu6") return std::min(std::max(value, 0.0), 6.0);
  EXPECT_EQ(activation, "linear");
  return value;
}

// Every layer of the file in file order, with the meanings the layer
// writers give them (NHWC activations, [kH, kW, I, O] filters); the values
// of the named layer.
Array compute(const testkit::VynFile& file, const Values& input, const std::string& wanted) {
  const auto compute_layer = [&](const vynx::LayerT& layer, const auto& in, Array& out) {
    const I32s& shape = layer.shape;
    switch (layer.type) {
      case vynx::Op::relu:
        for (std::size_t k = 0; k < out.v.size(); ++k) out.v[k] = std::max(in(0).v[k], 0.0);
        break;
      case vynx::Op::shuffle: {
        const I32s axes = testkit::param_shape(layer, "axes");
        const Array& x = in(0);
        std::vector<std::size_t> coords(shape.size());
        for (std::size_t flat = 0; flat < out.v.size(); ++flat) {
          std::size_t rest = flat;
          for (std::size_t d = shape.size(); d-- > 0;) {
            coords[d] = rest % static_cast<std::size_t>(shape[d]);
            rest /= static_cast<std::size_t>(shape[d]);
          }
          std::size_t source = 0;
          std::vector<std::size_t> at(shape.size());
          for (std::size_t d = 0; d < shape.size(); ++d)
            at[static_cast<std::size_t>(axes[d])] = coords[d];
          for (std::size_t d = 0; d < shape.size(); ++d)
            source = source * static_cast<std::size_t>(x.shape[d]) + at[d];
          out.v[flat] = x.v[source];
        }
        break;
      }
      case vynx::Op::conv2d: {
        const Array& x = in(0);
        const Array& filter = in(1);
        EXPECT_EQ(testkit::param_shape(layer, "strides"), (I32s{1, 1, 1, 1}));
        const I32s head = testkit::param_shape(layer, "head");
        const int n = x.shape[0], h = x.shape[1], w = x.shape[2], c = x.shape[3];
        const int kh = filter.shape[0], kw = filter.shape[1], o = filter.shape[3];
        const std::string activation = activation_of(layer);
        for (int b = 0; b < n; ++b)
          for (int oy = 0; oy < shape[1]; ++oy)
            for (int ox = 0; ox < shape[2]; ++ox)
              for (int oc = 0; oc < o; ++oc) {
                double sum =
                    layer.inputs.size() > 2 ? in(2).v.at(static_cast<std::size_t>(oc)) : 0;
                for (int a = 0; a < kh; ++a)
                  for (int e = 0; e < kw; ++e)
                    for (int ic = 0; ic < c; ++ic) {
                      const int y = oy + a - head[1];
                      const int xx = ox + e - head[2];
                      if (y < 0 || y >= h || xx < 0 || xx >= w) continue;
                      sum += x.v[static_cast<std::size_t>(((b * h + y) * w + xx) * c + ic)] *
                             filter.v[static_cast<std::size_t>(((a * kw + e) * c + ic) * o + oc)];
                    }
                out.v[static_cast<std::size_t>(((b * shape[1] + oy) * shape[2] + ox) * o + oc)] =
                    activated(sum, activation);
              }
        break;
      }
      case vynx::Op::dense: {
        const Array& a = in(0);
        const Array& b = in(1);
        const std::size_t k = static_cast<std::size_t>(b.shape.at(0));
        const std::size_t cols = static_cast<std::size_t>(b.shape.at(1));
        const std::string activation = activation_of(layer);
        for (std::size_t r = 0; r < a.v.size() / k; ++r)
          for (std::size_t c = 0; c < cols; ++c) {
            double sum = in(2).v.at(c);
            for (std::size_t j = 0; j < k; ++j) sum += a.v[r * k + j] * b.v[j * cols + c];
            out.v[r * cols + c] = activated(sum, activation);
          }
        break;
      }
      default:
        return false;
    }
    return true;
  };
  const auto input_of = [&](const vynx::LayerT&) { return input; };
  return testkit::compute_layers(file, wanted, input_of, compute_layer);
}

OptimizerOptions with_default_shape(std::vector<std::int64_t> shape) {
  OptimizerOptions options;
  options.default_shape = std::move(shape);
  return options;
}

Values values_of(const std::vector<float>& values) {
  return Values(values.begin(), values.end());
}

std::vector<float> ramp(std::size_t n, float scale, float offset) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(std::fmod(static_cast<double>(i) * 0.37, 1.9)) * scale + offset;
  return v;
}

TEST(OnnxDefaultBatch, ASmallCnnWithBatchTwoComputesBothSamples) {
  // x [N, 1, H, W] -> Conv 3x3 (2 filters, padding 1) -> Relu -> Flatten ->
  // Gemm (3 units).
  const int batch = 2, h = 4, w = 4, filters = 2, units = 3;
  const std::vector<float> kernel = ramp(filters * 9, 1.0f, -0.9f);
  const std::vector<float> bias = {0.25f, -0.5f};
  const std::vector<float> gemm = ramp(filters * h * w * units, 0.6f, -0.55f);
  const std::vector<float> gemm_bias = {0.1f, -0.2f, 0.3f};
  OnnxBuilder b;
  b.input("x", {std::string("N"), std::int64_t{1}, std::string("H"), std::string("W")});
  b.initializer(float_tensor("k", {filters, 1, 3, 3}, kernel));
  b.initializer(float_tensor("kb", {filters}, bias));
  b.initializer(float_tensor("g", {filters * h * w, units}, gemm));
  b.initializer(float_tensor("gb", {units}, gemm_bias));
  set_attribute(b.node("Conv", {"x", "k", "kb"}, {"c"}), "pads", Ints{1, 1, 1, 1});
  b.node("Relu", {"c"}, {"r"});
  b.node("Flatten", {"r"}, {"f"});
  b.node("Gemm", {"f", "g", "gb"}, {"y"});
  b.output("y");

  const testkit::Converted converted =
      testkit::convert(b.bytes(), with_default_shape({batch, h, w, 1}));
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer("x").shape, (I32s{batch, h, w, 1}));
  EXPECT_EQ(file.layer("y").shape, (I32s{batch, units}));

  // Two different samples, NCHW as the model reads them; with one channel
  // the file's NHWC input holds the same values in the same order.
  const std::vector<float> x = ramp(static_cast<std::size_t>(batch * h * w), 2.0f, -1.7f);
  const Array got = compute(file, values_of(x), "y");

  for (int n = 0; n < batch; ++n) {
    SCOPED_TRACE("sample " + std::to_string(n));
    std::vector<double> flat;  // the Relu's output of this sample, C, H, W order
    for (int f = 0; f < filters; ++f)
      for (int oy = 0; oy < h; ++oy)
        for (int ox = 0; ox < w; ++ox) {
          double sum = bias[static_cast<std::size_t>(f)];
          for (int a = 0; a < 3; ++a)
            for (int e = 0; e < 3; ++e) {
              const int y = oy + a - 1, xx = ox + e - 1;
              if (y < 0 || y >= h || xx < 0 || xx >= w) continue;
              sum += x[static_cast<std::size_t>((n * h + y) * w + xx)] *
                     kernel[static_cast<std::size_t>(f * 9 + a * 3 + e)];
            }
          flat.push_back(std::max(sum, 0.0));
        }
    for (int u = 0; u < units; ++u) {
      double want = gemm_bias[static_cast<std::size_t>(u)];
      for (std::size_t j = 0; j < flat.size(); ++j)
        want += flat[j] * gemm[j * units + static_cast<std::size_t>(u)];
      EXPECT_NEAR(got.v.at(static_cast<std::size_t>(n * units + u)), want, 1e-4) << "unit " << u;
    }
  }
}

// A five-dimensional value is accepted only with a leading extent of 1: a
// batch of 2 reaching one is refused with one line naming the node.
TEST(OnnxDefaultBatch, AHandlerThatCannotCarryTheBatchRefusesNamingItsNode) {
  OnnxBuilder b;
  b.input("x", {std::string("N"), std::int64_t{4}, std::string("H"), std::string("W")});
  b.initializer(int64_tensor("split", {5}, {2, 2, 2, 3, 3}));
  b.node("Reshape", {"x", "split"}, {"groups"});
  b.output("groups");
  const Error error = error_of([&] {
    testkit::convert(b.bytes(), with_default_shape({2, 3, 3, 4}));
  });
  EXPECT_EQ(error.message().rfind("model bytes: Reshape node 'groups': Unable to handle, 5-dim "
                                  "layer groups, please trim the model before this node. Its "
                                  "shape [2, 2, 2, 3, 3] ",
                                  0),
            0u)
      << error.what();
  // With the batch of 1 the same model converts.
  b.model().mutable_graph()->mutable_initializer(0)->set_int64_data(0, 1);
  const testkit::Converted converted =
      testkit::convert(b.bytes(), with_default_shape({1, 3, 3, 4}));
  EXPECT_TRUE(converted.file.ok()) << converted.file.problem();
}

// x [N, 2, 3, 3]: an open batch stays open until the import ends. A
// Flatten whose axis is not 1 multiplies it into an extent, which takes the
// batch then: with the batch of 1 the file reshapes to ONNX's shapes and
// keeps the values in order, and a loader of batch 2 doubles the extent that
// holds the batch.
TEST(OnnxDefaultBatch, AFlattenOverAnOpenBatchCountsTheBatchInTheExtentThatHoldsIt) {
  const struct {
    std::int64_t axis;
    Ints one;  // the shape with a batch of 1
    Ints two;  // and of 2
  } cases[] = {
      {0, {1, 18}, {1, 36}},   {1, {1, 18}, {2, 18}}, {2, {2, 9}, {4, 9}},
      {3, {6, 3}, {12, 3}},    {4, {18, 1}, {36, 1}}, {-1, {6, 3}, {12, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axis);
    OnnxBuilder b;
    b.input("x", {std::string("N"), std::int64_t{2}, std::int64_t{3}, std::int64_t{3}});
    set_attribute(b.node("Flatten", {"x"}, {"y"}), "axis", c.axis);
    b.output("y");
    const testkit::Converted converted = testkit::convert(b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    EXPECT_EQ(file.layer("y").shape, (I32s(c.one.begin(), c.one.end())));
    const Values x = values_of(ramp(18, 1.0f, -0.5f));
    EXPECT_EQ(compute(file, x, "y").v, x);

    LoaderOptions options;
    options.batch = 2;
    const ImportResult result = import(b, options);
    EXPECT_EQ(result.graph.node("y").output_shape(), c.two);
  }
}

}  // namespace default_batch_test
}  // namespace bryndal::onnx_test
