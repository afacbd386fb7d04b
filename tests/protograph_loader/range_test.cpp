// A float32 Range counts max(ceil((limit - start) / delta), 0) with each
// operation rounded to float32, as ONNX defines it, and holds start + i *
// delta rounded the same way. ONNX Runtime (and the reference evaluator)
// divide the bounds widened to float64, and add delta up entry by entry:
// where the count or the values part from the definition, the file, which
// holds one range, is refused.

#include <cmath>
#include <string>
#include <vector>

#include "onnx_conversion_checks.h"

namespace bryndal::onnx_test {
namespace {

using Numbers = testkit::Values;

struct Bounds {
  float start, limit, delta;
};

OnnxBuilder range_model(const Bounds& r) {
  OnnxBuilder b;
  set_opset(b.model(), 13);
  b.initializer(float_tensor("s", {}, {r.start}));
  b.initializer(float_tensor("l", {}, {r.limit}));
  b.initializer(float_tensor("d", {}, {r.delta}));
  b.node("Range", {"s", "l", "d"}, {"r"});
  return b;
}

// The count as ONNX defines it, every step held in a float32 variable so
// that none is carried wider.
std::int64_t float32_count(const Bounds& r) {
  const float span = r.limit - r.start;
  const float quotient = span / r.delta;
  const float steps = std::ceil(quotient);
  return steps > 0 ? static_cast<std::int64_t>(steps) : 0;
}

// The count as ONNX Runtime makes it: the bounds widened to float64.
std::int64_t runtime_count(const Bounds& r) {
  const double steps = std::ceil((static_cast<double>(r.limit) - static_cast<double>(r.start)) /
                                 static_cast<double>(r.delta));
  return steps > 0 ? static_cast<std::int64_t>(steps) : 0;
}

float float32_entry(const Bounds& r, std::int64_t i) {
  const float offset = static_cast<float>(i) * r.delta;
  return r.start + offset;
}

std::string count_refusal(std::int64_t defined, std::int64_t runtime) {
  return "Range node 'r': the range has " + std::to_string(defined) +
         " entries counted in float32, as ONNX defines it, and " + std::to_string(runtime) +
         " as ONNX Runtime counts it, in float64; the file holds one length";
}

// Bounds i / 20 and deltas j / 20 of both signs: 1694 triples, of which 80
// count apart in float32 and float64. Against NumPy's float32 arithmetic
// every float32 count here is NumPy's, and ONNX Runtime's and the reference
// evaluator's counts are the float64 ones in all 1694; where the two agree,
// ONNX Runtime's values are within 3.1e-6 of start + i * delta.
TEST(OnnxRange, EachFloat32RangeCountsAsDefinedOrIsRefusedWhereTheRuntimeCountsOtherwise) {
  std::vector<float> bounds;
  for (int i = -60; i <= 60; i += 11) bounds.push_back(static_cast<float>(i / 20.0));
  std::vector<float> deltas;
  for (const int j : {1, 2, 3, 6, 7, 14, 22})
    for (const int sign : {1, -1}) deltas.push_back(static_cast<float>(sign * j / 20.0));
  int converted = 0;
  int refused = 0;
  for (const float start : bounds)
    for (const float limit : bounds)
      for (const float delta : deltas) {
        const Bounds r{start, limit, delta};
        SCOPED_TRACE("Range(" + std::to_string(start) + ", " + std::to_string(limit) + ", " +
                     std::to_string(delta) + ")");
        OnnxBuilder b = range_model(r);
        const std::int64_t defined = float32_count(r);
        const std::int64_t runtime = runtime_count(r);
        if (defined != runtime) {
          ++refused;
          const std::string message = error_of([&] { imported_nodes(b); }).what();
          EXPECT_NE(message.find(count_refusal(defined, runtime)), std::string::npos) << message;
          continue;
        }
        ++converted;
        const auto loader = imported_nodes(b);
        const Tensor held = loader->nxgraph.node("r").tensor("np_tensor");
        ASSERT_EQ(held.size(), defined);
        for (std::int64_t i = 0; i < defined; ++i)
          EXPECT_EQ(held.item_double(i), static_cast<double>(float32_entry(r, i))) << "entry " << i;
      }
  EXPECT_EQ(converted, 1614);
  EXPECT_EQ(refused, 80);
}

// Computed through the file: a range the runtime counts alike converts with
// the definition's values (ONNX Runtime's are within 1.2e-7 of them); one
// counted apart, in either direction, and one whose running sum drifts far
// from the definition, are refused in one line.
TEST(OnnxRange, TheFileHoldsTheDefinedValuesOrRefusesWhereTheRuntimeDeparts) {
  {
    const Bounds r{-1.3f, 1.7f, 0.35f};
    OnnxBuilder b = range_model(r);
    const std::int64_t count = float32_count(r);
    ASSERT_EQ(count, 9);
    b.input("x", dims_of({1, count}));
    b.node("Add", {"x", "r"}, {"y"});
    b.output("y");
    const Numbers got = computed_y(b, Numbers(static_cast<std::size_t>(count), 0.0));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
      EXPECT_EQ(got[static_cast<std::size_t>(i)], static_cast<double>(float32_entry(r, i))) << i;
  }
  const struct {
    const char* label;
    Bounds bounds;
    std::string line;
  } refusals[] = {
      // limit - start is 1.05 in float32, just below the float64 span.
      {"up", {-0.5f, 0.55f, 0.35f}, count_refusal(3, 4)},
      {"down", {0.55f, -0.5f, -0.35f}, count_refusal(3, 4)},
      // 100000 entries alike, but the running sum is 5.64 off at the end.
      {"long",
       {0.0f, 10000.0f, 0.1f},
       "Range node 'r': ONNX Runtime adds the delta up entry by entry, which at entry 81864 is "
       "5.64 from start + i * delta, as ONNX defines it; the file holds one set of values"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b = range_model(c.bounds);
    b.input("x", dims_of({1, 1}));
    b.node("Add", {"x", "r"}, {"y"});
    b.output("y");
    EXPECT_NE(refusal_of(b).find(c.line), std::string::npos) << refusal_of(b);
  }
}

}  // namespace
}  // namespace bryndal::onnx_test
