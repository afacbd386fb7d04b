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

// x -> 1x1 max pools (operators with a fused activation) -> a RESHAPE, a
// PAD, or a CONCATENATION of 17 pools, which the converter splits into
// concats of at most 16 inputs. With uint8 activations the pools turn
// uint8; each reshape, pad and concat hands its inputs' bytes on
// unchanged, so every byte must stand for the same real value in the layer
// and in the input it came from.
TEST(StoredBytes, LayersThatPassBytesOnReadTheirUint8ProducersAsTheyDo) {
  const Quant quant{{0.25f}, {-128}};
  const auto pool_of = [&](TfliteBuilder& b, int x, const std::string& name) {
    const int m = b.add_tensor(name, {1, 4, 4, 2}, TensorType::INT8, quant);
    b.add_operator(BuiltinOperator::MAX_POOL_2D, {x}, {m},
                   testkit::pool2d_options(tflite::Padding::VALID, 1, 1, 1, 1));
    return m;
  };
  for (const char* kind : {"reshape", "pad", "concat"}) {
    SCOPED_TRACE(kind);
    TfliteBuilder b;
    const int x = b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, quant);
    const std::string k = kind;
    if (k == "reshape") {
      const int y = b.add_tensor("y", {1, 32}, TensorType::INT8, quant);
      b.add_operator(BuiltinOperator::RESHAPE, {pool_of(b, x, "m"), i32_vector(b, "shape", {1, 32})},
                     {y});
      b.mark_output(y);
    } else if (k == "pad") {
      const int p = i32_constant(b, "p", {0, 0, 1, 1, 1, 1, 0, 0}, {4, 2});
      const int y = b.add_tensor("y", {1, 6, 6, 2}, TensorType::INT8, quant);
      b.add_operator(BuiltinOperator::PAD, {pool_of(b, x, "m"), p}, {y});
      b.mark_output(y);
    } else {
      std::vector<std::int32_t> pools;
      for (int i = 0; i < 17; ++i) pools.push_back(pool_of(b, x, "m" + std::to_string(i)));
      const int y = b.add_tensor("y", {1, 4, 4, 34}, TensorType::INT8, quant);
      b.add_operator(BuiltinOperator::CONCATENATION, pools, {y},
                     testkit::options_of<tflite::ConcatenationOptionsT>([](auto& o) { o.axis = 3; }));
      b.mark_output(y);
    }
    OptimizerOptions options;
    options.activation_datatype = "uint8";
    const Converted converted = convert(b, options);
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    const vynx::Op type = k == "reshape" ? vynx::Op::reshape
                          : k == "pad"   ? vynx::Op::pad
                                         : vynx::Op::concat;
    std::size_t checked = 0;
    for (std::size_t i = 0; i < file.layer_count(); ++i) {
      const vynx::LayerT& layer = file.layer(i);
      if (layer.type != type) continue;
      const std::size_t data_inputs = type == vynx::Op::concat ? layer.inputs.size() : 1;
      for (std::size_t in = 0; in < data_inputs; ++in) {
        const vynx::LayerT& producer = file.layer(layer.inputs.at(in));
        SCOPED_TRACE(producer.name + " -> " + layer.name);
        ASSERT_FALSE(layer.zero.empty());
        ASSERT_FALSE(producer.zero.empty());
        int misread = 0;
        for (int byte = 0; byte < 256; ++byte) {
          const auto b8 = static_cast<std::uint8_t>(byte);
          if (real_in(layer, stored_in(b8, layer.datatype)) !=
              real_in(producer, stored_in(b8, producer.datatype)))
            ++misread;
        }
        EXPECT_EQ(misread, 0) << "bytes that stand for another real value";
        ++checked;
      }
    }
    // The concat of 17 is one of two parts (16 pools, then the last pool)
    // and the outer concat.
    EXPECT_EQ(checked, type == vynx::Op::concat ? 18u : 1u);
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
