// ONNX models whose values do not fit what their operators read or make:
// a name written twice, a crop that leaves nothing, an empty axis where a
// layer needs elements, a split whose outputs are not the count it gives, an
// index past the batch that fills an open extent. Each is refused with one
// line naming the node, and no file; and a constant the model asks for costs
// the import its own size.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>

#include "kit/conversion_fixtures.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test::inconsistent_models {
namespace {

// x [1, 2, 3, 3] (or with an open batch) padded by `pads` before the batch.
OnnxBuilder pad_model(const std::vector<Dim>& x, const Ints& pads) {
  OnnxBuilder b;
  b.input("x", x);
  b.initializer(int64_tensor("pads", {static_cast<std::int64_t>(pads.size())}, pads));
  b.node("Pad", {"x", "pads"}, {"y"});
  b.output("y");
  return b;
}

OnnxBuilder expand_model(const Ints& x, const Ints& target) {
  OnnxBuilder b;
  b.input("x", dims_of(x));
  b.initializer(int64_tensor("shape", {static_cast<std::int64_t>(target.size())}, target));
  b.node("Expand", {"x", "shape"}, {"y"});
  b.output("y");
  return b;
}

OnnxBuilder split_model(std::int64_t num_outputs) {
  OnnxBuilder b;
  set_opset(b.model(), 18);
  b.input("x", dims_of({2, 4}));
  auto& split = b.node("Split", {"x"}, {"a", "b"});
  set_attribute(split, "axis", std::int64_t{1});
  set_attribute(split, "num_outputs", num_outputs);
  b.output("a").output("b");
  return b;
}

// x [1, 3, 4, 4] -> ReduceMean over the channels with `keepdims`.
OnnxBuilder mean_model(std::int64_t keepdims) {
  OnnxBuilder b;
  set_opset(b.model(), 13);
  b.input("x", dims_of({1, 3, 4, 4}));
  auto& mean = b.node("ReduceMean", {"x"}, {"y"});
  set_attribute(mean, "axes", Ints{1});
  set_attribute(mean, "keepdims", keepdims);
  b.output("y");
  return b;
}

// x [1, 3, 4, 4] -> ReduceSum (operator set 13) with no axes and
// `noop_with_empty_axes`.
OnnxBuilder empty_axes_sum_model(std::int64_t noop) {
  OnnxBuilder b;
  set_opset(b.model(), 13);
  b.input("x", dims_of({1, 3, 4, 4}));
  set_attribute(b.node("ReduceSum", {"x"}, {"y"}), "noop_with_empty_axes", noop);
  b.output("y");
  return b;
}

// x [1, 3, 4, 4] -> a 2 x 2 MaxPool with auto_pad VALID and `pads`.
OnnxBuilder valid_pool_model(const Ints& pads) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 3, 4, 4}));
  auto& pool = b.node("MaxPool", {"x"}, {"y"});
  set_attribute(pool, "kernel_shape", Ints{2, 2});
  set_attribute(pool, "auto_pad", "VALID");
  set_attribute(pool, "pads", pads);
  b.output("y");
  return b;
}

struct Case {
  const char* what;
  std::function<OnnxBuilder()> model;
  std::string line;
};

TEST(OnnxInconsistentModels, EachIsRefusedWithOneLineNamingTheNode) {
  const std::vector<Case> cases = {
      {"a second node writing a name",
       [] {
         OnnxBuilder b;
         b.input("x", dims_of({1, 4}));
         b.weights("w", {4, 3}).weights("c", {3});
         b.node("Gemm", {"x", "w", "c"}, {"y"});
         b.node("Relu", {"y"}, {"r"});
         b.node("Relu", {"x"}, {"y"});
         b.output("r");
         return b;
       },
       "model bytes: Relu node 'y' (node 3) writes 'y', which Gemm node 'y' (node 1) already "
       "holds: each value of an ONNX graph has one producer"},
      {"a node writing a graph input",
       [] {
         OnnxBuilder b;
         b.input("x", dims_of({1, 4})).input("z", dims_of({1, 4}));
         b.node("Relu", {"z"}, {"x"});
         b.node("Add", {"x", "z"}, {"y"});
         b.output("y");
         return b;
       },
       "model bytes: Relu node 'x' (node 1) writes 'x', which a graph input already holds: each "
       "value of an ONNX graph has one producer"},
      {"a node writing an initialiser",
       [] {
         OnnxBuilder b;
         b.input("x", dims_of({1, 4}));
         b.weights("w", {1, 4});
         b.node("Relu", {"x"}, {"w"});
         b.node("Add", {"x", "w"}, {"y"});
         b.output("y");
         return b;
       },
       "model bytes: Relu node 'w' (node 1) writes 'w', which an initialiser already holds: each "
       "value of an ONNX graph has one producer"},
      {"a pad cropping the only batch row",
       [] { return pad_model(dims_of({1, 2, 3, 3}), {-1, 0, 0, 0, 0, 0, 0, 0}); },
       "model bytes: Pad node 'y': the pads crop axis 0 (of extent 1, pads -1 and 0) to an "
       "extent of 0"},
      {"a pad cropping an open batch, which the batch 1 fills",
       [] { return pad_model({std::string("N"), 2, 3, 3}, {-1, 0, 0, 0, 0, 0, 0, 0}); },
       "model bytes: Pad node 'y': the pads crop axis 0 (of extent 1, pads -1 and 0) to an "
       "extent of 0"},
      {"a pad cropping more than an axis holds",
       [] { return pad_model(dims_of({1, 2, 3, 3}), {0, 0, -2, 0, 0, 0, -2, 0}); },
       "model bytes: Pad node 'y': the pads crop axis 2 (of extent 3, pads -2 and -2) to an "
       "extent of -1"},
      {"an expand to an extent of 0 that does not broadcast",
       [] { return expand_model({3, 1}, {0, 4}); },
       "model bytes: Expand node 'y': the target shape [0, 4] has an extent of 0, to which the "
       "input of shape [3, 1] does not broadcast"},
      {"an expand of a 1 to an extent of 0",
       [] { return expand_model({1, 1}, {0, 4}); },
       "model bytes: Expand node 'y': the target shape [0, 4] has an extent of 0, to which the "
       "input of shape [1, 1] expands as an empty tensor, which no layer holds"},
      {"a sum of an empty axis and one of 3",
       [] {
         OnnxBuilder b;
         b.input("x", dims_of({3, 1}));
         b.initializer(float_tensor("e", {0, 4}, {}));
         b.node("Add", {"x", "e"}, {"y"});
         b.output("y");
         return b;
       },
       "model bytes: Add node 'y': shapes [3, 1] and [0, 4] cannot be broadcast together"},
      {"a split into 2 outputs that asks for the most",
       [] { return split_model(std::numeric_limits<std::int64_t>::max()); },
       "model bytes: Split node 'a': num_outputs is 9223372036854775807, but the node has 2 "
       "outputs"},
      {"a split into 2 outputs that asks for 4",
       [] { return split_model(4); },
       "model bytes: Split node 'a': num_outputs is 4, but the node has 2 outputs"},
      {"an index past the batch that fills an open extent",
       [] {
         // The transpose moves the open batch to axis 1, which the index
         // reads; the batch is 1 once the import ends.
         OnnxBuilder b;
         b.input("x", {std::string("N"), 2, 4, 5});
         set_attribute(b.node("Transpose", {"x"}, {"t"}), "perm", Ints{1, 0, 2, 3});
         b.initializer(int64_tensor("index", {}, {1}));
         set_attribute(b.node("Gather", {"t", "index"}, {"y"}), "axis", std::int64_t{1});
         b.output("y");
         return b;
       },
       "model bytes: Gather node 'y': index 1 is outside an axis of 1 (an open extent, which "
       "the batch fills)"},
      // Attribute values that ONNX gives no meaning.
      {"a mean with keepdims 2", [] { return mean_model(2); },
       "model bytes: ReduceMean node 'y': attribute 'keepdims' is 2; ONNX gives it a meaning "
       "only as 0 or 1"},
      {"a mean with keepdims -1", [] { return mean_model(-1); },
       "model bytes: ReduceMean node 'y': attribute 'keepdims' is -1; ONNX gives it a meaning "
       "only as 0 or 1"},
      {"a sum with no axes and noop_with_empty_axes 2", [] { return empty_axes_sum_model(2); },
       "model bytes: ReduceSum node 'y': attribute 'noop_with_empty_axes' is 2; ONNX gives it "
       "a meaning only as 0 or 1"},
      {"a sum with no axes and noop_with_empty_axes -1",
       [] { return empty_axes_sum_model(-1); },
       "model bytes: ReduceSum node 'y': attribute 'noop_with_empty_axes' is -1; ONNX gives it "
       "a meaning only as 0 or 1"},
      {"a pool with auto_pad VALID and pads", [] { return valid_pool_model({0, 1, 0, 1}); },
       "model bytes: MaxPool node 'y': auto_pad VALID with the pads [0, 1, 0, 1]; ONNX gives "
       "explicit pads no meaning beside auto_pad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool exported = false;
    const Error error = error_of([&] {
      testkit::convert(c.model().bytes());
      exported = true;
    });
    EXPECT_FALSE(exported);
    EXPECT_EQ(error.what(), c.line);
  }
}

// The meaningful neighbours of those attribute values convert: keepdims 0
// and 1, a sum over every axis for noop_with_empty_axes 0, and VALID beside
// pads of 0.
TEST(OnnxInconsistentModels, TheirMeaningfulNeighboursConvert) {
  for (const OnnxBuilder& b : {mean_model(0), mean_model(1), empty_axes_sum_model(0),
                               valid_pool_model({0, 0, 0, 0})}) {
    const testkit::Converted converted = testkit::convert(b.bytes());
    EXPECT_TRUE(converted.file.ok()) << converted.file.problem();
  }
  const testkit::Converted pooled = testkit::convert(valid_pool_model({0, 0, 0, 0}).bytes());
  EXPECT_EQ(pooled.file.layer("y").shape, (std::vector<std::int32_t>{1, 3, 3, 3}));
}

// The process's resident bytes now, and at most so far.
std::int64_t resident_bytes() {
  long pages = 0;
  long resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return -1;
  const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
  std::fclose(statm);
  return read == 2 ? static_cast<std::int64_t>(resident) * 4096 : -1;
}

std::int64_t peak_resident_bytes() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

// A filled constant of 64 MiB: the import holds the constant and nothing
// of its size beside it (it once built an int64 position per element, three
// times the constant's bytes at the peak).
TEST(OnnxInconsistentModels, AConstantOfShapeCostsTheImportItsOwnSize) {
  constexpr std::int64_t kBytes = std::int64_t{64} << 20;
  OnnxBuilder b;
  b.initializer(int64_tensor("shape", {2}, {kBytes / 4 / 1024, 1024}));
  set_attribute(b.node("ConstantOfShape", {"shape"}, {"y"}), "value",
                float_tensor("value", {1}, {1.5f}));
  b.output("y");
  const std::int64_t before = resident_bytes();
  if (before < 0) GTEST_SKIP() << "no /proc/self/statm";
  const ImportResult result = import(b);
  const std::int64_t grown = peak_resident_bytes() - before;
  const Tensor& value = std::get<Tensor>(result.graph.node("y").at("np_tensor"));
  ASSERT_EQ(value.shape(), (Shape{kBytes / 4 / 1024, 1024}));
  EXPECT_EQ(value.item_double(value.size() - 1), 1.5);
  EXPECT_LT(grown, kBytes + kBytes / 4) << "the import grew by " << grown << " bytes";
}

// The same constant through the export, as the host runs it: the file is
// built while the constant is given back, so the conversion holds it about
// once (it once held the constant and the file whole, twice its bytes). The
// file has the bytes of an export that keeps the value in the driver.
TEST(OnnxInconsistentModels, AConstantOfShapeCostsTheConversionItsOwnSize) {
  constexpr std::int64_t kBytes = std::int64_t{96} << 20;
  OnnxBuilder b;
  b.initializer(int64_tensor("shape", {3}, {3, kBytes / 4 / 3 / 1024, 1024}));
  set_attribute(b.node("ConstantOfShape", {"shape"}, {"y"}), "value",
                float_tensor("value", {1}, {1.5f}));
  b.output("y");
  const ModelBytes model = make_model_bytes(b.bytes());
  const auto export_once = [&](bool release) {
    test::StdoutCapture capture;
    auto driver = std::make_unique<BryndalOptimizer>(model);
    ExporterOptions options = test::no_map();
    options.release_constants = release;
    BryndalExporter exporter(*driver, "model", options);
    FileBytes bytes = exporter.run();
    capture.take();
    return std::pair{std::move(driver), std::move(bytes)};
  };
  const std::int64_t before = resident_bytes();
  if (before < 0) GTEST_SKIP() << "no /proc/self/statm";
  auto [released_driver, released] = export_once(true);
  const std::int64_t grown = peak_resident_bytes() - before;
  EXPECT_LT(grown, kBytes + kBytes / 4) << "the conversion grew by " << grown << " bytes";
  EXPECT_FALSE(released_driver->tensor_dict.count("y"));
  released_driver.reset();

  auto [kept_driver, kept] = export_once(false);
  ASSERT_TRUE(kept_driver->tensor_dict.count("y"));
  EXPECT_EQ(kept_driver->tensor_dict.at("y").nbytes(), static_cast<std::size_t>(kBytes));
  kept_driver.reset();
  ASSERT_EQ(released.size(), kept.size());
  EXPECT_TRUE(std::equal(released.begin(), released.end(), kept.begin()));

  const testkit::VynFile file(released);
  ASSERT_TRUE(file.ok()) << file.problem();
  const std::vector<float>& values = file.layer("y").params.at(0)->data_f32;
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kBytes / 4));
  EXPECT_EQ(std::count(values.begin(), values.end(), 1.5f), kBytes / 4);
}

}  // namespace
}  // namespace bryndal::onnx_test::inconsistent_models
