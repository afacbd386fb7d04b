// How long the importer holds a model's weights: each constant's raw bytes
// live as long as a tensor views them, not as long as the parsed model.

#include <malloc.h>

#include "bryndal/large_buffer.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace {

// Bytes the process has allocated and not freed: heap and mapped blocks,
// and the large buffers, which are mapped apart from the heap.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd + mapped_large_buffer_bytes();
}

constexpr std::int64_t kOut = 512;
constexpr std::int64_t kIn = 128;
constexpr std::int64_t kKernel = 8;
// 16 MiB of float32 weights: far more than the 2 MiB by which a large
// buffer's alignment can make it count more than it holds.
constexpr std::size_t kFilterBytes = kOut * kIn * kKernel * kKernel * sizeof(float);

// One convolution whose filter, stored as raw bytes, dwarfs everything else
// the import makes.
OnnxBuilder conv_model() {
  OnnxBuilder b;
  b.input("x", dims_of({1, kIn, 16, 16}));
  onnx::TensorProto w;
  w.set_name("w");
  w.set_data_type(P::FLOAT);
  for (const auto d : {kOut, kIn, kKernel, kKernel}) w.add_dims(d);
  std::vector<float> values(kFilterBytes / sizeof(float));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 251);
  set_raw(w, values);
  b.initializer(w);
  auto& conv = b.node("Conv", {"x", "w"}, {"y"});
  set_attribute(conv, "kernel_shape", std::vector<std::int64_t>{kKernel, kKernel});
  b.output("y");
  return b;
}

// The source's bytes go as soon as the transposed filter replaces them,
// while the import still runs.
TEST(ProtographMemory, AFilterIsHeldOnceFromItsTransposeOn) {
  const OnnxBuilder model = conv_model();
  const std::size_t before = heap_in_use();
  if (before == 0) GTEST_SKIP() << "the allocator reports no heap statistics";
  auto loader = imported_nodes(model);
  EXPECT_GE(heap_in_use() - before, kFilterBytes);
  loader->clean_filters();
  ASSERT_EQ(loader->nxgraph.node("w").output_shape(), (Ints{kKernel, kKernel, kIn, kOut}));
  EXPECT_LT(heap_in_use() - before, kFilterBytes + kFilterBytes / 2);
}

TEST(ProtographMemory, TheImportHoldsAFilterOnceAndTheLoaderKeepsNoneOfIt) {
  const ModelBytes bytes = make_model_bytes(conv_model().bytes());
  const std::size_t before = heap_in_use();
  // A memory checker's allocator reports nothing.
  if (before == 0) GTEST_SKIP() << "the allocator reports no heap statistics";
  auto loader = std::make_unique<ProtographLoader>(bytes);
  ImportResult result;
  printed_by([&] { result = loader->run(); });
  ASSERT_TRUE(result.graph.has_node("w"));
  const Tensor& filter = result.graph.node("w").tensor("np_tensor");
  ASSERT_EQ(filter.shape(), (Shape{kKernel, kKernel, kIn, kOut}));
  EXPECT_EQ(filter.nbytes(), kFilterBytes);
  // The transposed filter and nothing of the source's bytes: the source was
  // freed when its transposed copy replaced it.
  const std::size_t imported = heap_in_use() - before;
  EXPECT_GE(imported, kFilterBytes);
  EXPECT_LT(imported, kFilterBytes + kFilterBytes / 2);
  // The graph is the weights' only owner: without it the loader, still
  // alive, holds a fraction of them.
  result = ImportResult{};
  EXPECT_LT(heap_in_use() - before, kFilterBytes / 4);
  // Decoding the handed-over weights again is an error, not empty values.
  const Error error =
      error_of([&] { loader->decode_tensor(loader->onnx_graph().initializer(0), "w"); });
  EXPECT_EQ(error.kind(), ErrorKind::value);
  EXPECT_NE(std::string(error.what()).find("'w': its raw data was handed over"), std::string::npos)
      << error.what();
}

TEST(ProtographMemory, ConstantsKeepTheirValuesWhenTheLoaderIsGone) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 4}));
  onnx::TensorProto c;
  c.set_name("c");
  c.set_data_type(P::FLOAT);
  c.add_dims(1);
  c.add_dims(4);
  set_raw(c, std::vector<float>{1.5f, -2.0f, 3.25f, 40000.0f});
  b.initializer(c);
  b.node("Add", {"x", "c"}, {"y"});
  b.output("y");
  auto loader = loader_for(b);
  ImportResult result;
  printed_by([&] { result = loader->run(); });
  loader.reset();
  ASSERT_TRUE(result.graph.has_node("c"));
  EXPECT_TRUE(result.graph.node("c").tensor("np_tensor").equal(
      Tensor::from_vector(std::vector<float>{1.5f, -2.0f, 3.25f, 40000.0f}, Shape{1, 4})));
}

}  // namespace
}  // namespace bryndal::onnx_test
