// Whole conversions of real models with fully connected layers: each is
// written as dense layers with biases, and the written layers compute what
// the source's layers compute, evaluated on a few inputs from the source
// file's own weights.

#include <cmath>
#include <cstring>

#include "dense_fixtures.h"
#include "kit/conversion_fixtures.h"

namespace bryndal::dense_passes_test::conversion_test {
namespace {

using testkit::VynFile;

// The affine quantisation of one tensor, or none for float data.
struct Grid {
  double scale = 0;
  double zero = 0;
};

// One fully connected layer in real values: weights [out][in] as the source
// stores them or [in][out] as a dense layer reads them.
struct Layer {
  Values w;
  bool output_major = false;
  std::int64_t outputs = 0;
  Values bias;
  std::string activation;
  std::optional<Grid> output;  // a quantised layer's output grid
};

// Stored to real, with one scale (both models quantise per tensor) or none.
Values dequantised(const Values& stored, const std::vector<float>& scale,
                   const std::vector<std::int64_t>& zero) {
  if (scale.empty()) return stored;
  Values real(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i)
    real[i] = (stored[i] - (zero.empty() ? 0.0 : double(zero[0]))) * scale[0];
  return real;
}

// Rounds to the int8 grid and back, as a quantised layer stores its output.
Values on_grid(Values values, const std::optional<Grid>& grid) {
  if (!grid) return values;
  for (double& v : values) {
    const double q = std::clamp(std::round(v / grid->scale) + grid->zero, -128.0, 127.0);
    v = (q - grid->zero) * grid->scale;
  }
  return values;
}

Values run(const std::vector<Layer>& layers, Values x) {
  for (const Layer& layer : layers)
    x = on_grid(fully_connected(x, layer.w, layer.output_major, layer.outputs, layer.bias,
                                layer.activation),
                layer.output);
  return x;
}

// --- the source model, read with the TFLite schema's own types ---------------

Values tensor_values(const tflite::ModelT& model, const tflite::TensorT& tensor) {
  const std::vector<std::uint8_t>& data = model.buffers.at(tensor.buffer)->data;
  const auto count = [&](std::size_t width) { return data.size() / width; };
  Values values;
  switch (tensor.type) {
    case tflite::TensorType::FLOAT32: {
      std::vector<float> v(count(4));
      std::memcpy(v.data(), data.data(), v.size() * 4);
      values.assign(v.begin(), v.end());
      break;
    }
    case tflite::TensorType::INT32: {
      std::vector<std::int32_t> v(count(4));
      std::memcpy(v.data(), data.data(), v.size() * 4);
      values.assign(v.begin(), v.end());
      break;
    }
    case tflite::TensorType::INT8:
      for (const std::uint8_t byte : data) values.push_back(static_cast<std::int8_t>(byte));
      break;
    default:
      ADD_FAILURE() << "unexpected tensor type of " << tensor.name;
  }
  if (!tensor.quantization) return values;
  return dequantised(values, tensor.quantization->scale, tensor.quantization->zero_point);
}

std::optional<Grid> grid_of(const tflite::TensorT& tensor) {
  if (!tensor.quantization || tensor.quantization->scale.empty()) return std::nullopt;
  return Grid{tensor.quantization->scale[0], double(tensor.quantization->zero_point.at(0))};
}

std::vector<Layer> source_layers(const std::string& path, std::optional<Grid>& input) {
  const std::vector<std::uint8_t> bytes = testkit::read_model_file(path);
  const std::unique_ptr<tflite::ModelT> model(tflite::UnPackModel(bytes.data()));
  const tflite::SubGraphT& graph = *model->subgraphs.at(0);
  input = grid_of(*graph.tensors.at(graph.inputs.at(0)));
  std::vector<Layer> layers;
  for (const auto& op : graph.operators) {
    const auto& code = *model->operator_codes.at(op->opcode_index);
    EXPECT_EQ(std::max<int>(int(code.builtin_code), code.deprecated_builtin_code),
              int(tflite::BuiltinOperator::FULLY_CONNECTED));
    const tflite::TensorT& w = *graph.tensors.at(op->inputs.at(1));
    const auto* options = op->builtin_options.AsFullyConnectedOptions();
    const bool relu = options && options->fused_activation_function ==
                                     tflite::ActivationFunctionType::RELU;
    layers.push_back({tensor_values(*model, w), true, w.shape.at(0),
                      tensor_values(*model, *graph.tensors.at(op->inputs.at(2))),
                      relu ? "relu" : "linear", grid_of(*graph.tensors.at(op->outputs.at(0)))});
  }
  return layers;
}

// --- the converted file ----------------------------------------------------------

Values layer_data(const vynx::LayerT& constant) {
  const vynx::TensorT& data = *constant.params.at(0);
  Values values(data.data_f32.begin(), data.data_f32.end());
  values.insert(values.end(), data.data_i8.begin(), data.data_i8.end());
  values.insert(values.end(), data.data_i32.begin(), data.data_i32.end());
  std::vector<std::int64_t> zero(constant.zero.begin(), constant.zero.end());
  return dequantised(values, constant.scale, zero);
}

std::vector<Layer> written_layers(const VynFile& file) {
  std::vector<Layer> layers;
  for (std::size_t i = 0; i < file.layer_count(); ++i) {
    const vynx::LayerT& layer = file.layer(i);
    if (layer.type == vynx::Op::constant || layer.type == vynx::Op::input) continue;
    EXPECT_EQ(layer.type, vynx::Op::dense) << layer.name;
    if (layer.inputs.size() != 3) {
      ADD_FAILURE() << layer.name << " has no bias input";
      continue;
    }
    const vynx::LayerT& w = file.layer(layer.inputs[1]);
    std::optional<Grid> output;
    if (!layer.scale.empty()) output = Grid{layer.scale[0], double(layer.zero.at(0))};
    layers.push_back({layer_data(w), false, w.shape.at(1), layer_data(file.layer(layer.inputs[2])),
                      VynFile::param(layer, "activation")->data_str.at(0), output});
  }
  return layers;
}

TEST(DenseConversion, HelloWorldModelsBecomeThreeDenseLayersThatComputeTheSource) {
  for (const char* model : {"hello_world_float.tflite", "hello_world_int8.tflite"}) {
    SCOPED_TRACE(model);
    const std::string path = std::string(BRYNDAL_TEST_DATA) + "/" + model;
    std::optional<Grid> input;
    const std::vector<Layer> source = source_layers(path, input);
    ASSERT_EQ(source.size(), 3u);
    const testkit::Converted converted = testkit::convert(path);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const std::vector<Layer> written = written_layers(converted.file);
    ASSERT_EQ(written.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(written[i].activation, source[i].activation) << "layer " << i;
      EXPECT_EQ(written[i].w.size(), source[i].w.size()) << "layer " << i;
    }
    for (const double x : {-1.0, 0.3, 1.7, 3.1, 5.9}) {
      const Values in = on_grid({x}, input);
      const Values expected = run(source, in);
      const Values actual = run(written, in);
      // A quantised output may land one step off where float sums differ
      // in their last bits.
      const double step = source.back().output ? source.back().output->scale : 0.0;
      ASSERT_EQ(actual.size(), 1u);
      EXPECT_NEAR(actual[0], expected[0], step * 1.01 + 1e-5) << "x = " << x;
    }
  }
}

}  // namespace
}  // namespace bryndal::dense_passes_test::conversion_test
