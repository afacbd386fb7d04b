#pragma once

// Files for the evaluator's tests: a model converted with the host's
// defaults, computed through model_check on inputs in the file's own terms.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bryndal/model_check.h"
#include "bryndal/npy_header.h"
#include "kit/conversion_fixtures.h"

namespace bryndal::model_check_test {

namespace check = model_check;
using Numbers = std::vector<double>;

// The converted model's file, read by the evaluator.
inline check::ModelFile checked(const testkit::Converted& converted) {
  EXPECT_TRUE(converted.file.ok()) << converted.file.problem();
  return check::ModelFile::from_bytes(converted.file.bytes(), "the converted file");
}

// A model file converted from a path, as the host converts it.
inline check::ModelFile checked_path(const std::string& path) {
  test::StdoutCapture capture;
  BryndalOptimizer driver(path);
  return check::ModelFile::from_bytes(BryndalExporter(driver, "model").run(), path);
}

// Values for the file's input: real values of a float input, stored values
// of an integer one.
inline check::TensorValues input_values(const check::FileTensor& input, const Numbers& numbers) {
  if (check::is_float(input.type))
    return check::float_values(input.shape, std::vector<float>(numbers.begin(), numbers.end()));
  return check::stored_values(input.shape, input.type, input.quant,
                              std::vector<std::int32_t>(numbers.begin(), numbers.end()));
}

// A layer's values as numbers: floats, or stored integers.
inline Numbers numbers_of(const check::TensorValues& values) {
  if (check::is_float(values.type)) return Numbers(values.floats.begin(), values.floats.end());
  return Numbers(values.stored.begin(), values.stored.end());
}

// Computes the file on its inputs, given in file order, and returns the
// named layer's values.
inline Numbers computed(const check::ModelFile& file, const std::vector<Numbers>& inputs,
                        const std::string& wanted) {
  std::map<std::string, check::TensorValues> given;
  for (std::size_t k = 0; k < inputs.size() && k < file.inputs().size(); ++k)
    given[file.inputs()[k].name] = input_values(file.inputs()[k], inputs[k]);
  const auto index = file.layer_index(wanted);
  EXPECT_TRUE(index.has_value()) << "no layer " << wanted;
  if (!index) return {};
  return numbers_of(file.compute(given).at(*index));
}

// A float32 .npy array of the test data: its shape and values.
struct NpyArray {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

inline NpyArray read_npy(const std::string& file_name) {
  const std::vector<std::uint8_t> bytes = testkit::read_test_model(file_name);
  const NpyHeader header = read_npy_header(bytes);
  EXPECT_EQ(header.descr, "<f4") << file_name;
  NpyArray out{header.shape, {}};
  out.values.resize((bytes.size() - header.data_offset) / sizeof(float));
  std::memcpy(out.values.data(), bytes.data() + header.data_offset, out.values.size() * sizeof(float));
  return out;
}

// [N, C, H, W] values in [N, H, W, C] order.
inline std::vector<float> channels_last(const NpyArray& nchw) {
  const auto n = nchw.shape[0], c = nchw.shape[1], h = nchw.shape[2], w = nchw.shape[3];
  std::vector<float> out(nchw.values.size());
  for (std::int64_t b = 0; b < n; ++b)
    for (std::int64_t ch = 0; ch < c; ++ch)
      for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x)
          out[static_cast<std::size_t>(((b * h + y) * w + x) * c + ch)] =
              nchw.values[static_cast<std::size_t>(((b * c + ch) * h + y) * w + x)];
  return out;
}

}  // namespace bryndal::model_check_test
