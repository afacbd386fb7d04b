// The matching of a converted file's layers, inputs and outputs to the
// source's tensors: which tensor a layer is named after or computes through
// the operators folded into it, in which layout each is held, and the
// source's values (its own, its other kernel sets', its float64 ones) read
// in the file's shape.
//
// The writers keep source tensor names as layer names: a layer is matched
// to the tensor of its name, or to that of the last operator it folds (an
// activation, a clamp against a constant, a quantise step, the
// BATCH_TO_SPACE_ND that ends a dilated convolution), in the file's layout:
// a four-extent tensor of a channels-first source is read channels last
// unless the file's layers keep it in the model's order, or (where they
// place it nowhere) the conversion states that order for an input or an
// output. A source output keeps its value: nothing after it is folded.

#include "verify_file_check.h"

#include <algorithm>
#include <array>

namespace bryndal::host::verify_detail {
namespace {

namespace mc = model_check;
using Held = mc::FileLayer::Held;

// What the TensorFlow Lite importer appends to an operator's name when it
// splits off its fused activation.
constexpr std::string_view kPreactivation = "_preact_bd";

// The source operators that bound their input's values and keep the rest:
// a clamp after one that clamps as far changes nothing.
constexpr std::array<std::string_view, 8> kClamps = {
    "MINIMUM", "MAXIMUM", "RELU", "RELU6", "RELU_N1_TO_1", "RELU_0_TO_1", "Relu", "Clip"};

}  // namespace

const SourceTensor* FileCheck::source_tensor(const std::string& name, std::size_t sample) const {
  if (sample >= named_.size()) return nullptr;
  const auto found = named_[sample].find(name);
  return found == named_[sample].end() ? nullptr : found->second;
}

// The source tensor a layer is named after.
std::string FileCheck::named_tensor(const std::string& name) const {
  // A TensorFlow Lite operator whose activation the importer split off
  // and a pass folded back keeps the name of its tensor before the
  // activation: it computes the tensor of its first name.
  if (const std::size_t split = name.rfind(kPreactivation);
      split != std::string::npos && !source_tensor(name)) {
    const std::string before = name.substr(0, split);
    if (source_tensor(before) && !file_.layer_index(before)) return before;
  }
  return name;
}

// The tensor of the operator folded after a source tensor, or none: a
// tensor the source hands out as an output keeps its value, so nothing
// after it is folded into its layer.
const std::string* FileCheck::folded_after(const std::string& tensor) const {
  const auto next = run_.follows.find(tensor);
  if (next == run_.follows.end() ||
      std::find(run_.outputs.begin(), run_.outputs.end(), tensor) != run_.outputs.end())
    return nullptr;
  return &next->second;
}

// Whether the layer of `name` stores source tensor `tensor`'s steps and
// not those of `next`, the tensor of the operator after it: it holds
// `tensor`'s values, and later layers compute the operator (a LOGISTIC the
// file writes as float layers between a dequantise and a quantise step,
// whose names are not the operator's tensor's). A layer that folds an
// operator of other steps stores that operator's.
bool FileCheck::stops_before(const std::string& name, const std::string& tensor,
                             const std::string& next) const {
  const std::optional<std::size_t> layer = file_.layer_index(name);
  if (!layer) return false;
  const mc::Quantisation& quant = file_.layers()[*layer].output.quant;
  if (quant.scale.size() != 1) return false;
  const auto own = run_.steps.find(tensor);
  const auto after = run_.steps.find(next);
  if (own == run_.steps.end() || after == run_.steps.end()) return false;
  // The same steps, also in the other 8-bit type (the one the conversion
  // was asked to store activations in), its zero point 128 away.
  const mc::ElementType type = file_.layers()[*layer].output.type;
  const auto stores = [&](const SourceRun::Steps& steps) {
    const std::int64_t zero = quant.zero_point.empty() ? 0 : quant.zero_point.front();
    const std::int64_t moved = zero - steps.zero_point;
    return static_cast<float>(steps.scale) == quant.scale.front() &&
           (moved == 0 || (type == mc::ElementType::uint8 && moved == 128) ||
            (type == mc::ElementType::int8 && moved == -128));
  };
  return stores(own->second) && !stores(after->second);
}

// The source tensor a layer computes: the one of its name, or the tensor of
// the folded operators after it that no layer names, as far as the layer
// stores their steps.
std::string FileCheck::judged_tensor(const std::string& name, std::size_t* folded) const {
  std::string tensor = named_tensor(name);
  std::size_t hops = 0;
  for (; hops < kMostFolded; ++hops) {
    const std::string* next = folded_after(tensor);
    if (!next || file_.layer_index(*next) || stops_before(name, tensor, *next)) break;
    tensor = *next;
  }
  if (folded) *folded = hops;
  return tensor;
}

// The layer's own tensor where the operators after it may be computed by
// the layer of a later one's name that reads it (a relu6 layer for a RELU
// and a MINIMUM against 6) rather than by the layer itself.
std::optional<std::string> FileCheck::own_tensor(std::size_t layer) const {
  const std::string& name = file_.layers()[layer].name;
  const std::string own = named_tensor(name);
  std::string tensor = own;
  for (std::size_t hops = 0; hops < kMostFolded; ++hops) {
    const std::string* next = folded_after(tensor);
    if (!next) return std::nullopt;
    if (const std::optional<std::size_t> later = file_.layer_index(*next)) {
      const auto& reads = file_.layers()[*later].inputs;
      if (hops == 0 || std::find(reads.begin(), reads.end(), layer) == reads.end())
        return std::nullopt;
      return own;
    }
    tensor = *next;
  }
  return std::nullopt;
}

// The tensors of the clamps after the one a layer is judged against, also
// past layers of their names: a layer the file folds a chain of clamps
// into computes the last of them where the later layers' clamps take
// nothing more off (min(x, 6) then max(., 0), written as relu6 and relu).
std::vector<std::string> FileCheck::clamped_further(std::size_t layer) const {
  std::vector<std::string> further;
  std::string tensor = judged_tensor(file_.layers()[layer].name);
  for (std::size_t hops = 0; hops < kMostFolded; ++hops) {
    const std::string* next = folded_after(tensor);
    if (!next) break;
    const SourceTensor* found = source_tensor(*next);
    const bool clamp = found && std::any_of(kClamps.begin(), kClamps.end(), [&](auto op) {
      return found->made_by.starts_with(std::string(op) + " ");
    });
    if (!clamp) break;
    tensor = *next;
    further.push_back(tensor);
  }
  return further;
}

// The tensors of the operators folded after the one a layer is judged
// against that later layers of their names compute, each with its layer,
// in the source's order: a layer may compute part of the operators folded
// into it (a relu6 convolution for a Clip to [0.5, 6], whose floor the
// layers of the Clip's name raise), whose tensor no source operator makes.
std::vector<std::pair<std::size_t, std::string>> FileCheck::finished_further(
    std::size_t layer) const {
  std::vector<std::pair<std::size_t, std::string>> further;
  std::string tensor = judged_tensor(file_.layers()[layer].name);
  for (std::size_t hops = 0; hops < kMostFolded; ++hops) {
    const std::string* next = folded_after(tensor);
    if (!next) break;
    tensor = *next;
    if (const std::optional<std::size_t> later = file_.layer_index(tensor); later && *later > layer)
      further.emplace_back(*later, tensor);
  }
  return further;
}

// Whether layer `last`, computed alone, computes on what layer `first`
// computes: through the layers between that are computed on the way, those
// no source tensor's values stand for.
bool FileCheck::computed_from(std::size_t last, std::size_t first, std::size_t sample) const {
  std::set<std::size_t> seen;
  std::vector<std::size_t> pending{last};
  while (!pending.empty()) {
    const std::size_t at = pending.back();
    pending.pop_back();
    if (!seen.insert(at).second) continue;
    for (const std::size_t input : file_.layers()[at].inputs) {
      if (input == first) return true;
      const mc::FileLayer& read = file_.layers()[input];
      if (from_constants_[input] || read.holds != Held::nothing ||
          source_values(tensor_of(input), read.output, sample))
        continue;
      pending.push_back(input);
    }
  }
  return false;
}

// Whether a source tensor of four extents is held channels first: every
// one of a channels-first source but those its model holds channels last,
// which a square tensor's shape cannot tell.
bool FileCheck::channels_first(const SourceTensor& tensor) const {
  return channels_first_ && std::find(run_.channels_last.begin(), run_.channels_last.end(),
                                      tensor.name) == run_.channels_last.end();
}

// Whether the file holds a source tensor channels last that the source
// holds channels first. Where their extents tell, they say it: a shuffle
// the file's layers take to move a tensor back to the model's order may
// stand for a Transpose of the source (a convolution's output turned to a
// channels-first reader), after which the layers hold the source's
// tensors channels last. Else the order the file's layers record. An input
// or output the conversion says is in the model's order is read so: a
// file that holds it channels last is not what its user is told to read.
bool FileCheck::turned(const SourceTensor& tensor, const mc::FileTensor& file_tensor) const {
  if (!channels_first(tensor) || stated_in_model_order_.count(file_tensor.layer)) return false;
  if (const std::optional<bool> by_extents =
          channels_last_by_extents(tensor.shape, file_tensor.shape))
    return *by_extents;
  return file_tensor.layer < model_order_.size() && !model_order_[file_tensor.layer];
}

// The orders of the file's four-extent inputs and outputs that its layers
// may leave open (read only by element-wise layers): as the conversion
// stated them, else as the shapes tell where their extents differ, and an
// input the source itself holds channels last as it is held. True: the
// model's order.
std::map<std::size_t, bool> FileCheck::stated_orders(const StatedLayouts& stated) const {
  std::map<std::size_t, bool> orders;
  const auto state = [&](const std::vector<mc::FileTensor>& tensors,
                         const std::vector<std::string>& layouts, bool inputs) {
    for (std::size_t i = 0; i < tensors.size(); ++i) {
      const mc::FileTensor& tensor = tensors[i];
      if (tensor.shape.size() != 4) continue;
      if (i < layouts.size() && !layouts[i].empty()) {
        orders.emplace(tensor.layer, layouts[i] != "NHWC");
        continue;
      }
      const SourceTensor* source = source_tensor(inputs ? input_source(i) : output_source(i));
      if (!source || source->shape.size() != 4) continue;
      if (!channels_first(*source)) {
        if (inputs) orders.emplace(tensor.layer, false);
        continue;
      }
      const bool as_is = tensor.shape == source->shape;
      const bool turned_last = tensor.shape == channels_last_shape(source->shape);
      if (as_is != turned_last) orders.emplace(tensor.layer, as_is);
    }
  };
  state(file_.inputs(), stated.inputs, true);
  state(file_.outputs(), stated.outputs, false);
  return orders;
}

// The layers that hold a source tensor channels last though the file's
// layers place them in the model's order (by index, false: channels last):
// a shuffle back to the model's order ([0, 3, 1, 2]) of a channels-last
// layer makes the source's own Transpose to channels first of that tensor
// (a convolution's output turned to a BatchNormalization), held channels
// last, where the source tensor the shuffle or its reader computes is that
// Transpose's result or reads it.
std::map<std::size_t, bool> FileCheck::turned_by_the_source(const std::vector<bool>& placed) const {
  std::map<std::size_t, bool> fixed;
  const std::vector<std::string>& turned = run_.turned_channels_first;
  if (turned.empty()) return fixed;
  const auto turned_here = [&](const std::string& tensor) {
    if (std::find(turned.begin(), turned.end(), tensor) != turned.end()) return true;
    const auto read = run_.reads.find(tensor);
    return read != run_.reads.end() &&
           std::find(turned.begin(), turned.end(), read->second) != turned.end();
  };
  const auto& layers = file_.layers();
  const auto four = [&](std::size_t i) { return layers[i].output.shape.size() == 4; };
  const auto back_to_model = [&](std::size_t i) {
    const mc::FileLayer& moved = layers[i];
    return moved.type == "shuffle" && placed[i] && !moved.inputs.empty() &&
           four(moved.inputs.front()) && !placed[moved.inputs.front()] &&
           file_.parameter_list(i, "axes") == std::vector<std::int64_t>{0, 3, 1, 2};
  };
  // The source tensor a layer computes towards: the one it is named after,
  // else (a layer a pass made, such as the multiplication of a batch
  // normalisation whose addition bears the source's name) that of the
  // first layer after it, through layers of one reader, that is named
  // after one.
  const auto computed_tensor = [&](std::size_t at) {
    std::string tensor = named_tensor(layers[at].name);
    for (std::size_t hops = 0; hops < kMostFolded && !source_tensor(tensor); ++hops) {
      std::optional<std::size_t> reader;
      for (std::size_t j = 0; j < layers.size(); ++j) {
        if (std::find(layers[j].inputs.begin(), layers[j].inputs.end(), at) == layers[j].inputs.end())
          continue;
        if (reader) return tensor;
        reader = j;
      }
      if (!reader || !four(*reader)) return tensor;
      at = *reader;
      tensor = named_tensor(layers[at].name);
    }
    return tensor;
  };
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (!four(i) || !placed[i]) continue;
    std::optional<std::size_t> shuffle;
    if (layers[i].type == "shuffle") {
      shuffle = i;
    } else {
      const auto read = std::find_if(layers[i].inputs.begin(), layers[i].inputs.end(), four);
      if (read != layers[i].inputs.end()) shuffle = *read;
    }
    if (shuffle && back_to_model(*shuffle) && turned_here(computed_tensor(i)))
      fixed.emplace(i, false);
  }
  return fixed;
}

// The source tensor a file output stands for: the source's output of its
// name, else the one its layer computes, else (a Keras model names its
// outputs its own way; unless `in_place` is false) the one in its place.
std::string FileCheck::output_source(std::size_t output, std::size_t sample,
                                     bool in_place) const {
  const std::string& name = file_.outputs()[output].name;
  if (std::find(run_.outputs.begin(), run_.outputs.end(), name) != run_.outputs.end() &&
      source_tensor(name, sample))
    return name;
  const std::string source = judged_tensor(name);
  if (in_place && !source_tensor(source, sample) && output < run_.outputs.size())
    return run_.outputs[output];
  return source;
}

std::optional<std::vector<float>> FileCheck::source_values(const std::string& tensor,
                                                           const mc::FileTensor& file_tensor,
                                                           std::size_t sample) const {
  const SourceTensor* found = source_tensor(tensor, sample);
  if (!found) return std::nullopt;
  return in_file_shape(*found, file_tensor, turned(*found, file_tensor));
}

// The source's other kernel sets' values of a tensor, those that hold it.
std::vector<std::vector<float>> FileCheck::reference_values(const std::string& tensor,
                                                            const mc::FileTensor& file_tensor,
                                                            std::size_t sample) const {
  std::vector<std::vector<float>> values;
  if (sample >= reference_.size()) return values;
  const auto [first, last] = reference_[sample].equal_range(tensor);
  for (auto found = first; found != last; ++found)
    if (std::optional<std::vector<float>> read =
            in_file_shape(*found->second, file_tensor, turned(*found->second, file_tensor)))
      values.push_back(std::move(*read));
  return values;
}

// The source model's float64 values of a tensor, kept in `held`.
const std::vector<float>* FileCheck::definition_values(const std::string& tensor,
                                                       const mc::FileTensor& file_tensor,
                                                       std::size_t sample,
                                                       std::optional<std::vector<float>>& held) const {
  if (sample >= definition_.size()) return nullptr;
  const auto found = definition_[sample].find(tensor);
  if (found == definition_[sample].end()) return nullptr;
  held = in_file_shape(*found->second, file_tensor, turned(*found->second, file_tensor));
  return held ? &*held : nullptr;
}

// The source input a file input stands for: the one of its name, else the
// one in its place.
std::string FileCheck::input_source(std::size_t input) const {
  const mc::FileTensor& tensor = file_.inputs()[input];
  if (source_tensor(tensor.name)) return tensor.name;
  return input < run_.inputs.size() ? run_.inputs[input] : tensor.name;
}

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
  std::string listed;
  for (const std::string& name : names) listed += (listed.empty() ? "'" : ", '") + name + "'";
  return listed;
}

// Where the source tensors a file's inputs or outputs stand for are in
// another order than the source lists them: the words that say so.
std::optional<std::string> order_problem(const char* what, const std::vector<std::string>& file,
                                         const std::vector<std::string>& source) {
  std::vector<std::string> placed;
  for (const std::string& name : file)
    if (std::find(source.begin(), source.end(), name) != source.end()) placed.push_back(name);
  std::vector<std::string> listed;
  for (const std::string& name : source)
    if (std::find(placed.begin(), placed.end(), name) != placed.end()) listed.push_back(name);
  if (placed == listed) return std::nullopt;
  return std::string("the file holds the source's ") + what + " in another order: " +
         quoted_list(placed) + " where the source's are " + quoted_list(listed) +
         " (the runtime reads them by position)";
}

}  // namespace

std::optional<std::string> FileCheck::order_departure() const {
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i < file_.inputs().size(); ++i) inputs.push_back(input_source(i));
  if (std::optional<std::string> problem = order_problem("inputs", inputs, run_.inputs))
    return problem;
  std::vector<std::string> outputs;
  for (std::size_t o = 0; o < file_.outputs().size(); ++o) outputs.push_back(output_source(o, 0, false));
  return order_problem("outputs", outputs, run_.outputs);
}

}  // namespace bryndal::host::verify_detail
