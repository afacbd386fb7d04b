// A tensor's quantisation is the scale and zero point each of its entries
// is read with. One scale and zero point stated once, or listed once per
// entry along any axis, is one quantisation; scales per channel are one
// quantisation with the same scales along the axis that carries the
// channels, however that axis is counted and wherever the bytes have moved
// it. Readers of one quantisation convert and compute what ONNX computes;
// readers that give some entry another scale or zero point are refused in
// one line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/computed_layers.h"
#include "kit/conversion_fixtures.h"
#include "kit/file_values.h"
#include "quant_fixture.h"

namespace bryndal::onnx_test {
namespace listed_quant_test {

using testkit::Values;

// The tensor a: [1, 3, 4], three channels of four columns; entry o lies in
// channel o / 4 and column o % 4.
constexpr std::size_t kEntries = 12;
constexpr std::size_t kColumns = 4;

// A chain that only moves the bytes of a into m: m's shape, where each
// entry of m comes from (m[i] = a[order[i]]), and the axes of m that carry
// a's channels and a's columns whole (-1: merged or split).
struct Mover {
  const char* label;
  std::vector<MoverStep> steps;
  Ints shape;
  std::vector<std::size_t> order;
  std::int64_t channels;
  std::int64_t columns;
};

std::vector<Mover> movers() {
  const std::vector<std::size_t> kept{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // [1, 3, 4] -> [1, 4, 3]: entry (w, c) of m is (c, w) of a.
  const std::vector<std::size_t> swapped{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11};
  return {
      {"read directly", {}, {1, 3, 4}, kept, 1, 2},
      {"Squeeze", {{"Squeeze", {0}}}, {3, 4}, kept, 0, 1},
      {"Unsqueeze in front", {{"Unsqueeze", {0}}}, {1, 1, 3, 4}, kept, 2, 3},
      {"Unsqueeze at the end", {{"Unsqueeze", {3}}}, {1, 3, 4, 1}, kept, 1, 2},
      {"Unsqueeze to five dimensions", {{"Unsqueeze", {0, 1}}}, {1, 1, 1, 3, 4}, kept, 3, 4},
      {"Reshape dropping the 1", {{"Reshape", {3, 4}}}, {3, 4}, kept, 0, 1},
      {"Reshape splitting the columns", {{"Reshape", {1, 3, 2, 2}}}, {1, 3, 2, 2}, kept, 1, -1},
      {"Reshape to one axis", {{"Reshape", {12}}}, {12}, kept, -1, -1},
      {"Flatten", {{"Flatten", {}}}, {1, 12}, kept, -1, -1},
      {"Flatten from axis 2", {{"Flatten", {}, {}, 2}}, {3, 4}, kept, 0, 1},
      {"Identity", {{"Identity", {}}}, {1, 3, 4}, kept, 1, 2},
      {"Transpose of the last two axes", {{"Transpose", {}, {0, 2, 1}}}, {1, 4, 3}, swapped, 2, 1},
      {"Transpose bringing the channels first", {{"Transpose", {}, {1, 0, 2}}}, {3, 1, 4}, kept, 0,
       2},
      {"Squeeze, Transpose, Unsqueeze",
       {{"Squeeze", {0}}, {"Transpose", {}, {1, 0}}, {"Unsqueeze", {0}}},
       {1, 4, 3},
       swapped,
       2,
       1},
      {"Identity, Squeeze, Reshape back",
       {{"Identity", {}}, {"Squeeze", {0}}, {"Reshape", {1, 3, 4}}},
       {1, 3, 4},
       kept,
       1,
       2},
  };
}

// A scale and zero point per entry along `axis`; one for every entry when
// `dims` is empty (a scalar) or lists one.
struct Quant {
  std::string label;
  Floats scales;
  std::vector<std::int8_t> zeros;
  Ints dims;
  std::optional<std::int64_t> axis;

  // The scale and zero point entry i of a tensor of `shape` is read with.
  std::pair<float, int> of(std::size_t i, const Ints& shape) const {
    if (scales.size() == 1) return {scales[0], zeros[0]};
    const auto rank = static_cast<std::int64_t>(shape.size());
    // ONNX reads scales along axis 1 when the axis is left out.
    const auto k = static_cast<std::size_t>((axis.value_or(1) + rank) % rank);
    std::size_t inner = 1;
    for (std::size_t d = k + 1; d < shape.size(); ++d) inner *= static_cast<std::size_t>(shape[d]);
    const std::size_t at = i / inner % static_cast<std::size_t>(shape[k]);
    return {scales[at], zeros[at]};
  }
};

const Floats kChannelScales{0.02f, 0.03f, 0.05f};
const std::vector<std::int8_t> kChannelZeros{1, -2, 3};
constexpr float kScale = 0.02f;
constexpr std::int8_t kZero = 1;

Quant listed(std::string label, std::size_t count, std::int64_t axis) {
  return {std::move(label), Floats(count, kScale), std::vector<std::int8_t>(count, kZero),
          {std::int64_t(count)}, axis};
}

// What the readers of m state: the channels' scales along the axis that
// carries them, counted either way; one scale, as a scalar and as a list of
// one, and listed along each axis of more than one entry, counted either
// way; scales per column; another scale.
std::vector<Quant> readers(const Mover& m) {
  const auto rank = static_cast<std::int64_t>(m.shape.size());
  std::vector<Quant> list;
  if (m.channels >= 0) {
    for (const std::int64_t axis : {m.channels, m.channels - rank})
      list.push_back({"the channels' scales along axis " + std::to_string(axis), kChannelScales,
                      kChannelZeros, {3}, axis});
  }
  list.push_back({"one scale", {kScale}, {kZero}, {}, std::nullopt});
  list.push_back({"one scale in a list of one", {kScale}, {kZero}, {1}, std::nullopt});
  for (std::int64_t k = 0; k < rank; ++k) {
    const auto extent = static_cast<std::size_t>(m.shape[static_cast<std::size_t>(k)]);
    if (extent < 2) continue;
    for (const std::int64_t axis : {k, k - rank})
      list.push_back(listed("one scale listed along axis " + std::to_string(axis), extent, axis));
  }
  if (m.columns >= 0)
    list.push_back({"scales per column along axis " + std::to_string(m.columns),
                    {0.01f, 0.02f, 0.04f, 0.08f}, {0, 1, 2, 3}, {4}, m.columns});
  list.push_back({"another scale", {0.04f}, {kZero}, {}, std::nullopt});
  return list;
}

// What a holds: the quantisation of a QuantizeLinear of float x (its axis
// stated or left at its default 1), or none, as an int8 graph input.
std::vector<std::optional<Quant>> sources() {
  return {
      Quant{"scales per channel", kChannelScales, kChannelZeros, {3}, 1},
      Quant{"scales per channel along axis -2", kChannelScales, kChannelZeros, {3}, -2},
      Quant{"one scale listed per channel", Floats(3, kScale), std::vector<std::int8_t>(3, kZero),
            {3}, std::nullopt},
      Quant{"one scale", {kScale}, {kZero}, {}, std::nullopt},
      std::nullopt,
  };
}

void add_quant_parameters(QuantFixture& f, const std::string& prefix, const Quant& q) {
  f.scale(prefix + "_scale", q.scales, q.dims).i8(prefix + "_zero", q.zeros, q.dims);
}

// x / scale is never a tie for any scale of the table, and stays far inside
// int8.
Values float_input() {
  Values x;
  for (std::size_t k = 0; k < kEntries; ++k) x.push_back(0.011 * (double(k) - 6) + 0.0013);
  return x;
}

const Values kStored{-128, -9, -3, -1, 0, 1, 2, 5, 17, 40, 90, 127};

// The refusal of two quantisations or of scales the moved bytes cannot
// keep: one line, naming what is refused.
void expect_refused_in_one_line(const std::string& message) {
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  const bool named = message.find("is read with two quantisations") != std::string::npos ||
                     message.find("scales along an axis are read only where") != std::string::npos;
  EXPECT_TRUE(named) << message;
  EXPECT_EQ(message.find("converter fault"), std::string::npos) << message;
}

// Every mover, every reader, every source: the model converts exactly when
// each entry of m is read with the scale and zero point it holds (an int8
// input holds what its reader states, where the bytes keep that reader's
// axis whole or the reader states one value for all), and then the file
// computes ONNX's values: (clamp(rint(x / s) + z) - z) x s of a quantised
// x, (a - z) x s of stored integers.
TEST(OnnxListedQuant, AQuantisationConvertsHoweverItIsListedAndOnlyItsReadersConvert) {
  const Values x = float_input();
  int converted_count = 0;
  int refused_count = 0;
  for (const Mover& m : movers()) {
    for (const Quant& reader : readers(m)) {
      for (const std::optional<Quant>& source : sources()) {
        SCOPED_TRACE(std::string(m.label) + ", " + reader.label + ", of " +
                     (source ? source->label : std::string("an int8 input")));
        QuantFixture f;
        set_opset(f.b.model(), 13);
        if (source) {
          f.b.input("x", dims_of({1, 3, 4}));
          add_quant_parameters(f, "source", *source);
          onnx::NodeProto& q = f.b.node("QuantizeLinear", {"x", "source_scale", "source_zero"}, {"a"});
          if (source->axis) set_attribute(q, "axis", *source->axis);
        } else {
          f.b.input("a", dims_of({1, 3, 4}), P::INT8);
        }
        add_mover_chain(f.b, m.steps, "a", m.steps.empty() ? "a" : "m");
        add_quant_parameters(f, "read", reader);
        onnx::NodeProto& d = f.b.node(
            "DequantizeLinear", {m.steps.empty() ? "a" : "m", "read_scale", "read_zero"}, {"y"});
        if (reader.axis) set_attribute(d, "axis", *reader.axis);
        f.b.output("y");

        bool one_quantisation = true;
        for (std::size_t i = 0; i < kEntries; ++i) {
          const std::pair<float, int> read = reader.of(i, m.shape);
          if (source) {
            one_quantisation = one_quantisation && source->of(m.order[i], {1, 3, 4}) == read;
          }
        }
        if (!source) {
          bool uniform = true;
          for (std::size_t i = 0; i < kEntries; ++i)
            uniform = uniform && reader.of(i, m.shape) == reader.of(0, m.shape);
          const auto rank = static_cast<std::int64_t>(m.shape.size());
          const std::int64_t axis = reader.axis ? (*reader.axis + rank) % rank : -1;
          one_quantisation = uniform || (axis >= 0 && (axis == m.channels || axis == m.columns));
        }

        // Each case reports on its own: a refusal where one quantisation
        // is read fails that case, not the rest of the table.
        std::optional<testkit::Converted> converted;
        std::string refusal;
        try {
          converted = testkit::convert(f.b.bytes());
        } catch (const Error& error) {
          refusal = error.what();
        }
        if (!one_quantisation) {
          EXPECT_FALSE(converted) << "written";
          expect_refused_in_one_line(refusal);
          ++refused_count;
          continue;
        }
        if (!converted) {
          ADD_FAILURE() << "refused: " << refusal;
          continue;
        }
        const testkit::VynFile& file = converted->file;
        if (!file.ok()) {
          ADD_FAILURE() << file.problem();
          continue;
        }
        Values want;
        for (std::size_t i = 0; i < kEntries; ++i) {
          const std::size_t o = m.order[i];
          const auto [scale, zero] = reader.of(i, m.shape);
          // ONNX divides in float32 and rounds halves to even.
          const double rounded = std::nearbyint(float(x[o]) / scale);
          const double stored = source ? std::clamp(rounded + zero, -128.0, 127.0) : kStored[o];
          want.push_back((stored - zero) * double(scale));
        }
        const std::optional<testkit::Array> y =
            testkit::computed_layer(file, {{source ? "x" : "a", source ? x : kStored}}, "y");
        if (!y || y->v.size() != want.size()) {
          ADD_FAILURE() << "y is not computed in " << want.size() << " values";
          continue;
        }
        for (std::size_t i = 0; i < want.size(); ++i)
          EXPECT_NEAR(y->v[i], want[i], 1e-6 * std::max(1.0, std::abs(want[i]))) << i;
        ++converted_count;
      }
    }
  }
  // Both outcomes occur: neither rule may swallow the other.
  EXPECT_GT(converted_count, 100);
  EXPECT_GT(refused_count, 100);
}

// Nodes that move the bytes of an int8 input onto other extents (a
// ReduceMax, an Expand) or that make more or fewer entries along the
// reader's axis (a Slice, a Concat along it) keep no scales along that
// axis; one scale and zero point listed along it are one scale, so the
// input holds it and the file computes (a - 1) x 0.02 of the moved bytes.
// Scales that differ along it stay refused in one line.
TEST(OnnxListedQuant, OneScaleListedAlongAnAxisTheMovedBytesDoNotKeepIsOneScale) {
  const Values a = kStored;
  const Values b(a.rbegin(), a.rend());
  const auto real = [](double stored) { return (stored - kZero) * double(kScale); };
  const struct {
    const char* label;
    std::function<void(QuantFixture&)> mover;  // a (and b) -> m
    std::int64_t axis;
    std::size_t count;  // entries along the axis
    std::function<Values()> want;
  } cases[] = {
      {"ReduceMax over the columns",
       [](QuantFixture& f) {
         onnx::NodeProto& node = f.b.node("ReduceMax", {"a"}, {"m"});
         set_attribute(node, "axes", Ints{2});
         set_attribute(node, "keepdims", std::int64_t{1});
       },
       1, 3,
       [&] {
         Values y;
         for (std::size_t c = 0; c < 3; ++c) {
           const auto first = a.begin() + static_cast<std::ptrdiff_t>(c * kColumns);
           y.push_back(real(*std::max_element(first, first + kColumns)));
         }
         return y;
       }},
      {"Expand to two copies",
       [](QuantFixture& f) {
         f.b.initializer(int64_tensor("to", {3}, {2, 3, 4}));
         f.b.node("Expand", {"a", "to"}, {"m"});
       },
       0, 2,
       [&] {
         Values y;
         for (int copy = 0; copy < 2; ++copy)
           for (const double v : a) y.push_back(real(v));
         return y;
       }},
      {"Slice of two channels",
       [](QuantFixture& f) {
         f.b.initializer(int64_tensor("begin", {1}, {0}));
         f.b.initializer(int64_tensor("end", {1}, {2}));
         f.b.initializer(int64_tensor("axes", {1}, {1}));
         f.b.node("Slice", {"a", "begin", "end", "axes"}, {"m"});
       },
       1, 2,
       [&] {
         Values y;
         for (std::size_t o = 0; o < 2 * kColumns; ++o) y.push_back(real(a[o]));
         return y;
       }},
      {"Concat along the channels",
       [](QuantFixture& f) {
         f.b.input("b", dims_of({1, 3, 4}), P::INT8);
         set_attribute(f.b.node("Concat", {"a", "b"}, {"m"}), "axis", std::int64_t{1});
       },
       1, 6,
       [&] {
         Values y;
         for (const double v : a) y.push_back(real(v));
         for (const double v : b) y.push_back(real(v));
         return y;
       }},
  };
  for (const auto& c : cases) {
    for (const bool listed_once : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (listed_once ? ", one scale" : ", scales that differ"));
      QuantFixture f;
      set_opset(f.b.model(), 13);
      f.b.input("a", dims_of({1, 3, 4}), P::INT8);
      c.mover(f);
      Floats scales(c.count, kScale);
      if (!listed_once) scales.back() = 2 * kScale;
      f.scale("s", scales, {std::int64_t(c.count)})
          .i8("z", std::vector<std::int8_t>(c.count, kZero), {std::int64_t(c.count)});
      set_attribute(f.b.node("DequantizeLinear", {"m", "s", "z"}, {"y"}), "axis", c.axis);
      f.b.output("y");
      if (!listed_once) {
        const Error error = error_of([&] { testkit::convert(f.b.bytes()); });
        expect_refused_in_one_line(error.what());
        continue;
      }
      const testkit::Converted converted = testkit::convert(f.b.bytes());
      const testkit::VynFile& file = converted.file;
      ASSERT_TRUE(file.ok()) << file.problem();
      EXPECT_EQ(file.layer("a").scale, (Floats{kScale}));
      EXPECT_EQ(file.layer("a").zero, (std::vector<std::int32_t>{kZero}));
      const std::optional<testkit::Array> y = testkit::computed_layer(file, {{"a", a}, {"b", b}}, "y");
      ASSERT_TRUE(y);
      const Values want = c.want();
      ASSERT_EQ(y->v.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(y->v[i], want[i], 1e-6 * std::max(1.0, std::abs(want[i]))) << i;
    }
  }
}

// A quantised operator and a dequantise node read one weight constant: a
// QLinearConv whose four output channels all have scale 0.1 states the
// quantisation of a DequantizeLinear at the one scale 0.1, in either node
// order, and the file dequantises the weights as ONNX does; channel scales
// that differ are refused in one line.
TEST(OnnxListedQuant, AQuantisedOperatorAndADequantiseNodeReadOneWeightQuantisation) {
  for (const bool equal_channels : {true, false}) {
    for (const bool dequantised_first : {false, true}) {
      SCOPED_TRACE(std::string(equal_channels ? "equal" : "different") + " channel scales, " +
                   (dequantised_first ? "the DequantizeLinear first" : "the QLinearConv first"));
      QuantFixture f;
      f.b.input("x", dims_of({1, 2, 5, 5}), P::INT8);
      f.scale("xs", {0.05f}).i8("xz", {3});
      f.weights("w", {4, 2, 2, 2}).i8("wz", {0, 0, 0, 0}, {4});
      f.scale("ws", equal_channels ? Floats(4, 0.1f) : Floats{0.1f, 0.2f, 0.3f, 0.4f}, {4});
      f.scale("ys", {0.4f}).i8("yz", {-3}).scale("one", {0.1f}).i8("zero", {0});
      const auto dequantise = [&] { f.b.node("DequantizeLinear", {"w", "one", "zero"}, {"wd"}); };
      if (dequantised_first) dequantise();
      f.b.node("QLinearConv", {"x", "xs", "xz", "w", "ws", "wz", "ys", "yz"}, {"c"});
      if (!dequantised_first) dequantise();
      f.b.node("DequantizeLinear", {"c", "ys", "yz"}, {"y"});
      f.b.output("y").output("wd");
      if (!equal_channels) {
        const Error error = error_of([&] { testkit::convert(f.b.bytes()); });
        const std::string message = error.what();
        EXPECT_NE(message.find("'w'"), std::string::npos) << message;
        EXPECT_NE(message.find("a tensor can hold only one quantisation"), std::string::npos)
            << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        continue;
      }
      const testkit::Converted converted = testkit::convert(f.b.bytes());
      const testkit::VynFile& file = converted.file;
      ASSERT_TRUE(file.ok()) << file.problem();
      const std::optional<testkit::Array> wd =
          testkit::computed_layer(file, {{"x", Values(50, 0.0)}}, "wd");
      ASSERT_TRUE(wd);
      ASSERT_EQ(wd->v.size(), 32u);
      // The weights are 0, 1, ..., 31 (QuantFixture::weights).
      for (std::size_t i = 0; i < wd->v.size(); ++i)
        EXPECT_NEAR(wd->v[i], double(i) * double(0.1f), 1e-6) << i;
    }
  }
}

}  // namespace listed_quant_test
}  // namespace bryndal::onnx_test
