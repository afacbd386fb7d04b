// The same model always converts to the same bytes: no address, time or hash
// order may reach the file. Each model of every importer is converted once,
// then all of them again, so a second conversion meets a heap and whatever
// state the others left behind. Separate processes are compared by the host
// test Host.SameModelGivesTheSameBytes.

#include <algorithm>
#include <string>
#include <vector>

#include "kit/conversion_fixtures.h"

namespace bryndal::repeat_conversion_test {

// The bytes of a conversion with the host's defaults, memory plan included.
std::vector<std::uint8_t> converted_bytes(const std::string& path) {
  test::StdoutCapture capture;
  BryndalOptimizer driver(path);
  return BryndalExporter(driver, "model").run();
}

TEST(RepeatConversion, EveryImporterGivesTheSameBytesEveryTime) {
  const std::string data = BRYNDAL_TEST_DATA;
  // A branching TFLite model with several outputs, an ONNX export moved to
  // NHWC, and an IR graph with grouped and dilated convolutions.
  const std::vector<std::string> models = {data + "/face_detection_short_range.tflite",
                                           data + "/bn_cnn.onnx", data + "/convnet_ir"};
  std::vector<std::vector<std::uint8_t>> first;
  for (const auto& model : models) first.push_back(converted_bytes(model));
  for (std::size_t i = 0; i < models.size(); ++i) {
    const std::vector<std::uint8_t> again = converted_bytes(models[i]);
    ASSERT_FALSE(again.empty()) << models[i];
    EXPECT_TRUE(testkit::VynFile(again).ok()) << models[i];
    // The first byte that differs, rather than two whole files.
    const auto differ = std::mismatch(again.begin(), again.end(), first[i].begin(), first[i].end());
    EXPECT_TRUE(differ.first == again.end() && differ.second == first[i].end())
        << models[i] << " converted to other bytes the second time: " << first[i].size()
        << " then " << again.size() << " bytes, first difference at byte "
        << (differ.first - again.begin());
  }
}

}  // namespace bryndal::repeat_conversion_test
