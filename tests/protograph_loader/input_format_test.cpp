// The layout option of four-dimensional inputs against what the model
// declares: --onnx-input-format nhwc reads an input as [N, H, W, C], which
// a channels-last model keeps and a channels-first one contradicts.

#include <functional>

#include "kit/conversion_fixtures.h"
#include "kit/file_values.h"
#include "kit/float_layers.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test::input_format {
namespace {

using testkit::Array;
using testkit::Values;

OptimizerOptions nhwc() {
  OptimizerOptions options;
  options.onnx_input_format = "nhwc";
  return options;
}

// The fixture value of w [O, I, 3, 3] at (o, i, kh, kw): (flat index % 7) - 3.
double weight(std::size_t o, std::size_t i, std::size_t kh, std::size_t kw, std::size_t inputs) {
  return static_cast<double>((((o * inputs + i) * 3 + kh) * 3 + kw) % 7) - 3.0;
}

// The convolution a 3x3 filter with padding 1 computes over an NHWC image,
// summed straight from the ONNX weights.
Values convolved(const Values& image, std::size_t side, std::size_t inputs, std::size_t outputs) {
  Values out(side * side * outputs, 0.0);
  for (std::size_t y = 0; y < side; ++y)
    for (std::size_t x = 0; x < side; ++x)
      for (std::size_t o = 0; o < outputs; ++o)
        for (std::size_t kh = 0; kh < 3; ++kh)
          for (std::size_t kw = 0; kw < 3; ++kw)
            for (std::size_t i = 0; i < inputs; ++i) {
              const std::size_t row = y + kh;
              const std::size_t column = x + kw;
              if (row < 1 || column < 1 || row > side || column > side) continue;
              out[(y * side + x) * outputs + o] +=
                  image[((row - 1) * side + column - 1) * inputs + i] *
                  weight(o, i, kh, kw, inputs);
            }
  return out;
}

// conv2d of the file, from its stored filter [kh, kw, I, O], padding and
// stride 1.
Array compute(const testkit::VynFile& file, const Values& image, const std::string& wanted) {
  const auto compute_layer = [&](const vynx::LayerT& layer, const auto& in, Array& out) {
    if (layer.type != vynx::Op::conv2d) return false;
    const auto head = testkit::param_shape(layer, "head");
    const Array& input = in(0);
    const Array& filter = in(1);
    const auto height = static_cast<std::size_t>(input.shape[1]);
    const auto width = static_cast<std::size_t>(input.shape[2]);
    const auto channels = static_cast<std::size_t>(input.shape[3]);
    const auto kernel_h = static_cast<std::size_t>(filter.shape[0]);
    const auto kernel_w = static_cast<std::size_t>(filter.shape[1]);
    const auto outputs = static_cast<std::size_t>(filter.shape[3]);
    for (std::size_t y = 0; y < static_cast<std::size_t>(out.shape[1]); ++y)
      for (std::size_t x = 0; x < static_cast<std::size_t>(out.shape[2]); ++x)
        for (std::size_t o = 0; o < outputs; ++o) {
          double sum = in(2).v.at(o);
          for (std::size_t kh = 0; kh < kernel_h; ++kh)
            for (std::size_t kw = 0; kw < kernel_w; ++kw) {
              const auto row = static_cast<std::int64_t>(y + kh) - head.at(1);
              const auto column = static_cast<std::int64_t>(x + kw) - head.at(2);
              if (row < 0 || column < 0 || row >= static_cast<std::int64_t>(height) ||
                  column >= static_cast<std::int64_t>(width))
                continue;
              for (std::size_t i = 0; i < channels; ++i)
                sum += input.v.at((static_cast<std::size_t>(row) * width +
                                   static_cast<std::size_t>(column)) * channels + i) *
                       filter.v.at(((kh * kernel_w + kw) * channels + i) * outputs + o);
            }
          out.v.at((y * static_cast<std::size_t>(out.shape[2]) + x) * outputs + o) = sum;
        }
    return true;
  };
  const auto input_of = [&](const vynx::LayerT&) { return image; };
  return testkit::compute_layers(file, wanted, input_of, compute_layer);
}

// x [1, 3, 8, 8] read by a convolution of 3 input channels, directly or
// behind an element-wise layer: under nhwc its eight widths would be the
// channels. One line names the input, its shape and the option.
TEST(OnnxInputFormat, NhwcOnAChannelsFirstInputIsRefusedNamingIt) {
  const struct {
    const char* label;
    bool behind_relu;
  } cases[] = {{"convolution first", false}, {"behind a relu", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    b.input("x", dims_of({1, 3, 8, 8}));
    b.weights("w", {4, 3, 3, 3});
    if (c.behind_relu) b.node("Relu", {"x"}, {"r"});
    set_attribute(b.node("Conv", {c.behind_relu ? "r" : "x", "w"}, {"y"}), "pads",
                  Ints{1, 1, 1, 1});
    b.output("y");
    const Error error = error_of([&] { testkit::convert(b.bytes(), nhwc()); });
    EXPECT_EQ(error.kind(), ErrorKind::value);
    EXPECT_EQ(std::string(error.what()),
              "model bytes: graph input 'x' has the shape [1, 3, 8, 8], channels first: the "
              "convolution 'y' takes its 3 channels from the second extent, while "
              "--onnx-input-format nhwc reads the last extent, 8, as the channels");
    // Without the option the same model converts.
    EXPECT_TRUE(testkit::convert(b.bytes()).file.ok());
  }
}

// x [N, 3, H, W]: the extents the model leaves open take the default shape
// in NHWC order, which makes the last one 3 as well. That default is no
// channels-last declaration: the convolution still reads its 3 channels
// from the second extent, and the input is refused as declared.
TEST(OnnxInputFormat, NhwcOnAChannelsFirstInputWithOpenExtentsIsRefused) {
  OnnxBuilder b;
  b.input("x", {Dim{"N"}, Dim{std::int64_t{3}}, Dim{"H"}, Dim{"W"}});
  b.weights("w", {4, 3, 3, 3});
  set_attribute(b.node("Conv", {"x", "w"}, {"y"}), "pads", Ints{1, 1, 1, 1});
  b.output("y");
  OptimizerOptions options = nhwc();
  options.default_shape = std::vector<std::int64_t>{1, 8, 8, 3};
  const Error error = error_of([&] { testkit::convert(b.bytes(), options); });
  EXPECT_EQ(error.kind(), ErrorKind::value);
  EXPECT_EQ(std::string(error.what()),
            "model bytes: graph input 'x' has the shape [1, 3, 8, 3], channels first: the "
            "convolution 'y' takes its 3 channels from the second extent, while "
            "--onnx-input-format nhwc reads the last extent, open in the model, as the channels");
}

// x [1, 8, 8, 3] -> Transpose to NCHW -> Conv: a channels-last model, which
// the option reads as it is declared. The file takes x as it stands and
// computes the convolution; an input whose extents are all its channel
// count is no contradiction either, nor one read first by Mean(x, x).
TEST(OnnxInputFormat, NhwcOnAChannelsLastInputConvertsAndComputes) {
  for (const auto& [side, mean] : {std::pair<std::int64_t, bool>{8, false}, {3, false}, {8, true}}) {
    SCOPED_TRACE(std::to_string(side) + (mean ? ", behind Mean(x, x)" : ""));
    OnnxBuilder b;
    b.input("x", dims_of({1, side, side, 3}));
    b.weights("w", {4, 3, 3, 3});
    if (mean) b.node("Mean", {"x", "x"}, {"m"});
    set_attribute(b.node("Transpose", {mean ? "m" : "x"}, {"t"}), "perm", Ints{0, 3, 1, 2});
    set_attribute(b.node("Conv", {"t", "w"}, {"y"}), "pads", Ints{1, 1, 1, 1});
    b.output("y");
    const testkit::Converted converted = testkit::convert(b.bytes(), nhwc());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    const auto s = static_cast<std::int32_t>(side);
    EXPECT_EQ(file.layer("x").shape, (std::vector<std::int32_t>{1, s, s, 3}));
    Values image;
    for (std::int64_t k = 0; k < side * side * 3; ++k)
      image.push_back(static_cast<double>(k % 11) * 0.25 - 1.0);
    // The mean's layers through the evaluator of model files.
    const Array got = mean ? testkit::computed_layer(file, {{"x", image}}, "y").value_or(Array{})
                           : compute(file, image, "y");
    const Values want = convolved(image, static_cast<std::size_t>(side), 3, 4);
    ASSERT_EQ(got.v.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got.v[k], want[k], 1e-4) << k;
  }
}

// x [1, 3, 8, 8] whose first reader of channels is no convolution: an image
// normalisation by per-channel constants, a batch normalisation or a
// pooling. Each takes 3 channels from the second extent, which nhwc would
// read as a height; one line names the reader. A convolution may also read
// x through layers that keep its second extent as the channels: a
// space-to-depth stem of four strided slices joined along the channels, a
// join with another input, a mean over the channels. Their results are as
// channels first as x itself, and the line names the operand that shows it.
TEST(OnnxInputFormat, NhwcIsRefusedWhereverTheModelReadsTheSecondExtentAsChannels) {
  const std::string direct =
      "3 channels from the second extent, while --onnx-input-format nhwc reads the last "
      "extent, 8,";
  const auto per_channel = [](OnnxBuilder& b, const std::string& name) {
    b.initializer(float_tensor(name, {1, 3, 1, 1}, {0.5f, 0.25f, 0.125f}));
  };
  const struct {
    const char* label;
    std::function<void(OnnxBuilder&)> build;
    const char* reader;
    std::string takes;  // what the line says the reader takes
  } cases[] = {
      {"normalisation",
       [&](OnnxBuilder& b) {
         per_channel(b, "mean");
         per_channel(b, "deviation");
         b.node("Sub", {"x", "mean"}, {"t"});
         b.node("Div", {"t", "deviation"}, {"y"});
       },
       "the sub 't' with the constant 'mean' of [1, 3, 1, 1]", direct},
      {"constant first",
       [&](OnnxBuilder& b) {
         b.initializer(float_tensor("scale", {3, 1, 1}, {2.0f, 3.0f, 4.0f}));
         b.node("Relu", {"x"}, {"r"});
         b.node("Mul", {"scale", "r"}, {"y"});
       },
       "the mul 'y' with the constant 'scale' of [3, 1, 1]", direct},
      {"batch normalisation",
       [&](OnnxBuilder& b) {
         for (const char* name : {"gamma", "beta", "mean", "variance"})
           b.initializer(float_tensor(name, {3}, {1.0f, 0.5f, 2.0f}));
         b.node("BatchNormalization", {"x", "gamma", "beta", "mean", "variance"}, {"y"});
       },
       "the batch normalization 'y'", direct},
      {"pooling",
       [&](OnnxBuilder& b) {
         auto& pool = b.node("AveragePool", {"x"}, {"y"});
         set_attribute(pool, "kernel_shape", Ints{3, 3});
         set_attribute(pool, "pads", Ints{1, 1, 1, 1});
         set_attribute(pool, "count_include_pad", std::int64_t{1});
       },
       "the pooling 'y'", direct},
      {"space-to-depth stem",
       [](OnnxBuilder& b) {
         b.initializer(int64_tensor("axes", {2}, {2, 3}));
         b.initializer(int64_tensor("steps", {2}, {2, 2}));
         b.initializer(int64_tensor("ends", {2}, {8, 8}));
         Names parts;
         for (const Ints& start : {Ints{0, 0}, Ints{1, 0}, Ints{0, 1}, Ints{1, 1}}) {
           const std::string name = "s" + std::to_string(parts.size());
           b.initializer(int64_tensor(name + "_start", {2}, start));
           b.node("Slice", {"x", name + "_start", "ends", "axes", "steps"}, {name});
           parts.push_back(name);
         }
         set_attribute(b.node("Concat", parts, {"joined"}), "axis", std::int64_t{1});
         b.weights("w", {2, 12, 1, 1});
         b.node("Conv", {"joined", "w"}, {"y"});
       },
       "the convolution 'y'",
       "12 channels from the second extent of 'joined', [1, 12, 4, 4], made from the input's, "
       "while --onnx-input-format nhwc reads the last extent, 4,"},
      {"join with another input",
       [](OnnxBuilder& b) {
         b.input("x2", dims_of({1, 2, 8, 8}));
         set_attribute(b.node("Concat", {"x", "x2"}, {"joined"}), "axis", std::int64_t{1});
         b.weights("w", {2, 5, 3, 3});
         b.node("Conv", {"joined", "w"}, {"y"});
       },
       "the convolution 'y'",
       "5 channels from the second extent of 'joined', [1, 5, 8, 8], made from the input's, "
       "while --onnx-input-format nhwc reads the last extent, 8,"},
      {"softmax before a convolution",
       [](OnnxBuilder& b) {
         set_attribute(b.node("Softmax", {"x"}, {"s"}), "axis", std::int64_t{1});
         b.weights("w", {2, 3, 3, 3});
         b.node("Conv", {"s", "w"}, {"y"});
       },
       "the convolution 'y'", direct},
      {"identity transpose before a convolution",
       [](OnnxBuilder& b) {
         set_attribute(b.node("Transpose", {"x"}, {"t"}), "perm", Ints{0, 1, 2, 3});
         b.weights("w", {2, 3, 3, 3});
         b.node("Conv", {"t", "w"}, {"y"});
       },
       "the convolution 'y'", direct},
      {"mean over the channels",
       [](OnnxBuilder& b) {
         set_attribute(b.node("ReduceMean", {"x"}, {"m"}), "axes", Ints{1});
         b.weights("w", {2, 1, 3, 3});
         b.node("Conv", {"m", "w"}, {"y"});
       },
       "the convolution 'y'",
       "1 channels from the second extent of 'm', [1, 1, 8, 8], made from the input's, while "
       "--onnx-input-format nhwc reads the last extent, 8,"},
  };
  // Nodes between x and the convolution that hand on its values as they
  // stand, or computed element by element (a reshape to x's own shape, a
  // transpose to NHWC and back, a square), each read as channels first too.
  const struct {
    const char* label;
    std::function<void(OnnxBuilder&)> build;  // x -> p
  } paths[] = {
      {"Identity", [](OnnxBuilder& b) { b.node("Identity", {"x"}, {"p"}); }},
      {"Dropout", [](OnnxBuilder& b) { b.node("Dropout", {"x"}, {"p"}); }},
      {"Mean of one input", [](OnnxBuilder& b) { b.node("Mean", {"x"}, {"p"}); }},
      {"Sum of one input", [](OnnxBuilder& b) { b.node("Sum", {"x"}, {"p"}); }},
      {"Tile of ones",
       [](OnnxBuilder& b) {
         b.initializer(int64_tensor("repeats", {4}, {1, 1, 1, 1}));
         b.node("Tile", {"x", "repeats"}, {"p"});
       }},
      {"DepthToSpace of blocksize 1",
       [](OnnxBuilder& b) {
         set_attribute(b.node("DepthToSpace", {"x"}, {"p"}), "blocksize", std::int64_t{1});
       }},
      {"SpaceToDepth of blocksize 1",
       [](OnnxBuilder& b) {
         set_attribute(b.node("SpaceToDepth", {"x"}, {"p"}), "blocksize", std::int64_t{1});
       }},
      {"ReduceL2 over the height",
       [](OnnxBuilder& b) { set_attribute(b.node("ReduceL2", {"x"}, {"p"}), "axes", Ints{2}); }},
      {"Relu", [](OnnxBuilder& b) { b.node("Relu", {"x"}, {"p"}); }},
      {"Softplus", [](OnnxBuilder& b) { b.node("Softplus", {"x"}, {"p"}); }},
      {"Mean of the input with itself", [](OnnxBuilder& b) { b.node("Mean", {"x", "x"}, {"p"}); }},
      {"Sum of the input with itself", [](OnnxBuilder& b) { b.node("Sum", {"x", "x"}, {"p"}); }},
      {"Sum of three inputs",
       [](OnnxBuilder& b) {
         b.input("x2", dims_of({1, 3, 8, 8}));
         b.node("Sum", {"x", "x2", "x"}, {"p"});
       }},
      {"Sin", [](OnnxBuilder& b) { b.node("Sin", {"x"}, {"p"}); }},
      {"Cos", [](OnnxBuilder& b) { b.node("Cos", {"x"}, {"p"}); }},
  };
  std::vector<std::decay_t<decltype(cases[0])>> all(std::begin(cases), std::end(cases));
  for (const auto& path : paths) {
    all.push_back({path.label,
                   [&path](OnnxBuilder& b) {
                     path.build(b);
                     b.weights("w", {2, 3, 1, 1});
                     b.node("Conv", {"p", "w"}, {"y"});
                   },
                   "the convolution 'y'", direct});
  }
  for (const auto& c : all) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    set_opset(b.model(), 13);
    b.input("x", dims_of({1, 3, 8, 8}));
    c.build(b);
    b.output("y");
    const Error error = error_of([&] { testkit::convert(b.bytes(), nhwc()); });
    EXPECT_EQ(error.kind(), ErrorKind::value);
    EXPECT_EQ(std::string(error.what()),
              "model bytes: graph input 'x' has the shape [1, 3, 8, 8], channels first: " +
                  std::string(c.reader) + " takes its " + c.takes + " as the channels");
    EXPECT_TRUE(testkit::convert(b.bytes()).file.ok());
  }
}

// A channels-first input whose last extent is its channel count too (C
// equal to W, or a square image of C channels): the extents fit either
// order, but a convolution or a pooling reading the input's second extent
// as its channels, directly or after an element-wise layer with a
// per-channel constant, shows the model's order. One line says the option
// contradicts it, and, the caller's data being perhaps channels last, how
// such data reaches the model: through a Transpose to channels first in
// the model, under the option, or without the option, the file then
// taking the input channels last itself. Both convert.
TEST(OnnxInputFormat, NhwcIsRefusedWhereALayoutOperatorReadsAnInputOfEqualExtents) {
  const auto pool = [](const char* op) {
    return [op](OnnxBuilder& b, const std::string& from) {
      set_attribute(b.node(op, {from}, {"y"}), "kernel_shape", Ints{2, 2});
    };
  };
  const auto conv = [](OnnxBuilder& b, const std::string& from) {
    b.weights("w", {4, 3, 3, 3});
    set_attribute(b.node("Conv", {from, "w"}, {"y"}), "pads", Ints{1, 1, 1, 1});
  };
  const struct {
    const char* label;
    Ints shape;
    const char* first;  // an element-wise layer with a per-channel constant, or none
    std::function<void(OnnxBuilder&, const std::string&)> reader;
    const char* what;
    // Without the option: a Mean, written as several layers, keeps the
    // input in the model's order.
    bool laid_channels_last = true;
  } cases[] = {
      {"C equal to W, convolution", {1, 3, 8, 3}, nullptr, conv, "the convolution 'y'"},
      {"square, convolution", {1, 3, 3, 3}, nullptr, conv, "the convolution 'y'"},
      {"square, average pool", {1, 3, 3, 3}, nullptr, pool("AveragePool"), "the pooling 'y'"},
      {"square, max pool", {1, 3, 3, 3}, nullptr, pool("MaxPool"), "the pooling 'y'"},
      {"square, Add then convolution", {1, 3, 3, 3}, "Add", conv, "the convolution 'y'"},
      {"square, Mul then max pool", {1, 3, 3, 3}, "Mul", pool("MaxPool"), "the pooling 'y'"},
      {"square, Sum then convolution", {1, 3, 3, 3}, "Sum", conv, "the convolution 'y'"},
      {"square, Mean then average pool", {1, 3, 3, 3}, "Mean", pool("AveragePool"),
       "the pooling 'y'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto model = [&](bool transposed) {
      OnnxBuilder b;
      set_opset(b.model(), 13);
      b.input("x", dims_of(c.shape));
      std::string from = "x";
      if (transposed) {
        set_attribute(b.node("Transpose", {"x"}, {"xt"}), "perm", Ints{0, 3, 1, 2});
        from = "xt";
      }
      if (c.first) {
        b.initializer(float_tensor("k", {1, 3, 1, 1}, {0.5f, 2.0f, -1.0f}));
        b.node(c.first, {from, "k"}, {"e"});
        from = "e";
      }
      c.reader(b, from);
      b.output("y");
      return b.bytes();
    };
    const Error error = error_of([&] { testkit::convert(model(false), nhwc()); });
    EXPECT_EQ(error.kind(), ErrorKind::value);
    EXPECT_EQ(std::string(error.what()),
              "model bytes: graph input 'x' has the shape " + shape_to_string(c.shape) +
                  ", channels first: " + c.what +
                  " takes its 3 channels from the second extent, while --onnx-input-format "
                  "nhwc reads the last extent, 3, as the channels; the extents fit either "
                  "order, so for channels-last data give the model a Transpose with perm "
                  "[0, 3, 1, 2] after 'x', or convert without the option: the file then takes "
                  "'x' channels last where its readers allow, and says so");
    const testkit::Converted plain = testkit::convert(model(false));
    ASSERT_TRUE(plain.file.ok()) << plain.file.problem();
    const auto extent = [&](std::size_t axis) { return static_cast<std::int32_t>(c.shape[axis]); };
    if (c.laid_channels_last) {
      EXPECT_EQ(plain.file.layer("x").shape,
                (std::vector<std::int32_t>{1, extent(2), extent(3), extent(1)}));
      EXPECT_NE(plain.printed.find("; feed it channels last"), std::string::npos) << plain.printed;
    }
    const testkit::Converted transposed = testkit::convert(model(true), nhwc());
    ASSERT_TRUE(transposed.file.ok()) << transposed.file.problem();
    EXPECT_EQ(transposed.file.layer("x").shape,
              (std::vector<std::int32_t>{1, extent(1), extent(2), extent(3)}));
  }
}

// x [1, 4, 4, 3] -> Transpose to NCHW -> (x - mean) / deviation by
// per-channel constants: a channels-last normalisation, which nhwc reads as
// declared. The file takes x as it stands and computes the normalisation.
TEST(OnnxInputFormat, NhwcOnAChannelsLastNormalisationConvertsAndComputes) {
  const std::vector<float> mean{0.5f, 0.25f, -0.125f};
  const std::vector<float> deviation{0.25f, 2.0f, 0.5f};
  OnnxBuilder b;
  b.input("x", dims_of({1, 4, 4, 3}));
  b.initializer(float_tensor("mean", {1, 3, 1, 1}, mean));
  b.initializer(float_tensor("deviation", {1, 3, 1, 1}, deviation));
  set_attribute(b.node("Transpose", {"x"}, {"t"}), "perm", Ints{0, 3, 1, 2});
  b.node("Sub", {"t", "mean"}, {"s"});
  b.node("Div", {"s", "deviation"}, {"y"});
  b.output("y");
  const testkit::Converted converted = testkit::convert(b.bytes(), nhwc());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer("x").shape, (std::vector<std::int32_t>{1, 4, 4, 3}));
  Values image;
  for (std::size_t k = 0; k < 48; ++k) image.push_back(static_cast<double>(k % 11) * 0.25 - 1.0);
  const Array got = testkit::compute_float_layers(file, {{"x", image}}, "y");
  // y[c, p] = (x[p, c] - mean[c]) / deviation[c], delivered NHWC as x came.
  ASSERT_EQ(got.shape, (std::vector<std::int32_t>{1, 4, 4, 3}));
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t p = 0; p < 16; ++p)
      EXPECT_NEAR(got.v[p * 3 + c], (image[p * 3 + c] - mean[c]) / deviation[c], 1e-6) << c << p;
}

}  // namespace
}  // namespace bryndal::onnx_test::input_format
