#pragma once

// Shared helpers of the TFLite importer tests: loaders from builder fixtures,
// captured standard output, and a raw writer for the tensor forms the
// builder's object API cannot express (vectors present but empty).

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/flatgraph_loader.h"
#include "kit/tflite_builder.h"
#include "schema/tflite_generated.h"

namespace bryndal::loader_test {

using testkit::Quant;
using testkit::TfliteBuilder;
using testkit::raw_bytes;
using Lines = std::vector<std::string>;
using Names = std::vector<std::string>;
using tflite::BuiltinOperator;
using tflite::TensorType;

inline Value text(const char* value) { return Value(std::string(value)); }

inline Lines split_lines(const std::string& out) {
  Lines lines;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Runs f and returns the lines it printed; output is released on a throw too.
template <class F>
Lines printed_by(F&& f) {
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return split_lines(testing::internal::GetCapturedStdout());
}

inline std::unique_ptr<FlatgraphLoader> loader_for(
    const std::vector<std::uint8_t>& bytes, std::optional<SubgraphNames> names = std::nullopt) {
  return std::make_unique<FlatgraphLoader>(make_model_bytes(bytes), "none", 1, std::move(names));
}

inline std::unique_ptr<FlatgraphLoader> loader_for(
    const TfliteBuilder& builder, std::optional<SubgraphNames> names = std::nullopt) {
  return loader_for(builder.finish(), std::move(names));
}

// A loader over a model with nothing in it, whose nxgraph a test fills by
// hand to run a cleaning pass on.
inline std::unique_ptr<FlatgraphLoader> empty_loader() { return loader_for(TfliteBuilder()); }

// The stages run() calls before cleaning.
inline void import_all(FlatgraphLoader& loader) {
  loader.generate_import_graph();
  loader.import_inputs();
  loader.import_constants();
  loader.import_operations();
}

inline std::vector<std::uint8_t> floats(const std::vector<float>& values) {
  return raw_bytes(values);
}

inline Names names_of(const std::vector<Edge>& edges, bool producers) {
  Names names;
  for (const auto& [producer, consumer] : edges) names.push_back(producers ? producer : consumer);
  return names;
}

// --- raw models ---------------------------------------------------------------

struct RawQuant {
  std::optional<std::vector<float>> scale;
  std::optional<std::vector<std::int64_t>> zero_point;
  std::int32_t axis = 0;
  bool min_max = false;  // also write min and max vectors
};

struct RawTensor {
  std::string name;
  std::optional<std::vector<std::int32_t>> shape;
  TensorType type = TensorType::FLOAT32;
  std::optional<std::vector<std::uint8_t>> data;
  std::optional<RawQuant> quant;
  // Data 16-byte aligned in the file, as converters write it; false leaves
  // the 4-byte alignment of a plain byte vector.
  bool aligned = true;
};

// One subgraph, no operators; every optional above is written as given
// (absent or present, empty included).
inline std::vector<std::uint8_t> write_raw_model(const std::vector<RawTensor>& tensors,
                                                 const std::vector<std::int32_t>& inputs,
                                                 const std::vector<std::int32_t>& outputs) {
  flatbuffers::FlatBufferBuilder fbb;
  std::vector<flatbuffers::Offset<tflite::Buffer>> buffers{tflite::CreateBuffer(fbb)};
  std::vector<flatbuffers::Offset<tflite::Tensor>> written;
  for (const auto& tensor : tensors) {
    std::uint32_t buffer = 0;
    if (tensor.data) {
      if (tensor.aligned) fbb.ForceVectorAlignment(tensor.data->size(), 1, 16);
      buffers.push_back(tflite::CreateBuffer(fbb, fbb.CreateVector(*tensor.data)));
      buffer = static_cast<std::uint32_t>(buffers.size() - 1);
    }
    flatbuffers::Offset<tflite::QuantizationParameters> quant = 0;
    if (tensor.quant) {
      const RawQuant& q = *tensor.quant;
      const auto min = q.min_max ? fbb.CreateVector(std::vector<float>{-1.0f}) : 0;
      const auto max = q.min_max ? fbb.CreateVector(std::vector<float>{1.0f}) : 0;
      const auto scale = q.scale ? fbb.CreateVector(*q.scale) : 0;
      const auto zero_point = q.zero_point ? fbb.CreateVector(*q.zero_point) : 0;
      quant = tflite::CreateQuantizationParameters(fbb, min, max, scale, zero_point,
                                                   tflite::QuantizationDetails::NONE, 0, q.axis);
    }
    const auto shape = tensor.shape ? fbb.CreateVector(*tensor.shape) : 0;
    written.push_back(tflite::CreateTensor(fbb, shape, tensor.type, buffer,
                                           fbb.CreateString(tensor.name), quant));
  }
  const auto subgraph = tflite::CreateSubGraph(fbb, fbb.CreateVector(written),
                                               fbb.CreateVector(inputs), fbb.CreateVector(outputs),
                                               fbb.CreateVector(std::vector<flatbuffers::Offset<tflite::Operator>>{}));
  const auto model = tflite::CreateModel(fbb, 3, 0, fbb.CreateVector(std::vector{subgraph}), 0,
                                         fbb.CreateVector(buffers));
  fbb.Finish(model, tflite::ModelIdentifier());
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

}  // namespace bryndal::loader_test
