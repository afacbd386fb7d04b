// Layers whose bytes are stored values of another quantisation: a reshape
// that passes its producer's bytes on, and a constant that holds a
// quantised fill. The real values the written file gives those bytes are
// those of the model.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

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

// The real value of byte `byte` in `layer`.
double real_of_byte(const vynx::LayerT& layer, int byte) {
  return real_in(layer, stored_in(static_cast<std::uint8_t>(byte), layer.datatype));
}

// The bytes of `layer` that stand for another real value than in `input`.
int misread_bytes(const vynx::LayerT& layer, const vynx::LayerT& input) {
  int misread = 0;
  for (int byte = 0; byte < 256; ++byte)
    if (real_of_byte(layer, byte) != real_of_byte(input, byte)) ++misread;
  return misread;
}

// A 1x1 max pool of x [1, 4, 4, 2]: an operator with a fused activation,
// so it turns uint8 under uint8 activations.
int uint8_pool(TfliteBuilder& b, int x, const std::string& name, const Quant& quant) {
  const int m = b.add_tensor(name, {1, 4, 4, 2}, TensorType::INT8, quant);
  b.add_operator(BuiltinOperator::MAX_POOL_2D, {x}, {m},
                 testkit::pool2d_options(tflite::Padding::VALID, 1, 1, 1, 1));
  return m;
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
    return uint8_pool(b, x, name, quant);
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
        EXPECT_EQ(misread_bytes(layer, producer), 0) << "bytes that stand for another real value";
        ++checked;
      }
    }
    // The concat of 17 is one of two parts (16 pools, then the last pool)
    // and the outer concat.
    EXPECT_EQ(checked, type == vynx::Op::concat ? 18u : 1u);
  }
}

// Int8 models whose byte-moving layers (SLICE, STRIDED_SLICE, TRANSPOSE,
// PAD, CONCATENATION) sit behind producers that turn uint8 (1x1 max pools,
// which carry a fused activation), converted with uint8 activations. Each
// such layer must store its values as its inputs do, or the runtime, which
// copies their bytes, reads every value 128 steps off. The concat of a pool
// and the int8 model input gets that input requantised, so a `quant` sits
// in front of it, and its stored values must stand for the input's values.
TEST(StoredBytes, UnderUint8ActivationsByteMovingLayersStoreTheirInputsForm) {
  const Quant quant{{0.25f}, {-15}};
  const auto pool_of = [&](TfliteBuilder& b, int x, const std::string& name) {
    return uint8_pool(b, x, name, quant);
  };
  struct Case {
    const char* what;
    std::function<void(TfliteBuilder&, int)> build;  // from the input x, marks the outputs
    std::size_t byte_moving_layers;
  };
  const auto slice_of = [](TfliteBuilder& b, int from, const std::string& name, int at) {
    const int y = b.add_tensor(name, {1, 2, 2, 2}, TensorType::INT8, Quant{{0.25f}, {-15}});
    b.add_operator(BuiltinOperator::SLICE,
                   {from, i32_vector(b, name + "_begin", {0, at, 1, 0}),
                    i32_vector(b, name + "_size", {1, 2, 2, 2})},
                   {y});
    b.mark_output(y);
  };
  const Case cases[] = {
      {"slices of a reshape",
       [&](TfliteBuilder& b, int x) {
         const int r = b.add_tensor("r", {1, 4, 4, 2}, TensorType::INT8, quant);
         b.add_operator(BuiltinOperator::RESHAPE,
                        {pool_of(b, x, "m"), i32_vector(b, "shape", {1, 4, 4, 2})}, {r});
         for (int i = 0; i < 3; ++i) slice_of(b, r, "s" + std::to_string(i), i);
       },
       4},
      {"a strided slice",
       [&](TfliteBuilder& b, int x) {
         const int y = b.add_tensor("y", {1, 2, 2, 2}, TensorType::INT8, quant);
         b.add_operator(BuiltinOperator::STRIDED_SLICE,
                        {pool_of(b, x, "m"), i32_vector(b, "begin", {0, 0, 0, 0}),
                         i32_vector(b, "end", {1, 4, 4, 2}), i32_vector(b, "strides", {1, 2, 2, 1})},
                        {y}, testkit::options_of<tflite::StridedSliceOptionsT>([](auto&) {}));
         b.mark_output(y);
       },
       1},
      {"a shuffle",
       [&](TfliteBuilder& b, int x) {
         const int y = b.add_tensor("y", {1, 2, 4, 4}, TensorType::INT8, quant);
         b.add_operator(BuiltinOperator::TRANSPOSE,
                        {pool_of(b, x, "m"), i32_vector(b, "perm", {0, 3, 1, 2})}, {y});
         b.mark_output(y);
       },
       1},
      {"a pad",
       [&](TfliteBuilder& b, int x) {
         const int y = b.add_tensor("y", {1, 6, 6, 2}, TensorType::INT8, quant);
         b.add_operator(BuiltinOperator::PAD,
                        {pool_of(b, x, "m"), i32_constant(b, "p", {0, 0, 1, 1, 1, 1, 0, 0}, {4, 2})},
                        {y});
         b.mark_output(y);
       },
       1},
      {"a concat of a uint8 producer and the int8 input",
       [&](TfliteBuilder& b, int x) {
         const int y = b.add_tensor("y", {1, 4, 4, 4}, TensorType::INT8, quant);
         b.add_operator(BuiltinOperator::CONCATENATION, {pool_of(b, x, "m"), x}, {y},
                        testkit::options_of<tflite::ConcatenationOptionsT>([](auto& o) { o.axis = 3; }));
         b.mark_output(y);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TfliteBuilder b;
    c.build(b, b.add_input("x", {1, 4, 4, 2}, TensorType::INT8, quant));
    OptimizerOptions options;
    options.activation_datatype = "uint8";
    const Converted converted = convert(b, options);
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    std::size_t checked = 0;
    for (std::size_t i = 0; i < file.layer_count(); ++i) {
      const vynx::LayerT& layer = file.layer(i);
      const bool moves_bytes = layer.type == vynx::Op::reshape || layer.type == vynx::Op::slice ||
                               layer.type == vynx::Op::shuffle || layer.type == vynx::Op::pad ||
                               layer.type == vynx::Op::concat;
      if (!moves_bytes) continue;
      ++checked;
      EXPECT_EQ(layer.datatype, vynx::Datatype::U8) << layer.name;
      const std::size_t data_inputs = layer.type == vynx::Op::concat ? layer.inputs.size() : 1;
      for (std::size_t in = 0; in < data_inputs; ++in) {
        const vynx::LayerT& producer = file.layer(layer.inputs.at(in));
        SCOPED_TRACE(producer.name + " -> " + layer.name);
        ASSERT_FALSE(layer.zero.empty());
        ASSERT_FALSE(producer.zero.empty());
        EXPECT_EQ(layer.datatype, producer.datatype);
        EXPECT_EQ(layer.zero, producer.zero);
        EXPECT_EQ(layer.scale, producer.scale);
        EXPECT_EQ(misread_bytes(layer, producer), 0) << "bytes that stand for another real value";
        if (producer.type != vynx::Op::quant) continue;
        // The requantised input: each stored value of the int8 input stands,
        // once requantised, for the same real value.
        const vynx::LayerT& source = file.layer(producer.inputs.at(0));
        EXPECT_EQ(source.name, "x");
        for (int stored = -128; stored < 128; ++stored) {
          const double real = (stored - source.zero.at(0)) * source.scale.at(0);
          const double requantised =
              std::clamp(std::round(real / producer.scale.at(0)) + producer.zero.at(0), 0.0, 255.0);
          EXPECT_EQ(real_in(producer, requantised), real) << stored;
        }
      }
    }
    EXPECT_EQ(checked, c.byte_moving_layers);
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
