// Reading a written file back and confirming each layer from its operands.
// What the file owes whatever its layers compute (inputs written first,
// positive extents, data filling its shapes) is checked here; each layer's
// shape against its operands' is checked by the layer rules the exporter
// applies to its finished graph (bryndal/graph_shape_check.h), fed from
// what the file holds.

#include "mutation/written_graph.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include "bryndal/graph_shape_check.h"
#include "bryndal/layer_types.h"
#include "schema/vynx_generated.h"

namespace bryndal::mutation {
namespace {

using Extents = std::vector<std::int64_t>;

std::string text_of(const Extents& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i)
    text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

Extents extents_of(const flatbuffers::Vector<std::int32_t>* shape) {
  Extents extents;
  if (shape) extents.assign(shape->begin(), shape->end());
  return extents;
}

// Products of positive extents cannot overflow for any file a converter
// could write, but a broken one may hold anything: saturate.
std::int64_t element_count(const Extents& shape) {
  std::int64_t count = 1;
  for (const std::int64_t extent : shape) {
    if (extent < 0) return -1;
    if (extent != 0 && count > (std::int64_t{1} << 62) / extent) return std::int64_t{1} << 62;
    count *= extent;
  }
  return count;
}

// The number of data elements a parameter holds, whichever vector it is.
std::optional<std::int64_t> data_length(const vynx::Tensor& tensor) {
  if (tensor.data_f32()) return tensor.data_f32()->size();
  if (tensor.data_i32()) return tensor.data_i32()->size();
  if (tensor.data_i16()) return tensor.data_i16()->size();
  if (tensor.data_i8()) return tensor.data_i8()->size();
  if (tensor.data_str()) return tensor.data_str()->size();
  return std::nullopt;
}

std::optional<std::int64_t> first_integer(const vynx::Tensor& tensor) {
  if (tensor.data_i16() && tensor.data_i16()->size() > 0) return tensor.data_i16()->Get(0);
  if (tensor.data_i32() && tensor.data_i32()->size() > 0) return tensor.data_i32()->Get(0);
  if (tensor.data_i8() && tensor.data_i8()->size() > 0) return tensor.data_i8()->Get(0);
  return std::nullopt;
}

class LayerCheck {
 public:
  LayerCheck(const vynx::Model& model, std::uint32_t index)
      : model_(model), layer_(*model.layers()->Get(index)), index_(index),
        shape_(extents_of(layer_.shape())) {}

  std::string problem() {
    if (!structure()) return problem_;
    rules();
    return problem_;
  }

 private:
  bool fail(const std::string& what) {
    if (problem_.empty()) {
      const char* type = vynx::EnumNameOp(layer_.type());
      problem_ = "layer " + std::to_string(index_) + " '" +
                 (layer_.name() ? layer_.name()->str() : std::string()) + "' (" +
                 (type && *type ? type : "?") + ", " + text_of(shape_) + "): " + what;
    }
    return false;
  }

  std::size_t input_count() const { return layer_.inputs() ? layer_.inputs()->size() : 0; }
  const vynx::Layer& input(std::size_t i) const {
    return *model_.layers()->Get(layer_.inputs()->Get(static_cast<flatbuffers::uoffset_t>(i)));
  }
  Extents input_shape(std::size_t i) const { return extents_of(input(i).shape()); }

  const vynx::Tensor* param(const char* name) const {
    if (!layer_.params()) return nullptr;
    for (const vynx::Tensor* tensor : *layer_.params())
      if (tensor && tensor->name() && tensor->name()->str() == name) return tensor;
    return nullptr;
  }
  std::optional<Extents> list(const char* name) const {
    const vynx::Tensor* tensor = param(name);
    if (!tensor) return std::nullopt;
    return extents_of(tensor->shape());
  }

  // What every layer owes the file whatever its type.
  bool structure() {
    for (std::size_t i = 0; i < input_count(); ++i)
      if (layer_.inputs()->Get(static_cast<flatbuffers::uoffset_t>(i)) >= index_)
        return fail("input " + std::to_string(i) + " is layer " +
                    std::to_string(layer_.inputs()->Get(static_cast<flatbuffers::uoffset_t>(i))) +
                    ", which is not written before it");
    for (const std::int64_t extent : shape_)
      if (extent <= 0) return fail("an extent is not positive");
    if (layer_.params()) {
      for (const vynx::Tensor* tensor : *layer_.params()) {
        if (!tensor) continue;
        const auto length = data_length(*tensor);
        const Extents shape = extents_of(tensor->shape());
        const std::string name = tensor->name() ? tensor->name()->str() : std::string();
        if (length && *length != element_count(shape))
          return fail("parameter '" + name + "' holds " + std::to_string(*length) +
                      " elements for its shape " + text_of(shape));
        if (tensor->data_raw() && !shape.empty()) {
          const std::int64_t count = element_count(shape);
          const auto bytes = static_cast<std::int64_t>(tensor->data_raw()->size());
          if (count <= 0 || bytes % count != 0 || bytes / count > 8)
            return fail("parameter '" + name + "' holds " + std::to_string(bytes) +
                        " bytes for its shape " + text_of(shape));
        }
      }
    }
    if (layer_.scale() && layer_.zero() && layer_.scale()->size() != layer_.zero()->size())
      return fail(std::to_string(layer_.scale()->size()) + " scales and " +
                  std::to_string(layer_.zero()->size()) + " zero points");
    if (layer_.scale() && layer_.scale()->size() > 1) {
      // Per-channel scales run along the written axis, which the runtime
      // reads them along; without one, along some extent of their count.
      const auto scales = static_cast<std::int64_t>(layer_.scale()->size());
      const auto rank = static_cast<std::int64_t>(shape_.size());
      if (layer_.axis()) {
        const std::int64_t axis = *layer_.axis() < 0 ? *layer_.axis() + rank : *layer_.axis();
        if (axis < 0 || axis >= rank || shape_[static_cast<std::size_t>(axis)] != scales)
          return fail(std::to_string(scales) + " scales along axis " +
                      std::to_string(*layer_.axis()) + ", which its shape does not have");
      } else if (std::find(shape_.begin(), shape_.end(), scales) == shape_.end()) {
        return fail(std::to_string(scales) + " scales along no extent of its shape");
      }
    }
    for (std::size_t i = 0; i < input_count(); ++i)
      if (!input(i).shape())
        return fail("input " + std::to_string(i) + " has no shape");
    return true;
  }

  // The operation the layer type is written for: the first of the list
  // that pairs operations with their layer types (both poolings are pool2d,
  // and share their rule).
  static std::string_view operation_of(vynx::Op type) {
    for (const LayerTypeEntry& entry : kLayerTypes)
      if (entry.layer_type == type) return entry.op;
    return {};
  }

  // The parameters a layer of the type always holds: without them the file
  // does not say what the layer computes.
  bool required_params() {
    std::vector<const char*> names;
    switch (layer_.type()) {
      case vynx::Op::pool2d: names = {"ksize", "strides"}; break;
      case vynx::Op::conv2d:
      case vynx::Op::deconv2d: names = {"strides"}; break;
      case vynx::Op::concat: names = {"axis"}; break;
      case vynx::Op::shuffle:
      case vynx::Op::reduce_max:
      case vynx::Op::reduce_mean:
      case vynx::Op::reduce_min:
      case vynx::Op::reduce_product:
      case vynx::Op::reduce_sum: names = {"axes"}; break;
      case vynx::Op::pad: names = {"head", "tail"}; break;
      default: break;
    }
    for (const char* name : names)
      if (!param(name)) return fail(std::string("no parameter '") + name + "'");
    return true;
  }

  // The layer as the shared layer rules take it: geometry lists travel in a
  // parameter's shape, a single number in its data; a slice's bounds are
  // its head and tail, its steps its strides.
  LayerShapes shapes(std::string_view op) const {
    LayerShapes layer;
    layer.op = op;
    layer.output = shape_;
    for (std::size_t i = 0; i < input_count(); ++i) layer.operands.push_back(input_shape(i));
    const bool slice = layer_.type() == vynx::Op::slice;
    if (slice) {
      layer.begin = list("head");
      layer.end = list("tail");
      layer.steps = list("strides").value_or(Extents{});
    } else {
      layer.head = list("head");
      layer.tail = list("tail");
      layer.stride = list("strides").value_or(Extents{});
    }
    layer.dilation = list("dilations").value_or(Extents{});
    layer.window = list("ksize").value_or(Extents{});
    layer.axes = list("axes");
    if (const vynx::Tensor* axis = param("axis")) layer.axis = first_integer(*axis);
    if (const vynx::Tensor* groups = param("groups"))
      layer.groups = first_integer(*groups).value_or(1);
    layer.transpose_a = param("transpose_a") != nullptr;
    layer.transpose_b = param("transpose_b") != nullptr;
    return layer;
  }

  bool constant() {
    const vynx::Tensor* data = param("data");
    if (!data) return true;
    const auto length = data_length(*data);
    const std::int64_t count = element_count(extents_of(data->shape()));
    if (count != element_count(shape_))
      return fail("its data has the shape " + text_of(extents_of(data->shape())));
    if (length && *length != count) return fail("its data holds " + std::to_string(*length) + " elements");
    return true;
  }

  // Input, variable, gru and the SVM layers have no rule of their shapes.
  void rules() {
    if (layer_.type() == vynx::Op::constant) {
      constant();
      return;
    }
    const std::string_view op = operation_of(layer_.type());
    if (!has_layer_rule(op) || !required_params()) return;
    if (input_count() == 0) {
      fail("has no inputs");
      return;
    }
    if (const ShapeProblem problem = layer_shape_problem(shapes(op))) fail(*problem);
  }

  const vynx::Model& model_;
  const vynx::Layer& layer_;
  std::uint32_t index_;
  Extents shape_;
  std::string problem_;
};

}  // namespace

std::string written_graph_problem(const std::vector<std::uint8_t>& file) {
  flatbuffers::Verifier verifier(file.data(), file.size());
  if (file.size() < 8 || !vynx::ModelBufferHasIdentifier(file.data()) ||
      !vynx::VerifyModelBuffer(verifier))
    return "the model file does not verify";
  const vynx::Model& model = *vynx::GetModel(file.data());
  if (!model.layers() || model.layers()->size() == 0) return "the model file has no layers";
  if (!model.outputs() || model.outputs()->size() == 0) return "the model file has no outputs";
  const std::uint32_t count = model.layers()->size();
  for (const auto index : *model.outputs())
    if (index >= count) return "output " + std::to_string(index) + " names no layer";
  if (model.inputs())
    for (const auto index : *model.inputs())
      if (index >= count) return "input " + std::to_string(index) + " names no layer";
  for (std::uint32_t index = 0; index < count; ++index) {
    if (!model.layers()->Get(index)) return "layer " + std::to_string(index) + " is missing";
    std::string problem = LayerCheck(model, index).problem();
    if (!problem.empty()) return problem;
  }
  return {};
}

}  // namespace bryndal::mutation
