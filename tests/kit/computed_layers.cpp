/*
 * Runs written model files through the model_check evaluator and turns what it computes into the
 * test kit's double arrays. Two entry points load a VynFile, convert the given values to the type
 * of the input layer and share read_layer to pick out one result. The third builds a small model
 * around a single layer and evaluates that instead. An Error from the evaluator is caught,
 * recorded as a test failure and returned as an empty optional, so a caller must check the result
 * before using it.
 */
#include "kit/computed_layers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "bryndal/error.h"
#include "bryndal/model_check.h"

namespace bryndal::testkit {
namespace {

namespace check = model_check;

// Widens the file's 32-bit extents to the 64-bit ones that float_values is given.
std::vector<std::int64_t> extents_of(const I32s& shape) { return {shape.begin(), shape.end()}; }

// `stored`: an integer layer's stored values rather than its real ones.
std::optional<Array> read_layer(const check::ModelFile& model, const std::string& wanted,
                                const std::map<std::string, check::TensorValues>& inputs,
                                bool stored) {
  const auto index = model.layer_index(wanted);
  if (!index) {
    ADD_FAILURE() << "no layer " << wanted;
    return std::nullopt;
  }
  // The whole file is computed, not just the wanted layer. The results are in layer order, so the
  // index found above selects the right one.
  const std::vector<check::TensorValues> values = model.compute(inputs);
  const check::TensorValues& result = values.at(*index);
  Array out;
  out.shape.assign(result.shape.begin(), result.shape.end());
  // A float layer gives its real values even when `stored` is set.
  if (stored && !check::is_float(result.type)) out.v.assign(result.stored.begin(), result.stored.end());
  else out.v = result.real_values();
  return out;
}

// The extents travel in the tensor's own shape field; no data is attached.
std::unique_ptr<vynx::TensorT> shape_param(const I32s& shape) {
  auto param = std::make_unique<vynx::TensorT>();
  param->name = "shape";
  param->shape = shape;
  return param;
}

}  // namespace

std::optional<Array> computed_layer(const VynFile& file, const std::map<std::string, Values>& inputs,
                                    const std::string& wanted) {
  try {
    const check::ModelFile model = check::ModelFile::from_bytes(file.bytes(), "the written file");
    std::map<std::string, check::TensorValues> given;
    for (const auto& [name, values] : inputs) {
      // A value for an input the conversion removed is not read.
      const auto index = model.layer_index(name);
      if (!index) continue;
      const check::FileTensor& input = model.layers()[*index].output;
      if (check::is_float(input.type)) {
        given[name] = check::float_values(input.shape, std::vector<float>(values.begin(), values.end()));
      } else {
        std::vector<std::int32_t> stored;
        // Rounds to the nearest integer with halves away from zero, so 2.5 is stored as 3 and -2.5
        // as -3.
        for (const double value : values) stored.push_back(static_cast<std::int32_t>(std::lround(value)));
        given[name] = check::stored_values(input.shape, input.type, input.quant, std::move(stored));
      }
    }
    return read_layer(model, wanted, given, true);
  } catch (const Error& error) {
    ADD_FAILURE() << error.what();
    return std::nullopt;
  }
}

std::optional<Array> computed_from_stored(const VynFile& file, const Values& stored,
                                          const std::string& wanted) {
  try {
    const check::ModelFile model = check::ModelFile::from_bytes(file.bytes(), "the written file");
    const check::FileTensor& input = model.layers().at(0).output;
    // Made empty first to take the shape, type and quantisation of the input, then filled below.
    // The caller must pass as many values as the shape holds.
    check::TensorValues values = check::stored_values(input.shape, input.type, input.quant, {});
    // The cast drops any fraction, so the values are expected to be whole numbers already.
    for (const double value : stored) values.stored.push_back(static_cast<std::int32_t>(value));
    return read_layer(model, wanted, {{model.layers().at(0).name, values}}, false);
  } catch (const Error& error) {
    ADD_FAILURE() << error.what();
    return std::nullopt;
  }
}

std::optional<Values> computed_alone(const vynx::LayerT& layer,
                                     const std::vector<const Array*>& operands) {
  // A file of one input layer per operand and the layer reading them.
  vynx::ModelT model;
  std::map<std::string, check::TensorValues> given;
  for (std::size_t k = 0; k < operands.size(); ++k) {
    auto input = std::make_unique<vynx::LayerT>();
    input->type = vynx::Op::input;
    input->name = "operand_" + std::to_string(k);
    input->shape = operands[k]->shape;
    input->datatype = vynx::Datatype::F32;
    input->params.push_back(shape_param(operands[k]->shape));
    // The key must be the input layer's name, since the evaluator receives its inputs by name.
    given[input->name] = check::float_values(
        extents_of(operands[k]->shape), std::vector<float>(operands[k]->v.begin(), operands[k]->v.end()));
    model.inputs.push_back(static_cast<std::uint32_t>(k));
    model.layers.push_back(std::move(input));
  }
  flatbuffers::FlatBufferBuilder copy_builder;
  // Packing the layer and unpacking it again makes a deep copy, which leaves the caller's layer
  // untouched by the edits below.
  copy_builder.Finish(vynx::CreateLayer(copy_builder, &layer));
  std::unique_ptr<vynx::LayerT> computed(
      flatbuffers::GetRoot<vynx::Layer>(copy_builder.GetBufferPointer())->UnPack());
  // The old indices point into the file the layer came from. Here operand k is layer k, so they
  // are replaced by 0, 1, 2 and so on.
  computed->inputs.clear();
  for (std::size_t k = 0; k < operands.size(); ++k)
    computed->inputs.push_back(static_cast<std::uint32_t>(k));
  computed->datatype = vynx::Datatype::F32;
  // Scale, zero point and axis describe integer storage and would not fit the float32 type set
  // above.
  computed->scale.clear();
  computed->zero.clear();
  computed->axis.reset();
  // The inputs take the first indices, so the computed layer comes right after them: with two
  // operands it is layer 2.
  model.outputs.push_back(static_cast<std::uint32_t>(operands.size()));
  model.layers.push_back(std::move(computed));
  flatbuffers::FlatBufferBuilder builder;
  vynx::FinishModelBuffer(builder, vynx::Model::Pack(builder, &model));
  try {
    const check::ModelFile file = check::ModelFile::from_bytes(
        std::vector<std::uint8_t>(builder.GetBufferPointer(),
                                  builder.GetBufferPointer() + builder.GetSize()),
        "layer '" + layer.name + "' alone");
    // The computed layer was added last, so its result is the last one.
    return file.compute(given).back().real_values();
  } catch (const Error& error) {
    ADD_FAILURE() << error.what();
    return std::nullopt;
  }
}

}  // namespace bryndal::testkit
