// Layers whose bytes are stored values of another quantisation: a reshape
// that passes its producer's bytes on, and a constant that holds a
// quantised fill. The real values the written file gives those bytes are
// those of the model.

#include <cstdint>

#include "layout_fixtures.h"

namespace bryndal::ops_layout_test {
namespace {

using tflite::TensorType;

// The stored value a byte stands for in a layer of the given type.
double stored_in(std::uint8_t byte, const std::optional<vynx::Datatype>& type) {
  return type == vynx::Datatype::U8 ? byte : static_cast<double>(static_cast<std::int8_t>(byte));
}

double real_in(const vynx::LayerT& layer, double stored) {
  return (stored - layer.zero.at(0)) * layer.scale.at(0);
}

// x -> 1x1 max pool (an operator with a fused activation) -> RESHAPE -> y.
// With uint8 activations the pool turns uint8; the reshape hands its bytes
// on unchanged, so every byte must stand for the same real value in both.
TEST(StoredBytes, AReshapeReadsItsUint8ProducersBytesAsItsProducerDoes) {
  const Quant quant{{0.25f}, {-128}};
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, quant);
  const int m = b.add_tensor("m", {1, 4, 4, 2}, TensorType::INT8, quant);
  b.add_operator(BuiltinOperator::MAX_POOL_2D, {x}, {m},
                 testkit::pool2d_options(tflite::Padding::VALID, 1, 1, 1, 1));
  const int shape = i32_vector(b, "shape", {1, 32});
  const int y = b.add_tensor("y", {1, 32}, TensorType::INT8, quant);
  b.add_operator(BuiltinOperator::RESHAPE, {m, shape}, {y});
  b.mark_output(y);
  OptimizerOptions options;
  options.activation_datatype = "uint8";
  const Converted converted = convert(b, options);
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  const vynx::LayerT& reshape = file.layer("y");
  ASSERT_EQ(reshape.type, vynx::Op::reshape);
  const vynx::LayerT& producer = file.layer(reshape.inputs.at(0));
  EXPECT_EQ(producer.datatype, vynx::Datatype::U8) << producer.name;
  ASSERT_FALSE(reshape.zero.empty());
  ASSERT_FALSE(producer.zero.empty());
  for (int byte = 0; byte < 256; ++byte) {
    const auto b8 = static_cast<std::uint8_t>(byte);
    ASSERT_DOUBLE_EQ(real_in(reshape, stored_in(b8, reshape.datatype)),
                     real_in(producer, stored_in(b8, producer.datatype)))
        << "byte " << byte;
  }
}

// FILL with an int8 output stores its fill as the model does: the stored
// value 10 of scale 0.5 and zero point -40 stands for 25, and the written
// constant says so.
TEST(StoredBytes, AQuantisedFillMeansInTheFileWhatItMeansInTheModel) {
  const Quant quant{{0.5f}, {-40}};
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4}, TensorType::INT8, quant);
  const int dims = i32_vector(b, "dims", {1, 4});
  const int value = b.add_constant("value", Tensor::from_vector<std::int8_t>({10}, {1}), quant);
  const int f = b.add_tensor("f", {1, 4}, TensorType::INT8, quant);
  b.add_operator(BuiltinOperator::FILL, {dims, value}, {f});
  const int y = b.add_tensor("y", {1, 8}, TensorType::INT8, quant);
  b.add_operator(BuiltinOperator::CONCATENATION, {x, f}, {y},
                 testkit::options_of<tflite::ConcatenationOptionsT>([](auto& o) { o.axis = 1; }));
  b.mark_output(y);
  const Converted converted = convert(b);
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  const vynx::LayerT& fill = file.layer("f");
  ASSERT_EQ(fill.type, vynx::Op::constant);
  ASSERT_FALSE(fill.zero.empty()) << "the constant's integers would be read as real values";
  const vynx::TensorT& data = *fill.params.at(0);
  ASSERT_EQ(data.data_i8.size(), 4u);
  for (const std::int8_t stored : data.data_i8) EXPECT_DOUBLE_EQ(real_in(fill, stored), 25.0);
}

}  // namespace
}  // namespace bryndal::ops_layout_test
