// Variables and copies: a copy writes its source's value, in the target's
// form, into the target variable, and the layers after it read the copied
// value; a variable that is also a model input starts from the given value.

#include "model_check_fixture.h"

namespace bryndal::model_check_test {
namespace {

std::unique_ptr<vynx::LayerT> state_layer(vynx::Op type, const std::string& name,
                                          std::vector<std::uint32_t> inputs) {
  auto layer = std::make_unique<vynx::LayerT>();
  layer->type = type;
  layer->name = name;
  layer->shape = {1, 3};
  layer->inputs = std::move(inputs);
  layer->datatype = vynx::Datatype::F32;
  return layer;
}

// x; state (a variable of 0.5 each); y0 = x + state; the copy of x into
// state; y1 = x + state.
std::vector<std::uint8_t> stateful_file(bool state_is_input) {
  vynx::ModelT model;
  model.layers.push_back(state_layer(vynx::Op::input, "x", {}));
  auto state = state_layer(vynx::Op::variable, "state", {});
  auto data = std::make_unique<vynx::TensorT>();
  data->name = "data";
  data->shape = {1, 3};
  data->data_f32 = {0.5f, 0.5f, 0.5f};
  state->params.push_back(std::move(data));
  model.layers.push_back(std::move(state));
  model.layers.push_back(state_layer(vynx::Op::add, "y0", {0, 1}));
  model.layers.push_back(state_layer(vynx::Op::copy, "copy", {1, 0}));
  model.layers.push_back(state_layer(vynx::Op::add, "y1", {0, 1}));
  model.inputs = {0};
  if (state_is_input) model.inputs.push_back(1);
  model.outputs = {2, 4};
  flatbuffers::FlatBufferBuilder builder;
  vynx::FinishModelBuffer(builder, vynx::Model::Pack(builder, &model));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

TEST(StateLayers, ACopyWritesItsSourceIntoTheVariableItsReadersSee) {
  const check::ModelFile file = check::ModelFile::from_bytes(stateful_file(false), "stateful.vynx");
  EXPECT_EQ(computed(file, {{1, 2, 3}}, "y0"), (Numbers{1.5, 2.5, 3.5}));
  EXPECT_EQ(computed(file, {{1, 2, 3}}, "y1"), (Numbers{2, 4, 6}));
}

TEST(StateLayers, AVariableThatIsAnInputStartsFromTheGivenValue) {
  const check::ModelFile file = check::ModelFile::from_bytes(stateful_file(true), "stateful.vynx");
  ASSERT_EQ(file.inputs().size(), 2u);
  EXPECT_EQ(file.inputs()[1].name, "state");
  EXPECT_EQ(computed(file, {{1, 2, 3}, {10, 20, 30}}, "y0"), (Numbers{11, 22, 33}));
  EXPECT_EQ(computed(file, {{1, 2, 3}}, "y0"), (Numbers{1.5, 2.5, 3.5}));
}

}  // namespace
}  // namespace bryndal::model_check_test
