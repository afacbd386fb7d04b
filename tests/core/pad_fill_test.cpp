// The one rule of when a pad may become part of a convolution's padding, as
// every fold (both importers' cleanings and the optimisation pass) asks it.

#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "bryndal/pad_fill.h"

namespace bryndal {
namespace {

// The height and width axes of a rank 4 tensor in each layout; a pad on another axis, batch or
// channel, keeps the pad from folding.
constexpr std::array<std::size_t, 2> kNhwc{1, 2};
constexpr std::array<std::size_t, 2> kNchw{2, 3};

// Builds a pad record in which an absent `type` or `zero_point` leaves the attribute out
// altogether. By default it pads one element on both sides of axes 1 and 2, the spatial axes of
// NHWC.
NodeAttributes pad(Value value, std::optional<DType> type, std::optional<Tensor> zero_point,
                   Ints head = {0, 1, 1, 0}, Ints tail = {0, 1, 1, 0}) {
  NodeAttributes record{{"op", std::string("pad")}, {"head", head}, {"tail", tail}};
  record.set("value", std::move(value));
  if (type) record.set("datatype", *type);
  if (zero_point) {
    // The scale of 0.5 goes in together with the zero point, so the record looks like that of a
    // quantised tensor.
    record.set("quant_scale", Tensor::from_vector<float>({0.5f}, {1}));
    record.set("zero_point", *zero_point);
  }
  return record;
}

Tensor zeros_of(std::vector<std::int64_t> values) {
  // The count is taken before the vector is moved from, because the shape needs it in the same
  // call.
  const auto count = static_cast<std::int64_t>(values.size());
  return Tensor::from_vector<std::int64_t>(std::move(values), {count});
}

// A stored value v stands for scale * (v - zero point). With scale 0.5 and zero point -128, a fill
// of -128 is a real 0 and folds, while a stored 0 is a real 64 and does not.
TEST(PadFoldRule, APadFoldsIntoAConvolutionOnlyWhenItFillsARealZero) {
  struct Case {
    const char* what;
    NodeAttributes pad;
    bool folds;
  };
  const Case cases[] = {
      {"float, 0", pad(0.0, DType::float32, std::nullopt), true},
      {"float, integer 0", pad(std::int64_t{0}, DType::float32, std::nullopt), true},
      {"float, 1", pad(1.0, DType::float32, std::nullopt), false},
      // A float tensor's zero point, if it carries one, means nothing.
      {"float with a zero point", pad(0.0, DType::float32, zeros_of({3})), true},
      {"int8, the zero point", pad(std::int64_t{-128}, DType::int8, zeros_of({-128})), true},
      {"int8, stored 0 of zero point -128", pad(std::int64_t{0}, DType::int8, zeros_of({-128})),
       false},
      {"uint8, the zero point", pad(std::int64_t{128}, DType::uint8, zeros_of({128})), true},
      {"uint8, the zero point as a float", pad(128.0, DType::uint8, zeros_of({128})), true},
      {"int8, zero point 0", pad(std::int64_t{0}, DType::int8, zeros_of({0})), true},
      {"zero points alike per channel", pad(std::int64_t{3}, DType::uint8, zeros_of({3, 3})),
       true},
      {"zero points that differ", pad(std::int64_t{3}, DType::uint8, zeros_of({3, 4})), false},
      {"integer without quantisation", pad(std::int64_t{0}, DType::int32, std::nullopt), true},
      {"no element type (IR)", pad(0.0, std::nullopt, std::nullopt), true},
      {"channel padding", pad(0.0, DType::float32, std::nullopt, {0, 1, 1, 2}), false},
      {"batch padding", pad(0.0, DType::float32, std::nullopt, {0, 1, 1, 0}, {1, 1, 1, 0}), false},
      {"too few entries", pad(0.0, DType::float32, std::nullopt, {0, 1}, {0, 1}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(pad_folds_into_convolution(c.pad, kNhwc), c.folds) << c.what;

  // The spatial axes follow the layout.
  const NodeAttributes nchw =
      pad(std::int64_t{-40}, DType::int8, zeros_of({-40}), {0, 0, 1, 2}, {0, 0, 3, 0});
  // Head and tail pad axes 2 and 3 only, which are the spatial ones in NCHW, and the fill equals
  // the zero point.
  EXPECT_TRUE(pad_folds_into_convolution(nchw, kNchw));
  // The same record read as NHWC pads axis 3, the channels, so it is refused although its fill is
  // still a real zero.
  EXPECT_FALSE(pad_folds_into_convolution(nchw, kNhwc));
}

// The fill plays no part in this answer, which comes from the element type and the zero point
// alone.
TEST(PadFoldRule, TheStoredZeroIsTheZeroPointOfAQuantisedTensor) {
  // A float tensor stores zero as 0, so the zero point of 5 is ignored.
  EXPECT_EQ(stored_zero(pad(0.0, DType::float32, zeros_of({5}))), 0);
  EXPECT_EQ(stored_zero(pad(0.0, DType::int8, zeros_of({-40}))), -40);
  EXPECT_EQ(stored_zero(pad(0.0, DType::int8, zeros_of({-40, -40}))), -40);
  // Channels with different zero points have no single stored value for zero, so the answer is
  // empty and not the first entry.
  EXPECT_EQ(stored_zero(pad(0.0, DType::int8, zeros_of({-40, 7}))), std::nullopt);
  EXPECT_EQ(stored_zero(pad(0.0, DType::int8, std::nullopt)), 0);
  NodeAttributes plain = pad(0.0, DType::uint8, std::nullopt);
  // The zero point may also be a bare integer in place of a tensor, and it counts here without a
  // quant_scale beside it.
  plain.set("zero_point", std::int64_t{128});
  EXPECT_EQ(stored_zero(plain), 128);
  // A pad without a fill fills with 0.
  NodeAttributes unfilled = pad(0.0, DType::int8, zeros_of({-128}));
  // With the value gone the fill counts as a stored 0, which under the zero point of -128 is not a
  // real zero.
  unfilled.erase("value");
  EXPECT_FALSE(pad_fills_with_real_zero(unfilled));
}

}  // namespace
}  // namespace bryndal
