#pragma once

// The models and the check the README refusal tests share: each quote of a
// `lines:refusals-KEY` block is the one line that converting its models
// through the host prints, exit 1 and no file.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/host_run.h"
#include "host/readme_text.h"
#include "kit/onnx_fixtures.h"
#include "kit/tflite_builder.h"
#include "schema/tflite_generated.h"

namespace bryndal::host_test {
namespace readme_refusals {

// A model written for one refusal: its bytes, the file name's extension
// and the options beyond the output.
struct RefusedModel {
  std::vector<std::uint8_t> bytes;
  std::string extension;
  std::string options;
};

using onnx_test::Dim;
using onnx_test::Names;
using onnx_test::OnnxBuilder;
using testkit::Quant;
using testkit::TfliteBuilder;
using tflite::BuiltinOperator;
using tflite::TensorType;

inline RefusedModel onnx_model(const OnnxBuilder& b, const std::string& options = "") {
  return {b.bytes(), ".onnx", options};
}

inline RefusedModel tflite_model(const TfliteBuilder& b, const std::string& options = "") {
  return {b.finish(), ".tflite", options};
}

// x [1, 4] + w, a float32 constant [1, 4] -> y (readme_refusals_test.cpp).
TfliteBuilder add_of_constant(int& w);

// OP of x [1, 4, 4, 2] and a constant of one value (`bound` in float32, 0
// stored otherwise), `type` throughout, the output quantised as `out_quant`
// or as x (readme_refusals_test.cpp).
RefusedModel with_bound(BuiltinOperator op, TensorType type, float bound,
                        std::optional<Quant> out_quant = std::nullopt);

// A quote and the models whose conversions print it.
struct Refusal {
  std::string quote;
  std::vector<std::function<RefusedModel()>> models;
};

// The rows of the block `refusals-tflite` of the operand types,
// quantisations and rescales TensorFlow Lite's kernels compute otherwise,
// in README order (readme_refusals_pairings_test.cpp).
std::vector<Refusal> tflite_pairing_refusals();

// Converts each model through the host and checks the one line it prints;
// the README block `lines:refusals-KEY` quotes the same texts in order.
inline void expect_refusals(const std::string& key, const std::vector<Refusal>& refusals,
                            const std::function<fs::path(const std::string&)>& path,
                            const std::function<HostRun(const std::string&)>& run) {
  SCOPED_TRACE(key);
  std::vector<std::string> expected;
  for (const Refusal& refusal : refusals) {
    expected.push_back(refusal.quote);
    for (std::size_t i = 0; i < refusal.models.size(); ++i) {
      SCOPED_TRACE(refusal.quote + " #" + std::to_string(i));
      const RefusedModel model = refusal.models[i]();
      const fs::path source = path("model" + model.extension);
      const fs::path output = path("out.vynx");
      write_bytes(source, model.bytes);
      const HostRun result =
          run(quoted(source.string()) + " -o " + quoted(output.string()) + " " + model.options);
      EXPECT_EQ(result.status, 1) << result.err;
      EXPECT_FALSE(fs::exists(output));
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_NE(result.err.find(refusal.quote), std::string::npos) << result.err;
    }
  }
  EXPECT_EQ(quoted_texts(readme_block("lines", "refusals-" + key)), expected);
}

}  // namespace readme_refusals
}  // namespace bryndal::host_test
