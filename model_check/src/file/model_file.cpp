// Reading a model file: the verification of its bytes, the resolution of each
// layer's element type and quantisation, and the walk that computes it.

#include <algorithm>
#include <cmath>

#include "bryndal/error.h"
#include "bryndal/model_check.h"
#include "bryndal/model_input.h"
#include "bryndal/tensor.h"
#include "compute/compute.h"
#include "compute/operands.h"
#include "file/file_layers.h"

namespace bryndal::model_check {

using detail::Extents;
using detail::Layer;

// Everything a loaded model owns. The `table` pointers in `layers` point into `bytes`, so the
// buffer must neither change nor be released while the layers are in use. `layers` and `described`
// run in parallel, both indexed by the layer's place in the file.
struct ModelFile::State {
  std::vector<std::uint8_t> bytes;
  std::string file_name;
  std::vector<Layer> layers;
  std::vector<FileLayer> described;
  std::vector<FileTensor> inputs;
  std::vector<FileTensor> outputs;
  // Per layer: whether its value follows from constants alone, and that
  // value, computed once at load.
  std::vector<std::optional<TensorValues>> constant_values;
};

namespace {

[[noreturn]] void refuse(const std::string& file_name, const std::string& problem) {
  raise_value_error("model file '" + file_name + "': " + problem, file_name);
}

// The switch has no default, so a value outside the enumerators, which a file can carry, falls
// through to float32.
ElementType element_type_of(vynx::Datatype type) {
  switch (type) {
    case vynx::Datatype::I8: return ElementType::int8;
    case vynx::Datatype::U8: return ElementType::uint8;
    case vynx::Datatype::I16: return ElementType::int16;
    case vynx::Datatype::U16: return ElementType::uint16;
    case vynx::Datatype::I32: return ElementType::int32;
    case vynx::Datatype::U32: return ElementType::uint32;
    case vynx::Datatype::I64: return ElementType::int64;
    case vynx::Datatype::U64: return ElementType::uint64;
    case vynx::Datatype::F32: return ElementType::float32;
    case vynx::Datatype::F64: return ElementType::float64;
  }
  return ElementType::float32;
}

// Layers whose stored values are moved, not computed: an integer one written
// without quantisation holds its input's.
bool moves_values(vynx::Op op) {
  switch (op) {
    case vynx::Op::reshape: case vynx::Op::shuffle: case vynx::Op::slice: case vynx::Op::pad:
    case vynx::Op::concat: case vynx::Op::resize: case vynx::Op::pool2d: case vynx::Op::copy:
    case vynx::Op::reduce_max: case vynx::Op::reduce_min: case vynx::Op::relu:
    case vynx::Op::relu6:
      return true;
    default:
      return false;
  }
}

// The data field a constant's data is stored in decides its element type.
std::optional<ElementType> data_type_of(const vynx::Tensor* data) {
  // The fields are tried in a fixed order, so a tensor that fills several is typed by the first
  // one found here. Nothing is returned when there is no tensor or no filled field, and the caller
  // then turns to the written datatype.
  if (!data) return std::nullopt;
  if (data->data_f32()) return ElementType::float32;
  if (data->data_i32()) return ElementType::int32;
  if (data->data_i16()) return ElementType::int16;
  if (data->data_i8()) return ElementType::int8;
  if (data->data_raw()) return ElementType::uint8;
  return std::nullopt;
}

// The channel axis of several scales: the written one, or else the last
// axis, or the only one of that extent. Empty text: resolved. The runtime
// reads the scales along a written axis, so one the shape lacks, or of
// another extent, makes a file it cannot read: that file is refused.
std::string resolve_axis(Quantisation& quant, const Extents& shape, const vynx::Layer& table,
                         const std::string& file_name, const std::string& layer_name) {
  const auto count = static_cast<std::int64_t>(quant.scale.size());
  // One scale covers the whole tensor, which is marked by axis -1; a written axis is not looked at
  // in that case.
  if (count <= 1) {
    quant.axis = -1;
    return {};
  }
  const auto rank = static_cast<std::int64_t>(shape.size());
  if (table.axis()) {
    std::int64_t axis = *table.axis();
    // A negative axis counts from the end: -1 with four extents becomes 3. The range is checked
    // after this step, so -5 becomes -1 and is refused.
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank || shape[static_cast<std::size_t>(axis)] != count)
      refuse(file_name, "layer '" + layer_name + "' has " + std::to_string(count) +
                            " scales along axis " + std::to_string(*table.axis()) +
                            ", but its shape is " + shape_to_string(shape));
    quant.axis = static_cast<int>(axis);
    return {};
  }
  // The last axis wins even when another has the same extent: 16 scales on [16, 3, 3, 16] follow
  // axis 3.
  if (rank > 0 && shape.back() == count) {
    quant.axis = static_cast<int>(rank - 1);
    return {};
  }
  // With 16 scales, [16, 3, 3, 8] has one match and gives axis 0, while [16, 16, 8] has two and
  // stays unresolved. That is returned as text rather than refused, so the model still loads.
  const auto fits = std::count(shape.begin(), shape.end(), count);
  if (fits == 1) {
    quant.axis = static_cast<int>(std::find(shape.begin(), shape.end(), count) - shape.begin());
    return {};
  }
  return std::to_string(count) + " scales and no axis that tells which extent they follow";
}

// Layers the runtime fills by copying stored values as they are.
bool moves_bytes(vynx::Op op) {
  switch (op) {
    case vynx::Op::reshape: case vynx::Op::shuffle: case vynx::Op::slice: case vynx::Op::pad:
    case vynx::Op::concat: case vynx::Op::copy:
      return true;
    default:
      return false;
  }
}

// Layers that read four extents channels last: their inputs and results
// are in that order whatever the model's own was.
bool reads_channels_last(vynx::Op op) {
  switch (op) {
    case vynx::Op::conv2d: case vynx::Op::deconv2d: case vynx::Op::pool2d:
    case vynx::Op::resize:
      return true;
    default:
      return false;
  }
}

// The order a shuffle of four extents moves its input to: channels last
// ([0, 2, 3, 1]) or back ([0, 3, 1, 2]); nothing for another.
enum class Order { unknown, channels_last, model };

Order shuffled_to(const Layer& layer) {
  if (layer.op != vynx::Op::shuffle || layer.shape.size() != 4) return Order::unknown;
  // A shuffle without an axes list reads as an empty one, which matches neither order below.
  const Extents axes = detail::param_list(layer, "axes", {});
  // Each entry names the input axis that lands at that place, so [0, 2, 3, 1] turns [1, 3, 32, 32]
  // into [1, 32, 32, 3].
  if (axes == Extents{0, 2, 3, 1}) return Order::channels_last;
  if (axes == Extents{0, 3, 1, 2}) return Order::model;
  return Order::unknown;
}

// Fills in the order of the four-extent layers `order` leaves unknown: the
// window layers and the shuffles fix the order of what they read and make,
// the layers between carry it on, forward and then back.
void carry_orders(const std::vector<Layer>& layers, std::vector<Order>& order) {
  const auto four = [&](std::size_t i) { return layers[i].shape.size() == 4; };
  for (const Layer& layer : layers) {
    if (!four(layer.index) || layer.op == vynx::Op::constant ||
        order[layer.index] != Order::unknown)
      continue;
    if (reads_channels_last(layer.op)) {
      order[layer.index] = Order::channels_last;
    } else if (layer.op == vynx::Op::shuffle) {
      order[layer.index] = shuffled_to(layer);
    } else {
      // Among several inputs the first with a known order decides. Constants are not placed by
      // either pass, so they do not contribute one unless the caller set it.
      for (const std::size_t input : layer.inputs)
        if (four(input) && order[input] != Order::unknown) {
          order[layer.index] = order[input];
          break;
        }
    }
  }
  // Going from the last layer to the first means a layer has been given its order by its own
  // readers before it passes that order to its inputs. When several layers read the same input,
  // the later one in the file that knows an order is the one that sets it.
  for (std::size_t i = layers.size(); i-- > 0;) {
    const Layer& layer = layers[i];
    if (!four(i) || layer.op == vynx::Op::constant) continue;
    for (const std::size_t input : layer.inputs) {
      if (!four(input) || order[input] != Order::unknown || layers[input].op == vynx::Op::constant)
        continue;
      if (reads_channels_last(layer.op))
        order[input] = Order::channels_last;
      else if (layer.op == vynx::Op::shuffle)
        order[input] = shuffled_to(layer) == Order::channels_last ? Order::model
                       : shuffled_to(layer) == Order::model     ? Order::channels_last
                                                                : Order::unknown;
      else
        order[input] = order[i];
    }
  }
}

// Which four-extent layers hold their values in the model's order: the
// order `fixed` for some layers (by index; true: the model's order), what
// the file's layers place (carry_orders), then where they leave it open
// the order `stated` for some layers, carried on in turn; what nothing
// places is as the model has it.
std::vector<bool> kept_in_model_order(const std::vector<Layer>& layers,
                                      const std::map<std::size_t, bool>& stated = {},
                                      const std::map<std::size_t, bool>& fixed = {}) {
  std::vector<Order> order(layers.size(), Order::unknown);
  // Fixed orders go in before the first carry, so they take precedence over what the layers would
  // place and spread to their neighbours. Indices past the end and layers without four extents are
  // ignored, here and for the stated orders.
  for (const auto& [layer, model] : fixed)
    if (layer < layers.size() && layers[layer].shape.size() == 4)
      order[layer] = model ? Order::model : Order::channels_last;
  carry_orders(layers, order);
  bool filled = false;
  // Stated orders fill only what the first carry left unknown, so they cannot contradict the
  // layers. All of them are entered before the second carry, so one stated order does not displace
  // another.
  for (const auto& [layer, model] : stated)
    if (layer < layers.size() && layers[layer].shape.size() == 4 &&
        order[layer] == Order::unknown) {
      order[layer] = model ? Order::model : Order::channels_last;
      filled = true;
    }
  if (filled) carry_orders(layers, order);
  std::vector<bool> model(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i)
    model[i] = layers[i].shape.size() == 4 && order[i] != Order::channels_last;
  return model;
}

}  // namespace

// The special members are defined in this source because std::unique_ptr needs the complete State
// to destroy it. Moving a ModelFile moves only the pointer, so State and the addresses into its
// buffer stay where they are.
ModelFile::ModelFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
ModelFile::ModelFile(ModelFile&&) noexcept = default;
ModelFile& ModelFile::operator=(ModelFile&&) noexcept = default;
ModelFile::~ModelFile() = default;

ModelFile ModelFile::from_path(const std::string& path) {
  return from_bytes(read_file_bytes(path, "model file"), path);
}

// The load runs in stages that depend on each other: verify the buffer, resolve the layers in file
// order, work out the four-extent orders over all of them, describe them, pick out the model's
// inputs and outputs, and read the constants. A broken structure refuses the whole file, while
// most problems of a single layer are noted in it and raised only by a computation.
ModelFile ModelFile::from_bytes(std::vector<std::uint8_t> bytes, const std::string& file_name) {
  auto state = std::make_unique<State>();
  state->bytes = std::move(bytes);
  state->file_name = file_name;
  // Refers to the buffer already moved into the state, so every table pointer taken below points
  // into memory the state owns.
  const std::vector<std::uint8_t>& data = state->bytes;
  // A FlatBuffer starts with a four-byte root offset followed by the four-byte identifier, so the
  // identifier check on the next line needs eight bytes to read.
  if (data.size() < 8) refuse(file_name, "too short for a model file");
  if (!vynx::ModelBufferHasIdentifier(data.data())) refuse(file_name, "file identifier is not VYNx");
  flatbuffers::Verifier verifier(data.data(), data.size());
  // The generated accessors follow offsets without bounds checks, so verification has to pass
  // before GetModel's result is read.
  if (!vynx::VerifyModelBuffer(verifier)) refuse(file_name, "flatbuffer verification failed");
  const vynx::Model& model = *vynx::GetModel(data.data());
  if (!model.layers()) refuse(file_name, "it has no layers");

  std::vector<Layer>& layers = state->layers;
  for (flatbuffers::uoffset_t i = 0; i < model.layers()->size(); ++i) {
    const vynx::Layer* table = model.layers()->Get(i);
    Layer layer;
    layer.index = i;
    layer.table = table;
    layer.op = table->type();
    layer.name = table->name() ? table->name()->str() : "";
    if (table->shape()) layer.shape.assign(table->shape()->begin(), table->shape()->end());
    if (table->inputs())
      for (const std::uint32_t input : *table->inputs()) {
        // This also refuses a layer that reads itself: layer 3 may read 0, 1 and 2. Type
        // inheritance below, carry_orders, the forward walk in compute and the recursion in
        // computed_layer all depend on it.
        if (input >= i)
          refuse(file_name, "layer '" + layer.name + "' reads layer " + std::to_string(input) +
                                ", which does not come before it");
        layer.inputs.push_back(input);
      }
    if (table->panel_size()) layer.panel_size = *table->panel_size();
    // Both lists must be non-empty; scales without zero points count as no quantisation.
    const bool has_quant = table->scale() && table->scale()->size() > 0 && table->zero() &&
                           table->zero()->size() > 0;
    // For stored values the field that holds the data outranks the written datatype, since the
    // data is what gets read. The datatype is used only when there is no data.
    if (layer.op == vynx::Op::constant || layer.op == vynx::Op::variable) {
      const auto stored = data_type_of(detail::find_param(layer, "data"));
      layer.type = stored ? *stored
                          : (table->datatype() ? element_type_of(*table->datatype())
                                               : ElementType::float32);
    } else if (table->datatype()) {
      layer.type = element_type_of(*table->datatype());
    } else if (has_quant) {
      // Without a datatype, a layer with scales and zero points is taken as int8; otherwise it
      // takes the type of its first input, which is already resolved. With no inputs either, it
      // keeps the default float32.
      layer.type = ElementType::int8;
    } else if (!layer.inputs.empty()) {
      layer.type = layers[layer.inputs.front()].type;
    }
    std::string problem;
    // Scales written on a float layer are ignored.
    if (has_quant && !is_float(layer.type)) {
      layer.quant.scale.assign(table->scale()->begin(), table->scale()->end());
      layer.quant.zero_point.assign(table->zero()->begin(), table->zero()->end());
      // A single zero point is shared by all scales: 16 scales and one zero point become 16 equal
      // zero points. Any other mismatch is a problem.
      if (layer.quant.zero_point.size() == 1)
        layer.quant.zero_point.resize(layer.quant.scale.size(), layer.quant.zero_point.front());
      if (layer.quant.zero_point.size() != layer.quant.scale.size())
        problem = std::to_string(layer.quant.scale.size()) + " scales but " +
                  std::to_string(table->zero()->size()) + " zero points";
      for (const float scale : layer.quant.scale)
        if (!(scale > 0) || !std::isfinite(scale)) problem = "a scale that is not finite and positive";
      if (problem.empty())
        problem = resolve_axis(layer.quant, layer.shape, *table, file_name, layer.name);
    } else if (!is_float(layer.type) && moves_values(layer.op) && !layer.inputs.empty()) {
      const Layer& source = layers[layer.inputs.front()];
      // Only a single scale is handed on. Several scales carry an axis resolved against the
      // source's shape, which need not hold for this layer's.
      if (source.type == layer.type && source.quant.scale.size() == 1) layer.quant = source.quant;
    }
    // A quantisation that cannot be read fails only a computation that
    // meets it.
    if (!problem.empty()) {
      layer.quant = {};
      layer.problem = problem;
      layer.quantisation_unread = true;
    }
    // This comes last so that it replaces a quantisation problem. The flag is cleared with it
    // because an unread quantisation still leaves a constant its stored integers, which must not
    // be attempted for a shape that does not fit.
    if (!detail::shape_fits(layer.shape)) {
      layer.quantisation_unread = false;
      layer.problem = "its shape holds more than " + std::to_string(detail::kLargestValue) +
                      " values, or a negative extent";
    }
    layers.push_back(std::move(layer));
  }

  // Needs the complete list, since a layer's order can come from layers that read it later in the
  // file.
  const std::vector<bool> model_order = kept_in_model_order(layers);
  for (const Layer& layer : layers) {
    FileLayer described;
    described.name = layer.name;
    described.type = detail::op_name(layer.op);
    described.inputs = layer.inputs;
    described.output = {layer.name, layer.index, layer.shape,
                        layer.shape.size() == 4 ? "NHWC" : "", layer.type, layer.quant,
                        model_order[layer.index]};
    described.holds = layer.op == vynx::Op::input      ? FileLayer::Held::input
                      : layer.op == vynx::Op::constant  ? FileLayer::Held::constant
                      : layer.op == vynx::Op::variable  ? FileLayer::Held::variable
                                                        : FileLayer::Held::nothing;
    described.moves_bytes = moves_bytes(layer.op);
    const detail::Range stored = detail::clamped_range(layer);
    described.least_stored = stored.low;
    described.most_stored = stored.high;
    state->described.push_back(std::move(described));
  }
  // Copies the finished descriptions, so it must run after `described` is filled. An absent list
  // leaves the result empty, and an index past the last layer refuses the file.
  const auto describe = [&](const flatbuffers::Vector<std::uint32_t>* indices, const char* role,
                            std::vector<FileTensor>& into) {
    if (!indices) return;
    for (const std::uint32_t index : *indices) {
      if (index >= layers.size())
        refuse(file_name, std::string("model ") + role + " " + std::to_string(index) +
                              " names no layer");
      into.push_back(state->described[index].output);
    }
  };
  describe(model.inputs(), "input", state->inputs);
  describe(model.outputs(), "output", state->outputs);

  state->constant_values.assign(layers.size(), std::nullopt);
  // Only constant layers get an entry; all others stay empty. Reading them here lets later
  // computations share one copy. A constant that fails also stays empty, so the computations call
  // stored_data again and the error appears there.
  for (const Layer& layer : layers) {
    if (layer.op == vynx::Op::constant) {
      try {
        state->constant_values[layer.index] = detail::stored_data(layer);
      } catch (const Error&) {
        // Refused when a computation reads it.
      }
    }
  }
  return ModelFile(std::move(state));
}

const std::string& ModelFile::file_name() const { return state_->file_name; }
const std::vector<FileTensor>& ModelFile::inputs() const { return state_->inputs; }
const std::vector<FileTensor>& ModelFile::outputs() const { return state_->outputs; }
const std::vector<FileLayer>& ModelFile::layers() const { return state_->described; }

std::vector<bool> ModelFile::model_order(const std::map<std::size_t, bool>& stated,
                                         const std::map<std::size_t, bool>& fixed) const {
  return kept_in_model_order(state_->layers, stated, fixed);
}

std::optional<std::size_t> ModelFile::layer_index(const std::string& name) const {
  // Names are not checked to be unique; the first layer with the name is returned.
  for (const Layer& layer : state_->layers)
    if (layer.name == name) return layer.index;
  return std::nullopt;
}

namespace {

// A value given for a layer, in the layer's own form: its shape, and for a
// quantised layer its stored integers (float values are quantised with its
// parameters).
TensorValues given_as(const Layer& layer, const TensorValues& given, const char* role) {
  const std::size_t wanted = detail::element_count(layer.shape);
  // Only the number of values is compared, not the shape: values shaped [4] are accepted for a
  // layer of [2, 2] and take on its shape below.
  if (given.count() != wanted)
    raise_value_error(std::string(role) + " '" + layer.name + "' takes " + std::to_string(wanted) +
                          " values, not " + std::to_string(given.count()),
                      layer.name);
  // Stored integers are not converted for a float layer, so the caller has to give real values.
  if (is_float(layer.type) && !is_float(given.type))
    raise_value_error(std::string(role) + " '" + layer.name + "' is " +
                          element_type_name(layer.type) + ": give its real values, not stored " +
                          element_type_name(given.type) + " integers",
                      layer.name);
  if (!is_float(layer.type) && is_float(given.type)) {
    const FileTensor tensor{layer.name, layer.index, layer.shape, "", layer.type, layer.quant};
    return values_for(tensor, given.floats);
  }
  // Here the values are both float or both integer. Integers are taken as already stored in the
  // layer's units: the layer's type and quantisation replace those given, and the numbers are not
  // rescaled.
  TensorValues out = given;
  out.shape = layer.shape;
  out.type = layer.type;
  out.quant = layer.quant;
  return out;
}

// A copy writes its source's real values, in the target's form, into the
// target: later readers of the target see them.
void copy_into_target(const Layer& copy, std::vector<TensorValues>& values,
                      const std::vector<Layer>& layers) {
  if (copy.inputs.size() != 2)
    detail::not_computable(copy, "it reads " + std::to_string(copy.inputs.size()) +
                                     " layers, not a target and a source");
  const Layer& target = layers[copy.inputs[0]];
  const TensorValues& source = values[copy.inputs[1]];
  if (source.count() != detail::element_count(target.shape))
    detail::not_computable(copy, "its source's size differs from its target's");
  // Going through real values lets source and target differ in scale, zero point or type: the
  // source's integers are turned into reals and then quantised again with the target's parameters.
  const std::vector<double> reals = source.real_values();
  const std::vector<float> narrowed(reals.begin(), reals.end());
  const FileTensor tensor{target.name, target.index, target.shape, "", target.type, target.quant};
  values[target.index] = values_for(tensor, narrowed);
}

}  // namespace

std::vector<TensorValues> ModelFile::compute(
    const std::map<std::string, TensorValues>& inputs) const {
  return compute(inputs, std::vector<bool>(state_->layers.size(), true));
}

// Walks the layers once in file order and returns one entry per layer. Entries not marked in
// `kept` are emptied as soon as nothing later reads them, which limits the memory held at one
// time; indices past the end of `kept` count as not kept.
std::vector<TensorValues> ModelFile::compute(const std::map<std::string, TensorValues>& inputs,
                                             const std::vector<bool>& kept) const {
  const std::vector<Layer>& layers = state_->layers;
  std::vector<TensorValues> values(layers.size());
  // The last layer that reads each one.
  std::vector<std::size_t> last_read(layers.size());
  for (const Layer& layer : layers) {
    // Starting from the layer's own index means that a result nobody reads is released right after
    // it is made. A layer 2 read by 4 and 7 ends with 7 and is released after layer 7.
    last_read[layer.index] = std::max(last_read[layer.index], layer.index);
    for (const std::size_t input : layer.inputs)
      last_read[input] = std::max(last_read[input], layer.index);
  }
  const auto let_go_after = [&](const Layer& layer) {
    const auto done = [&](std::size_t read) {
      if (read < kept.size() && kept[read]) return;
      if (last_read[read] == layer.index) values[read] = TensorValues{};
    };
    for (const std::size_t input : layer.inputs) done(input);
    done(layer.index);
  };
  // A stored constant is read where it is held, not copied for each
  // computation.
  std::vector<const TensorValues*> held(layers.size(), nullptr);
  const auto value_of = [&](std::size_t k) -> const TensorValues& {
    // A held pointer takes precedence over the entry in `values`, so it has to be cleared when
    // that entry becomes the current value, as the copy case does.
    return held[k] ? *held[k] : values[k];
  };
  // Kept outside the lambda so that its storage is reused from one layer to the next; it is
  // cleared before each fill.
  std::vector<const TensorValues*> operands;
  const auto compute_one = [&](const Layer& layer) {
    const auto given = inputs.find(layer.name);
    // Raised before the given values are looked at, so an input whose shape or quantisation cannot
    // be used fails even when values are supplied.
    if (!layer.problem.empty() && layer.op == vynx::Op::input)
      detail::not_computable(layer, layer.problem);
    switch (layer.op) {
      case vynx::Op::input:
        if (given == inputs.end())
          raise_value_error("model file '" + state_->file_name + "': no values given for input '" +
                                layer.name + "'",
                            layer.name);
        values[layer.index] = given_as(layer, given->second, "input");
        return;
      case vynx::Op::variable:
        // A variable that is also a model input starts from the given value.
        values[layer.index] = given != inputs.end() ? given_as(layer, given->second, "input")
                                                    : detail::stored_data(layer);
        return;
      case vynx::Op::constant:
        // Three cases: a constant that could not be read at load is tried again, so that its error
        // surfaces now; a kept one is copied, because the caller receives `values`; any other is
        // only pointed to in the state.
        if (!state_->constant_values[layer.index])
          values[layer.index] = detail::stored_data(layer);
        else if (layer.index < kept.size() && kept[layer.index])
          values[layer.index] = *state_->constant_values[layer.index];
        else
          held[layer.index] = &*state_->constant_values[layer.index];
        return;
      case vynx::Op::copy:
        // copy_into_target reads its source from `values`, so a held constant is copied there
        // first. The size test is needed because this runs before copy_into_target checks the
        // number of inputs.
        if (layer.inputs.size() == 2 && held[layer.inputs[1]])
          values[layer.inputs[1]] = *held[layer.inputs[1]];
        copy_into_target(layer, values, layers);
        // If the target was a held constant, later readers would still see the stored one;
        // clearing the pointer turns them to the value just written. The constant in the state is
        // not changed, so the next computation starts from it again.
        held[layer.inputs[0]] = nullptr;
        values[layer.index] = values[layer.inputs[1]];
        return;
      default:
        break;
    }
    operands.clear();
    // These pointers stay valid during the call because `values` has its full size from the start
    // and is not resized.
    for (const std::size_t input : layer.inputs) operands.push_back(&value_of(input));
    values[layer.index] = detail::compute_layer_values(layer, operands);
  };
  for (const Layer& layer : layers) {
    compute_one(layer);
    // Must follow the computation, since it may empty the very operands that were just read.
    let_go_after(layer);
  }
  return values;
}

double ModelFile::parameter_number(std::size_t layer, const std::string& name,
                                   double fallback) const {
  // at() throws std::out_of_range for an index past the last layer, here and in the two readers
  // below.
  return detail::param_number(state_->layers.at(layer), name, fallback);
}

std::vector<std::int64_t> ModelFile::parameter_list(std::size_t layer,
                                                   const std::string& name) const {
  return detail::param_list(state_->layers.at(layer), name, {});
}

bool ModelFile::parameter_flag(std::size_t layer, const std::string& name) const {
  return detail::param_flag(state_->layers.at(layer), name);
}

TensorValues ModelFile::compute_layer(std::size_t index,
                                      const std::map<std::string, TensorValues>& given) const {
  if (index >= state_->layers.size())
    raise_lookup_error("model file '" + state_->file_name + "' has no layer " +
                           std::to_string(index),
                       state_->file_name);
  // Passes no forms, so the layer and its operands are computed in the types and zero points the
  // file gives them.
  return computed_layer(state_->layers[index], given);
}

TensorValues ModelFile::compute_layer_stored_as(std::size_t index,
                                                const std::map<std::string, TensorValues>& given,
                                                const std::map<std::size_t, StoredForm>& forms) const {
  if (index >= state_->layers.size())
    raise_lookup_error("model file '" + state_->file_name + "' has no layer " +
                           std::to_string(index),
                       state_->file_name);
  // Every form is checked before anything is computed, including those of layers this one does not
  // read. A form changes only type and zero point, so it makes sense only for an integer layer
  // with a single scale and a single zero point.
  for (const auto& [k, form] : forms) {
    const Layer& held = state_->layers.at(k);
    if (held.quant.scale.size() != 1 || held.quant.zero_point.size() != 1 ||
        is_float(held.type) || is_float(form.type))
      detail::not_computable(held, "it is not stored at one scale as an integer type");
  }
  return computed_layer(state_->layers[index], given, forms);
}

TensorValues ModelFile::computed_layer(const Layer& own,
                                       const std::map<std::string, TensorValues>& given,
                                       const std::map<std::size_t, StoredForm>& forms) const {
  const std::vector<Layer>& layers = state_->layers;
  std::optional<Layer> other;
  // The changed form goes into a local copy, so the loaded layers stay as they are and this can
  // remain const. The scale is kept; only type and zero point are replaced.
  if (const auto form = forms.find(own.index); form != forms.end()) {
    other = own;
    other->type = form->second.type;
    other->quant.zero_point = {form->second.zero_point};
  }
  const Layer& layer = other ? *other : own;
  // The value of a layer the computed one reads: given, stored, or computed
  // from values that are.
  std::map<std::size_t, TensorValues> known;
  // Takes itself as an argument because a lambda cannot name itself. The order of the sources
  // matters: a given value comes before a stored constant, and computing comes last. Results are
  // remembered, so a layer reached by several paths is computed once. The recursion ends because
  // inputs have lower indices than their readers.
  const auto value_of = [&](const auto& self, std::size_t k) -> const TensorValues& {
    if (const auto found = known.find(k); found != known.end()) return found->second;
    const Layer& source = layers[k];
    if (const auto value = given.find(source.name); value != given.end())
      return known[k] = given_as(source, value->second, "layer");
    if (state_->constant_values[k]) return *state_->constant_values[k];
    if (source.op == vynx::Op::constant) return known[k] = detail::stored_data(source);
    // An input has no value of its own, a variable's may depend on earlier copies, and a copy
    // works by writing into another layer, so none of them can be worked out here. The error names
    // the requested layer and the one it lacks.
    if (source.op == vynx::Op::input || source.op == vynx::Op::variable ||
        source.op == vynx::Op::copy)
      detail::not_computable(layer, "no values are given for layer '" + source.name + "' (" +
                                        detail::op_name(source.op) + "), which it reads");
    std::vector<const TensorValues*> operands;
    for (const std::size_t input : source.inputs) operands.push_back(&self(self, input));
    return known[k] = detail::compute_layer_values(source, operands);
  };
  // A variable asked for directly gives its stored values, although value_of refuses one as an
  // operand unless it is given.
  if (layer.op == vynx::Op::constant || layer.op == vynx::Op::variable) return detail::stored_data(layer);
  if (layer.op == vynx::Op::input || layer.op == vynx::Op::copy)
    detail::not_computable(layer, "it holds a value rather than computing one");
  std::vector<const TensorValues*> operands;
  for (const std::size_t input : layer.inputs) operands.push_back(&value_of(value_of, input));
  // The operands named in `forms` moved to theirs: the same steps, the
  // stored values moved with the zero point.
  std::vector<TensorValues> moved;
  // The reserve is required: `operands` takes pointers to elements of `moved`, and growth beyond
  // the capacity would move them and leave those pointers dangling. At most one element is added
  // for each operand.
  moved.reserve(operands.size());
  for (std::size_t i = 0; i < operands.size(); ++i) {
    const auto form = forms.find(layer.inputs[i]);
    // Operands without a form, without stored integers or without a single zero point are passed
    // on unchanged.
    if (form == forms.end() || operands[i]->stored.empty() ||
        operands[i]->quant.zero_point.size() != 1)
      continue;
    TensorValues& shifted = moved.emplace_back(*operands[i]);
    // Moving from zero point -128 to 0 gives a shift of 128, so stored -128 becomes 0 and 127
    // becomes 255. The distance to the zero point stays the same, and with the same scale so does
    // the real value.
    const std::int32_t by = form->second.zero_point - shifted.quant.zero_point[0];
    for (std::int32_t& value : shifted.stored) value += by;
    shifted.type = form->second.type;
    shifted.quant.zero_point = {form->second.zero_point};
    // Only the pointer is replaced. The shift was made on a copy, so the remembered value or the
    // constant in the state keeps its own form.
    operands[i] = &shifted;
  }
  return detail::compute_layer_values(layer, operands);
}

}  // namespace bryndal::model_check
