// person_detect converted with the quantisation options, read back from the
// file: element types, scales and zero points as the options give them, and
// filters whose real values stay within one step of the original ones.

#include <cmath>
#include <map>

#include "kit/conversion_fixtures.h"
#include "quant_fixtures.h"

namespace bryndal::quant_test::conversion {
namespace {

using testkit::VynFile;
using vynx::Datatype;
using vynx::LayerT;

const std::string kPersonDetect = std::string(BRYNDAL_TEST_DATA) + "/person_detect.tflite";

VynFile converted(OptimizerOptions options) {
  return std::move(testkit::convert(kPersonDetect, std::move(options)).file);
}

// The real value of each stored element, (stored - zero point) x scale, with
// the scales and zero points taken along `axis`.
std::vector<double> real_values(const LayerT& constant) {
  const std::vector<std::int8_t>& data = constant.params.at(0)->data_i8;
  const std::size_t channels = constant.scale.size();
  const std::size_t axis = static_cast<std::size_t>(constant.axis.value_or(0));
  std::size_t inner = 1;
  for (std::size_t i = axis + 1; i < constant.shape.size(); ++i)
    inner *= static_cast<std::size_t>(constant.shape[i]);
  std::vector<double> result;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::size_t c = channels == 1 ? 0 : (i / inner) % channels;
    result.push_back((data[i] - constant.zero.at(c)) * static_cast<double>(constant.scale.at(c)));
  }
  return result;
}

// The filter layer of every conv2d layer, by name, with the conv's groups.
struct ConvFilter {
  const LayerT* layer;
  std::int64_t groups;
};

std::map<std::string, ConvFilter> conv_filters(const VynFile& file) {
  std::map<std::string, ConvFilter> filters;
  for (std::size_t i = 0; i < file.layer_count(); ++i) {
    const LayerT& layer = file.layer(i);
    if (layer.type != vynx::Op::conv2d) continue;
    const LayerT& filter = file.layer(layer.inputs.at(1));
    const vynx::TensorT* groups = VynFile::param(layer, "groups");
    if (filter.type == vynx::Op::constant && groups)
      filters[filter.name] = {&filter, groups->data_i16.at(0)};
  }
  return filters;
}

TEST(QuantConversion, Uint8ActivationsUint8InputAndFloatOutput) {
  const VynFile base = converted({});
  OptimizerOptions options;
  options.activation_datatype = "uint8";
  options.input_type = "uint8";
  options.output_type = "float32";
  const VynFile file = converted(options);
  ASSERT_TRUE(base.ok() && file.ok()) << file.problem();

  const LayerT& input = file.layer(file.unpacked().inputs.at(0));
  const LayerT& base_input = base.layer(base.unpacked().inputs.at(0));
  ASSERT_EQ(base_input.datatype, Datatype::I8);
  EXPECT_EQ(input.datatype, Datatype::U8);
  EXPECT_EQ(input.scale, base_input.scale);
  EXPECT_EQ(input.zero.at(0), base_input.zero.at(0) + 128);
  // A quant node behind the input gives the network its int8 data again.
  const LayerT& quant = file.layer(input.name + "_bd_quant");
  EXPECT_EQ(quant.type, vynx::Op::quant);
  EXPECT_EQ(quant.datatype, Datatype::I8);
  EXPECT_EQ(quant.zero, base_input.zero);

  const LayerT& output = file.layer(file.unpacked().outputs.at(0));
  EXPECT_EQ(output.type, vynx::Op::dequant);
  EXPECT_EQ(output.datatype, Datatype::F32);
  // It bears the output's name, as the source's output does.
  EXPECT_EQ(output.name, base.layer(base.unpacked().outputs.at(0)).name);

  std::size_t moved = 0;
  for (std::size_t i = 0; i < file.layer_count(); ++i) {
    const LayerT& layer = file.layer(i);
    const auto same = base.layer_index(layer.name);
    if (!same || layer.type != vynx::Op::conv2d) continue;
    const LayerT& before = base.layer(*same);
    SCOPED_TRACE(layer.name);
    EXPECT_EQ(layer.datatype, Datatype::U8);
    EXPECT_EQ(layer.scale, before.scale);
    ASSERT_EQ(layer.zero.size(), before.zero.size());
    for (std::size_t c = 0; c < layer.zero.size(); ++c)
      EXPECT_EQ(layer.zero[c], before.zero[c] + 128);
    ++moved;
  }
  EXPECT_GT(moved, 10u);
  // A reshape shares its producer's bytes and so its element type.
  for (std::size_t i = 0; i < file.layer_count(); ++i) {
    const LayerT& layer = file.layer(i);
    if (layer.type != vynx::Op::reshape) continue;
    const LayerT& producer = file.layer(layer.inputs.at(0));
    EXPECT_EQ(layer.datatype, producer.datatype) << layer.name;
    EXPECT_EQ(layer.zero, producer.zero) << layer.name;
  }
}

TEST(QuantConversion, QuantTensorGivesOneScalePerFilterAndKeepsItsRealValues) {
  const VynFile base = converted({});
  OptimizerOptions options;
  options.quant_tensor = true;
  const VynFile file = converted(options);
  ASSERT_TRUE(base.ok() && file.ok());
  const auto before = conv_filters(base);
  std::size_t checked = 0;
  for (const auto& [name, conv] : conv_filters(file)) {
    SCOPED_TRACE(name);
    const LayerT* filter = conv.layer;
    const LayerT* original = before.at(name).layer;
    ASSERT_EQ(filter->datatype, Datatype::I8);
    ASSERT_EQ(filter->params.at(0)->data_i8.size(), original->params.at(0)->data_i8.size());
    // Grouped convolutions are taken only with force_quant_tensor.
    if (conv.groups != 1) {
      EXPECT_EQ(filter->scale, original->scale);
      continue;
    }
    EXPECT_EQ(filter->scale.size(), 1u);
    EXPECT_EQ(filter->zero, std::vector<std::int32_t>{0});
    const std::vector<double> now = real_values(*filter);
    const std::vector<double> then = real_values(*original);
    for (std::size_t i = 0; i < now.size(); ++i)
      ASSERT_LE(std::abs(now[i] - then[i]), 0.5 * filter->scale[0] * (1 + 1e-6)) << i;
    ++checked;
  }
  EXPECT_GT(checked, 5u);
}

TEST(QuantConversion, QuantTensorThenChannelGivesOneScalePerChannelInInt8) {
  const VynFile base = converted({});
  OptimizerOptions options;
  options.quant_tensor = true;
  options.quant_channel = true;
  const VynFile file = converted(options);
  ASSERT_TRUE(base.ok() && file.ok());
  const auto before = conv_filters(base);
  std::size_t checked = 0;
  for (const auto& [name, conv] : conv_filters(file)) {
    // A filter of one output channel (a groups-1 conv in depthwise layout)
    // has nothing to spread over channels.
    if (conv.groups != 1 || conv.layer->shape.at(3) == 1) continue;
    SCOPED_TRACE(name);
    const LayerT* filter = conv.layer;
    const LayerT* original = before.at(name).layer;
    ASSERT_EQ(filter->datatype, Datatype::I8);
    const auto channels = static_cast<std::size_t>(filter->shape.at(3));
    EXPECT_EQ(filter->scale.size(), channels);
    EXPECT_EQ(filter->zero.size(), channels);
    EXPECT_EQ(filter->axis, 3);
    const std::vector<double> now = real_values(*filter);
    const std::vector<double> then = real_values(*original);
    // The per-tensor step is the coarser of the two roundings.
    const double step = *std::max_element(original->scale.begin(), original->scale.end());
    for (std::size_t i = 0; i < now.size(); ++i) ASSERT_LE(std::abs(now[i] - then[i]), step) << i;
    ++checked;
  }
  EXPECT_GT(checked, 5u);
}

TEST(QuantConversion, QuantChannelKeepsFiltersThatArePerChannelAlready) {
  const VynFile base = converted({});
  OptimizerOptions options;
  options.quant_channel = true;
  const VynFile file = converted(options);
  ASSERT_TRUE(base.ok() && file.ok());
  const auto before = conv_filters(base);
  for (const auto& [name, conv] : conv_filters(file)) {
    const LayerT* original = before.at(name).layer;
    EXPECT_EQ(conv.layer->scale, original->scale) << name;
    EXPECT_EQ(conv.layer->params.at(0)->data_i8, original->params.at(0)->data_i8) << name;
  }
}

}  // namespace
}  // namespace bryndal::quant_test::conversion
