// Sizes worked out from damaged operands: constants of 64-bit integers that
// once overflowed a product or sum (undefined behaviour under the
// sanitizers) are now one error line naming the operator and its node, and
// the conversion writes nothing.

#include <limits>

#include "kit/error_capture.h"
#include "ops_conv_fixtures.h"

namespace bryndal::ops_conv_test {
namespace checked_sizes_test {

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();

// Stores the operand as int64, since int32 could hold neither 2^63 - 1 nor -2^63 and the sizes
// would be cut before the converter read them.
int int64_constant(TfliteBuilder& b, const std::string& name, std::vector<std::int64_t> values,
                   Shape shape) {
  return b.add_constant(name, Tensor::from_vector<std::int64_t>(std::move(values), std::move(shape)));
}

// x [1, 4, 4, 1] -> TRANSPOSE_CONV (stride 2, SAME) asked for `requested`.
TfliteBuilder transposed_to(std::vector<std::int64_t> requested) {
  // The operator lists its output shape first, then the filter [O, H, W, I], then the data. A
  // requested {1, 8, 8, 2} would be proper: 4 rows at stride 2 give 8, and the filter has 2 output
  // channels.
  TfliteBuilder b;
  const int shape = int64_constant(b, "shape", std::move(requested), {4});
  const int w = b.add_constant("w", Tensor::zeros(DType::float32, {2, 3, 3, 1}));
  const int x = b.add_input("x", {1, 4, 4, 1});
  const int y = b.add_tensor("y", {1, 8, 8, 2});
  b.add_operator(BuiltinOperator::TRANSPOSE_CONV, {shape, w, x}, {y},
                 transpose_conv_options(Padding::SAME, 2, 2));
  b.mark_output(y);
  return b;
}

// x [1, 4, 4, 1] -> PAD by `amounts` ([4, 2]).
TfliteBuilder padded_by(std::vector<std::int64_t> amounts) {
  // `amounts` holds a before and after pair for each dimension in turn, so index 2 is what goes
  // before the height.
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 1});
  const int p = int64_constant(b, "p", std::move(amounts), {4, 2});
  const int y = b.add_tensor("y", {1, 4, 4, 1});
  b.add_operator(BuiltinOperator::PAD, {x, p}, {y});
  b.mark_output(y);
  return b;
}

// x [1, 4] -> SPLIT_V into `sizes` along axis 1.
TfliteBuilder split_into(std::vector<std::int64_t> sizes) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  const int s = int64_constant(b, "s", std::move(sizes), {2});
  // The axis is a scalar (shape {}) of int32; only the sizes carry the 64-bit values under test.
  const int axis = int32_constant(b, "axis", {1}, {});
  const int y0 = b.add_tensor("y0", {1, 3});
  const int y1 = b.add_tensor("y1", {1, 1});
  b.add_operator(BuiltinOperator::SPLIT_V, {x, s, axis}, {y0, y1},
                 testkit::options_of<tflite::SplitVOptionsT>([](auto& o) { o.num_splits = 2; }));
  b.mark_output(y0);
  b.mark_output(y1);
  return b;
}

// x [1, 4] -> RESHAPE to `target`.
TfliteBuilder reshaped_to(std::vector<std::int64_t> target) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  // The rank is taken before `target` is moved from; read afterwards, the size might no longer be
  // the number of dimensions asked for.
  const auto rank = static_cast<std::int64_t>(target.size());
  const int t = int64_constant(b, "t", std::move(target), {rank});
  const int y = b.add_tensor("y", {4});
  b.add_operator(BuiltinOperator::RESHAPE, {x, t}, {y});
  b.mark_output(y);
  return b;
}

TEST(TfliteCheckedSizes, DamagedOperandsAreOneLineNamingTheNode) {
  // SAME padding of the transposed height is (4 - 1) * 2 + 3 - output = 9 - output, and 9 + 2^63
  // does not fit. The PAD case fails at 4 + (2^63 - 1), the split at (2^63 - 1) + 1, and the
  // reshape at 2^62 * 4 = 2^64.
  const struct {
    const char* label;
    TfliteBuilder model;
    const char* message;
  } cases[] = {
      {"TRANSPOSE_CONV output height -2^63", transposed_to({1, kLowest, 8, 2}),
       "operator 0 (TRANSPOSE_CONV): the padding overflows 64 bits (9 - -9223372036854775808)"},
      {"PAD 2^63-1 before the height", padded_by({0, 0, kLargest, 0, 0, 0, 0, 0}),
       "operator 0 (PAD) 'y': its padded dimension 1 overflows 64 bits (4 + "
       "9223372036854775807)"},
      {"SPLIT_V sizes summing past 2^63", split_into({kLargest, 1}),
       "operator 0 (SPLIT_V) 'y0': the sum of its split sizes overflows 64 bits "
       "(9223372036854775807 + 1)"},
      {"RESHAPE to 2^62 x 4 elements", reshaped_to({std::int64_t{1} << 62, 4}),
       "operator 0 (RESHAPE) 'y': its element count overflows 64 bits (4611686018427387904 x 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The whole conversion runs inside the lambda, so the error may come from whichever stage
    // meets the bad size first.
    const Error error = testkit::error_of([&] { convert(c.model); });
    const std::string message = error.what();
    EXPECT_EQ(error.kind(), ErrorKind::value);
    // A substring is enough here, as text may surround the expected part; the newline check after
    // it is what holds the error to one line.
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

}  // namespace checked_sizes_test
}  // namespace bryndal::ops_conv_test
