// Convolutions and pools over one spatial dimension, [N, C, L], convert to
// the two-dimensional layers over a unit axis: the written file computes
// each operator's definition over the one dimension (strides, pads,
// dilations, SAME padding, ceil_mode, counted padding, output_padding), as
// a chain too. What the layers cannot take is refused with one line.

#include <algorithm>
#include <cmath>
#include <functional>

#include "kit/float_layers.h"
#include "onnx_conversion_checks.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace window_1d_test {

using testkit::Values;

// The window geometry of one dimension, as the operators define it.
struct Geometry {
  // The cases fill this struct by position, so {3, 2, 1, 2, 2} means kernel 3, stride 2, pads 1
  // and 2, dilation 2. Reordering the fields would change those cases without a compile error, and
  // values left out, as in {2, 2}, fall back to the defaults here.
  std::int64_t kernel = 1;
  std::int64_t stride = 1;
  std::int64_t begin = 0;  // pads
  std::int64_t end = 0;
  std::int64_t dilation = 1;
};

// Values of [n, c, l] in row-major order.
struct Signal {
  // This struct is filled by position too, for instance {1, 3, 12, c} in the chained case, and v
  // must hold n * c * l values.
  std::int64_t n;
  std::int64_t c;
  std::int64_t l;
  Values v;
  double at(std::int64_t b, std::int64_t ch, std::int64_t i) const {
    // With shape [2, 2, 9], cell (1, 0, 4) is value (1 * 2 + 0) * 9 + 4 = 22.
    return v.at(static_cast<std::size_t>((b * c + ch) * l + i));
  }
};

// The values are repeatable and, for a step and offset that are not negative, lie from -2 up to
// but not including 3. Both signs appear, so Relu and the maxima have something to decide. With
// step 0.7 and offset 0.3, value 0 is -1.7 and value 7 wraps from 5.2 to 0.2, giving -1.8.
Values ramp(std::size_t count, double step, double offset) {
  Values v(count);
  for (std::size_t i = 0; i < count; ++i)
    v[i] = std::fmod(static_cast<double>(i) * step + offset, 5.0) - 2.0;
  return v;
}

// Conv: y[b, m, o] = bias[m] + sum over c, k of x[b, c, o s - begin + k d] w[m, c, k].
Values conv(const Signal& x, const Values& w, std::int64_t outputs, const Values& bias,
            const Geometry& g) {
  // The extent is the number of input cells a dilated kernel spans: kernel 3 at dilation 2 covers
  // (3 - 1) * 2 + 1 = 5 cells.
  const std::int64_t extent = (g.kernel - 1) * g.dilation + 1;
  // Only windows that fit whole in the padded input count. For length 9, pads 1 and 2, extent 5
  // and stride 2 this is (9 + 1 + 2 - 5) / 2 + 1 = 4, since 7 / 2 rounds down to 3.
  const std::int64_t length = (x.l + g.begin + g.end - extent) / g.stride + 1;
  Values y;
  for (std::int64_t b = 0; b < x.n; ++b)
    for (std::int64_t m = 0; m < outputs; ++m)
      for (std::int64_t o = 0; o < length; ++o) {
        // An empty bias stands for an operator without one; otherwise it needs one entry per
        // output channel.
        double sum = bias.empty() ? 0.0 : bias[static_cast<std::size_t>(m)];
        for (std::int64_t c = 0; c < x.c; ++c)
          for (std::int64_t k = 0; k < g.kernel; ++k) {
            // The index is relative to the data, not to the padded input, so with begin 1 the
            // first cell of the first window is -1.
            const std::int64_t i = o * g.stride - g.begin + k * g.dilation;
            // A padded cell is a zero and would add nothing to the sum, so it is skipped before x
            // is read outside its range.
            if (i < 0 || i >= x.l) continue;
            sum += x.at(b, c, i) * w.at(static_cast<std::size_t>((m * x.c + c) * g.kernel + k));
          }
        y.push_back(sum);
      }
  return y;
}

// ConvTranspose: each x[b, c, i] adds x w[c, m, k] at i s + k d of the full
// output, which loses `begin` at its start and `end` at its end and gains
// output_padding.
Values conv_transpose(const Signal& x, const Values& w, std::int64_t outputs,
                      const Values& bias, const Geometry& g, std::int64_t output_padding) {
  // With 4 inputs, stride 2, kernel 3 and output_padding 1 the full row has 3 * 2 + 2 * 1 + 1 + 1
  // = 10 cells. Pads of 1 and 1 then leave 8, the length the case expects.
  const std::int64_t full = (x.l - 1) * g.stride + (g.kernel - 1) * g.dilation + 1 + output_padding;
  const std::int64_t length = full - g.begin - g.end;
  Values y;
  for (std::int64_t b = 0; b < x.n; ++b)
    for (std::int64_t m = 0; m < outputs; ++m) {
      // The bias is the starting value of the whole row, so it enters each cell once, and a cell
      // that no product reaches still holds it.
      const double start = bias.empty() ? 0.0 : bias[static_cast<std::size_t>(m)];
      Values row(static_cast<std::size_t>(full), start);
      // Products are scattered from input to output, and neighbouring inputs overlap when the
      // kernel extent exceeds the stride, hence the +=. The filter is indexed with the input
      // channel first, [c, m, k], where conv has the output channel first.
      for (std::int64_t c = 0; c < x.c; ++c)
        for (std::int64_t i = 0; i < x.l; ++i)
          for (std::int64_t k = 0; k < g.kernel; ++k)
            row[static_cast<std::size_t>(i * g.stride + k * g.dilation)] +=
                x.at(b, c, i) * w.at(static_cast<std::size_t>((c * outputs + m) * g.kernel + k));
      // The pads are cut only after the row is complete. With begin 1 and length 8, cells 1 to 8
      // of the 10 are kept.
      y.insert(y.end(), row.begin() + g.begin, row.begin() + g.begin + length);
    }
  return y;
}

enum class Pooling { max, average, counted_average };

// MaxPool and AveragePool: windows of the padded input, rounded up under
// ceil_mode unless the last window would start in the end padding; a max
// or average of the cells inside the data, or an average over the cells
// inside the explicit padding too (count_include_pad).
Values pool(const Signal& x, Pooling kind, const Geometry& g, bool ceil_mode) {
  // The dilation is not read here: the converter refuses dilated pooling windows, as the refusal
  // cases further down check, so a pooling geometry must keep dilation 1.
  const std::int64_t room = x.l + g.begin + g.end - g.kernel;
  // For length 8, pads 1 and 1, kernel 3 and stride 2 the room is 7. Rounding down gives 3 + 1 = 4
  // windows, and ceil_mode gives (7 + 1) / 2 + 1 = 5.
  std::int64_t length = (ceil_mode ? (room + g.stride - 1) / g.stride : room / g.stride) + 1;
  // For length 4, kernel 2, stride 2 and pads 0 and 1, rounding up gives 3 windows, the last
  // starting at cell 4. The data ends at cell 4, so that window is dropped and 2 remain.
  if (ceil_mode && (length - 1) * g.stride >= x.l + g.begin) --length;
  Values y;
  for (std::int64_t b = 0; b < x.n; ++b)
    for (std::int64_t c = 0; c < x.c; ++c)
      for (std::int64_t o = 0; o < length; ++o) {
        double sum = 0;
        // Starting below any finite value lets a window of negative cells yield its own maximum;
        // starting at 0 would hide it.
        double largest = -HUGE_VAL;
        int cells = 0;
        int counted = 0;
        for (std::int64_t k = 0; k < g.kernel; ++k) {
          const std::int64_t i = o * g.stride - g.begin + k;
          // The count covers data and explicit padding, but not cells beyond the end pad that a
          // ceil_mode window can reach. With pads 2 and 1, the first window of kernel 3 covers
          // cells -2, -1 and 0, so counted is 3 while cells is 1.
          if (i >= -g.begin && i < x.l + g.end) ++counted;
          if (i < 0 || i >= x.l) continue;
          sum += x.at(b, c, i);
          largest = std::max(largest, x.at(b, c, i));
          ++cells;
        }
        // The two averages share one sum, because padding adds nothing to it, and differ only in
        // the divisor.
        y.push_back(kind == Pooling::max                ? largest
                    : kind == Pooling::counted_average ? sum / counted
                                                       : sum / cells);
      }
  return y;
}

// Each channel of each batch gives one value, so the result has shape [n, c, 1].
Values global_pool(const Signal& x, bool maximum) {
  Values y;
  for (std::int64_t b = 0; b < x.n; ++b)
    for (std::int64_t c = 0; c < x.c; ++c) {
      double sum = 0;
      double largest = -HUGE_VAL;
      for (std::int64_t i = 0; i < x.l; ++i) {
        sum += x.at(b, c, i);
        largest = std::max(largest, x.at(b, c, i));
      }
      y.push_back(maximum ? largest : sum / static_cast<double>(x.l));
    }
  return y;
}

// ONNX lists the pads of one dimension as [begin, end]. A dilation of 1 is the ONNX default and is
// left unwritten, so the pooling nodes built through here carry no dilations attribute.
void set_geometry(onnx::NodeProto& node, const Geometry& g, bool kernel_shape) {
  if (kernel_shape) set_attribute(node, "kernel_shape", Ints{g.kernel});
  set_attribute(node, "strides", Ints{g.stride});
  set_attribute(node, "pads", Ints{g.begin, g.end});
  if (g.dilation != 1) set_attribute(node, "dilations", Ints{g.dilation});
}

// One model over x [n, c, l]: `build` makes y from x, `reference` computes
// y from x's values.
struct WindowCase {
  // The build function adds only the constants and nodes; the test loop declares the input "x" and
  // the output "y", so each graph must use those two names.
  const char* label;
  Signal x;
  std::function<void(OnnxBuilder&)> build;
  std::function<Values(const Signal&)> reference;
  // The shape is written out by hand, so it checks the converted file independently of the lengths
  // that the reference computes.
  Ints y_shape;
};

Signal signal(std::int64_t n, std::int64_t c, std::int64_t l) {
  return {n, c, l, ramp(static_cast<std::size_t>(n * c * l), 0.7, 0.3)};
}

TEST(OnnxWindow1d, EachOperatorComputesItsDefinitionOverTheOneDimension) {
  // The same 18 values serve both filter layouts: Conv reads [3, 2, 3] as 3 outputs from 2 inputs,
  // ConvTranspose as 3 inputs to 2 outputs.
  const Values w = ramp(3 * 2 * 3, 1.3, 0.1);
  const Values bias{0.5, -1.0, 0.25};
  // Both constants are added whether or not the node uses the bias, so some of the graphs hold an
  // initialiser that no node reads.
  const auto weights = [&](OnnxBuilder& b, std::vector<std::int64_t> dims) {
    b.initializer(float_tensor("w", std::move(dims), std::vector<float>(w.begin(), w.end())));
    b.initializer(float_tensor("bias", {3}, std::vector<float>(bias.begin(), bias.end())));
  };
  const Values wf(w.begin(), w.end());
  const Values biasf(bias.begin(), bias.end());
  // The float32 values the model holds.
  const auto as_float = [](const Values& v) {
    // Rounding through float gives the reference the same weights as the model, since a value such
    // as 0.1 differs between float and double.
    Values f;
    for (const double value : v) f.push_back(static_cast<float>(value));
    return f;
  };
  // The two pads differ, so a conversion that swapped begin and end would give other values.
  const Geometry strided{3, 2, 1, 2, 2};
  const Geometry pooled{3, 2, 1, 1};
  const WindowCase cases[] = {
      {"Conv: stride 2, pads 1 and 2, dilation 2, a bias, two batches", signal(2, 2, 9),
       [&](OnnxBuilder& b) {
         weights(b, {3, 2, 3});
         set_geometry(b.node("Conv", {"x", "w", "bias"}, {"y"}), strided, true);
       },
       [&](const Signal& x) { return conv(x, as_float(wf), 3, as_float(biasf), strided); },
       {2, 3, 4}},
      {"Conv: SAME_UPPER over stride 2", signal(1, 2, 8),
       [&](OnnxBuilder& b) {
         weights(b, {3, 2, 3});
         // No kernel_shape is written, so the kernel length 3 has to come from the filter's own
         // dimensions.
         auto& node = b.node("Conv", {"x", "w"}, {"y"});
         set_attribute(node, "strides", Ints{2});
         set_attribute(node, "auto_pad", "SAME_UPPER");
       },
       // ceil(8 / 2) = 4 outputs need 3 * 2 + 3 - 8 = 1 padded cell, at the end.
       [&](const Signal& x) { return conv(x, as_float(wf), 3, {}, {3, 2, 0, 1}); },
       {1, 3, 4}},
      {"ConvTranspose: stride 2, pads 1, output_padding 1, a bias", signal(1, 3, 4),
       [&](OnnxBuilder& b) {
         weights(b, {3, 2, 3});
         // This filter gives 2 output channels, so the shared bias of 3 entries does not fit and
         // the node gets one of its own.
         b.initializer(float_tensor("two", {2}, {0.5f, -1.0f}));
         auto& node = b.node("ConvTranspose", {"x", "w", "two"}, {"y"});
         set_attribute(node, "strides", Ints{2});
         set_attribute(node, "pads", Ints{1, 1});
         set_attribute(node, "output_padding", Ints{1});
       },
       [&](const Signal& x) {
         return conv_transpose(x, as_float(wf), 2, {0.5, -1.0}, {3, 2, 1, 1}, 1);
       },
       {1, 2, 8}},
      {"ConvTranspose: dilation 2", signal(1, 3, 4),
       [&](OnnxBuilder& b) {
         weights(b, {3, 2, 3});
         // The full output has 3 * 1 + 2 * 2 + 1 = 8 cells and no pads cut it.
         set_attribute(b.node("ConvTranspose", {"x", "w"}, {"y"}), "dilations", Ints{2});
       },
       [&](const Signal& x) { return conv_transpose(x, as_float(wf), 2, {}, {3, 1, 0, 0, 2}, 0); },
       {1, 2, 8}},
      {"MaxPool: kernel 3, stride 2, pads 1, ceil_mode", signal(2, 2, 8),
       [&](OnnxBuilder& b) {
         auto& node = b.node("MaxPool", {"x"}, {"y"});
         set_geometry(node, pooled, true);
         set_attribute(node, "ceil_mode", std::int64_t{1});
       },
       [&](const Signal& x) { return pool(x, Pooling::max, pooled, true); },
       {2, 2, 5}},
      // Rounding up would start the last window in the end padding.
      {"MaxPool: ceil_mode without a window in the end padding", signal(1, 2, 4),
       [&](OnnxBuilder& b) {
         auto& node = b.node("MaxPool", {"x"}, {"y"});
         set_geometry(node, {2, 2, 0, 1}, true);
         set_attribute(node, "ceil_mode", std::int64_t{1});
       },
       [&](const Signal& x) { return pool(x, Pooling::max, {2, 2, 0, 1}, true); },
       {1, 2, 2}},
      {"AveragePool: pads left out of the count, ceil_mode", signal(1, 2, 8),
       [&](OnnxBuilder& b) {
         auto& node = b.node("AveragePool", {"x"}, {"y"});
         set_geometry(node, pooled, true);
         set_attribute(node, "ceil_mode", std::int64_t{1});
       },
       [&](const Signal& x) { return pool(x, Pooling::average, pooled, true); },
       {1, 2, 5}},
      {"AveragePool: count_include_pad", signal(1, 2, 7),
       [&](OnnxBuilder& b) {
         auto& node = b.node("AveragePool", {"x"}, {"y"});
         set_geometry(node, {3, 2, 2, 1}, true);
         set_attribute(node, "count_include_pad", std::int64_t{1});
       },
       [&](const Signal& x) { return pool(x, Pooling::counted_average, {3, 2, 2, 1}, false); },
       {1, 2, 4}},
      {"GlobalAveragePool", signal(2, 3, 5),
       [&](OnnxBuilder& b) { b.node("GlobalAveragePool", {"x"}, {"y"}); },
       [&](const Signal& x) { return global_pool(x, false); }, {2, 3, 1}},
      {"GlobalMaxPool", signal(2, 3, 5),
       [&](OnnxBuilder& b) { b.node("GlobalMaxPool", {"x"}, {"y"}); },
       [&](const Signal& x) { return global_pool(x, true); }, {2, 3, 1}},
      {"Conv, Relu, MaxPool, AveragePool", signal(1, 2, 12),
       [&](OnnxBuilder& b) {
         weights(b, {3, 2, 3});
         // Kernel 3 with pads 1 and 1 keeps the length at 12, the max pool halves it to 6, and the
         // average pool keeps 6. Each step's reference is fed the previous step's values.
         set_geometry(b.node("Conv", {"x", "w", "bias"}, {"c"}), {3, 1, 1, 1}, true);
         b.node("Relu", {"c"}, {"r"});
         set_geometry(b.node("MaxPool", {"r"}, {"m"}), {2, 2}, true);
         set_geometry(b.node("AveragePool", {"m"}, {"y"}), {3, 1, 1, 1}, true);
       },
       [&](const Signal& x) {
         Values c = conv(x, as_float(wf), 3, as_float(biasf), {3, 1, 1, 1});
         // Relu is applied by hand between the two references.
         for (auto& v : c) v = std::max(v, 0.0);
         const Values m = pool({1, 3, 12, c}, Pooling::max, {2, 2}, false);
         return pool({1, 3, 6, m}, Pooling::average, {3, 1, 1, 1}, false);
       },
       {1, 3, 6}},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    set_opset(b.model(), 13);
    b.input("x", dims_of({c.x.n, c.x.c, c.x.l}));
    c.build(b);
    b.output("y");
    const testkit::Converted converted = testkit::convert(b.bytes());
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    const testkit::Array y = testkit::compute_float_layers(file, {{"x", c.x.v}}, "y");
    // The shape must come back with three dimensions, so the unit axis used inside the file may
    // not show in the output.
    EXPECT_EQ(y.shape, testkit::I32s(c.y_shape.begin(), c.y_shape.end()));
    const Values want = c.reference(c.x);
    // The sizes must agree before the loop reads both arrays by the same index.
    ASSERT_EQ(y.v.size(), want.size());
    // A tolerance is needed because the two sides may round and order their sums differently.
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(y.v[i], want[i], 1e-5) << "at " << i;
  }
}

// Unlike a WindowCase, build also declares the inputs here, because their rank or element source
// is often what is refused.
struct RefusedCase {
  const char* label;
  std::function<void(OnnxBuilder&)> build;
  std::string line;
};

TEST(OnnxWindow1d, WhatTheLayersCannotTakeIsRefusedNamingTheNode) {
  const RefusedCase cases[] = {
      {"a 3-D pool",
       [](OnnxBuilder& b) {
         b.input("x", dims_of({1, 2, 4, 4, 4}));
         set_attribute(b.node("MaxPool", {"x"}, {"y"}), "kernel_shape", Ints{2, 2, 2});
       },
       "MaxPool node 'y': the data input has shape [1, 2, 4, 4, 4]; only inputs with two "
       "spatial dimensions (N, C, H, W) are supported"},
      {"a dilated pool",
       [](OnnxBuilder& b) {
         b.input("x", dims_of({1, 2, 8}));
         auto& node = b.node("MaxPool", {"x"}, {"y"});
         set_attribute(node, "kernel_shape", Ints{2});
         // The window itself would fit, since kernel 2 at dilation 2 spans 3 of the 8 cells; only
         // the dilation is at fault.
         set_attribute(node, "dilations", Ints{2});
       },
       "MaxPool node 'y': dilated pooling windows are not supported"},
      {"strides of two dimensions",
       [](OnnxBuilder& b) {
         b.input("x", dims_of({1, 2, 8}));
         auto& node = b.node("AveragePool", {"x"}, {"y"});
         set_attribute(node, "kernel_shape", Ints{2});
         set_attribute(node, "strides", Ints{2, 2});
       },
       "AveragePool node 'y': attribute 'strides' has 2 values, but the input has one spatial "
       "dimension"},
      {"pads beside VALID, as the model gives them",
       [](OnnxBuilder& b) {
         b.input("x", dims_of({1, 2, 8}));
         auto& node = b.node("MaxPool", {"x"}, {"y"});
         set_attribute(node, "kernel_shape", Ints{2});
         set_attribute(node, "auto_pad", "VALID");
         // The expected text quotes the two pads of the one dimension, not the four that a
         // two-dimensional layer would have.
         set_attribute(node, "pads", Ints{0, 1});
       },
       "MaxPool node 'y': auto_pad VALID with the pads [0, 1]; ONNX gives explicit pads no "
       "meaning beside auto_pad"},
      {"a filter from a graph input",
       [](OnnxBuilder& b) {
         // The filter's shape is known but its values are not, as they arrive only when the model
         // runs.
         b.input("x", dims_of({1, 2, 8})).input("w", dims_of({3, 2, 3}));
         b.node("Conv", {"x", "w"}, {"y"});
       },
       "Conv node 'y': the data input has shape [1, 2, 8] and the filter 'w' is not a float "
       "constant of the model; only inputs with two spatial dimensions (N, C, H, W) are "
       "supported with such a filter"},
      {"a quantised filter",
       [](OnnxBuilder& b) {
         b.input("x", dims_of({1, 2, 8}));
         // Six int8 values fill [3, 2, 1], and the scale and zero point are scalars. The filter
         // reaches Conv as the output of a node, not as a float initialiser.
         b.initializer(int8_tensor("q", {3, 2, 1}, {1, 2, 3, 4, 5, 6}));
         b.initializer(float_tensor("s", {}, {0.5f}));
         b.initializer(int8_tensor("z", {}, {0}));
         b.node("DequantizeLinear", {"q", "s", "z"}, {"w"});
         b.node("Conv", {"x", "w"}, {"y"});
       },
       "Conv node 'y': the data input has shape [1, 2, 8] and the filter 'w' is not a float "
       "constant"},
      {"a filter of another rank",
       [](OnnxBuilder& b) {
         // The filter has four dimensions against the data's three, so it describes two spatial
         // dimensions where the input has one.
         b.input("x", dims_of({1, 2, 8})).weights("w", {3, 2, 1, 3});
         b.node("Conv", {"x", "w"}, {"y"});
       },
       "Conv node 'y': the filter 'w' has shape [3, 2, 1, 3], but the data input has one "
       "spatial dimension"},
      {"a grouped transposed convolution",
       [](OnnxBuilder& b) {
         b.input("x", dims_of({1, 2, 8})).weights("w", {2, 1, 3});
         // With group 2 the filter [2, 1, 3] gives each of the two input channels its own output
         // channel.
         set_attribute(b.node("ConvTranspose", {"x", "w"}, {"y"}), "group", std::int64_t{2});
       },
       "a grouped transposed convolution (groups 2) cannot be written"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    set_opset(b.model(), 13);
    c.build(b);
    b.output("y");
    const std::string message = refusal_of(b);
    // The text is searched for rather than compared whole, because several cases give only part of
    // the message.
    EXPECT_NE(message.find(c.line), std::string::npos) << message;
  }
}

}  // namespace window_1d_test
}  // namespace bryndal::onnx_test
