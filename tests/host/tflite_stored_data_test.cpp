// TensorFlow Lite constants whose data the converter stored after the
// flatbuffer, found by the offset and size of their buffers: the model
// converts to the file its form with the data inside gives, and a range that
// does not fit the file is refused in one line.

#include <algorithm>
#include <string>
#include <vector>

#include "host/host_run.h"
#include "kit/tflite_builder.h"
#include "schema/tflite_generated.h"

namespace bryndal::host_test {
namespace {

using testkit::TfliteBuilder;
using tflite::BuiltinOperator;

// x [1, 4, 4, 3] -> 1x1 convolution of two filters with a bias -> y.
TfliteBuilder convolution() {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 3});
  const int w =
      b.add_constant("w", Tensor::from_vector<float>({1, 2, 3, -1, -2, -3}, {2, 1, 1, 3}));
  const int bias = b.add_constant("bias", Tensor::from_vector<float>({0.5f, -0.5f}, {2}));
  const int y = b.add_tensor("y", {1, 4, 4, 2});
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, bias}, {y},
                 testkit::conv2d_options(tflite::Padding::SAME, 1, 1));
  b.mark_output(y);
  return b;
}

// The model with the data of every buffer moved after the flatbuffer, each
// block 16-byte aligned; `past` moves the last offset that many bytes on.
std::vector<std::uint8_t> data_after_the_flatbuffer(TfliteBuilder b, std::uint64_t past = 0) {
  tflite::ModelT& model = b.model();
  std::vector<std::vector<std::uint8_t>> moved;
  for (const auto& buffer : model.buffers) {
    moved.push_back(std::move(buffer->data));
    buffer->data.clear();
    // A placeholder: the value of an offset does not change the size of
    // the flatbuffer, so the first one written tells where the data goes.
    if (!moved.back().empty()) {
      buffer->offset = 2;
      buffer->size = moved.back().size();
    }
  }
  const std::size_t flatbuffer = b.finish().size();
  std::size_t at = flatbuffer;
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < moved.size(); ++i) {
    at = (at + 15) / 16 * 16;
    offsets.push_back(at);
    if (!moved[i].empty()) model.buffers[i]->offset = at;
    at += moved[i].size();
  }
  std::vector<std::uint8_t> bytes = b.finish();
  EXPECT_EQ(bytes.size(), flatbuffer);
  for (std::size_t i = 0; i < moved.size(); ++i) {
    bytes.resize(offsets[i], 0);
    bytes.insert(bytes.end(), moved[i].begin(), moved[i].end());
  }
  if (past > 0) {
    for (std::size_t i = moved.size(); i-- > 0;) {
      if (moved[i].empty()) continue;
      model.buffers[i]->offset = offsets[i] + past;
      const std::vector<std::uint8_t> moved_on = b.finish();
      std::copy(moved_on.begin(), moved_on.end(), bytes.begin());
      break;
    }
  }
  return bytes;
}

class StoredData : public HostTest {};

TEST_F(StoredData, DataAfterTheFlatbufferConvertsAsDataInside) {
  write_bytes(path("inside.tflite"), convolution().finish());
  write_bytes(path("after.tflite"), data_after_the_flatbuffer(convolution()));
  for (const char* options : {"--name m", "--name m --no-mem-map"}) {
    SCOPED_TRACE(options);
    const testkit::VynFile inside = convert(path("inside.tflite").string(), options, "in.vynx");
    const testkit::VynFile after = convert(path("after.tflite").string(), options, "after.vynx");
    ASSERT_TRUE(inside.ok() && after.ok());
    EXPECT_EQ(read_text(path("after.vynx")), read_text(path("in.vynx")));
  }
}

TEST_F(StoredData, ARangePastTheEndOfTheFileIsRefused) {
  // One byte past the end, and an offset far beyond it.
  for (const std::uint64_t past : {std::uint64_t{1}, std::uint64_t{1} << 62}) {
    SCOPED_TRACE(past);
    write_bytes(path("past.tflite"), data_after_the_flatbuffer(convolution(), past));
    const HostRun result = run(quoted(path("past.tflite").string()) + " -o " +
                               quoted(path("out.vynx").string()));
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find("constant tensor 'bias' keeps 8 bytes at offset"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("past the end of the model"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(path("out.vynx")));
  }
}

}  // namespace
}  // namespace bryndal::host_test
