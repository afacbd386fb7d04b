// Reading a written file back and confirming each layer from its operands.
// The rules follow the layouts the writers use: activations NHWC, a conv2d
// filter [kh, kw, input channels, output channels] for one group and
// [kh, kw, output channels, input channels / groups] for more, a deconv2d
// filter [kh, kw, input channels, output channels], a dense weight
// [in, out], a linear weight [out, in]; geometry lists (strides, ksize,
// dilations, head, tail, axes) travel in a parameter's shape, and a single
// number in its data.

#include "mutation/written_graph.h"

#include <algorithm>
#include <optional>
#include <sstream>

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

// A five-dimensional ONNX value with a leading 1 is stored without it, so a
// layer may hold the four-dimensional form of its operand's shape.
bool same_stored(const Extents& a, const Extents& b) {
  if (a == b) return true;
  const Extents& longer = a.size() > b.size() ? a : b;
  const Extents& shorter = a.size() > b.size() ? b : a;
  return longer.size() == 5 && shorter.size() == 4 && longer.front() == 1 &&
         std::equal(shorter.begin(), shorter.end(), longer.begin() + 1);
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
      // Per-channel scales run along the channel axis; a TensorFlow Lite bias
      // may name an axis its own shape lacks (quantized_dimension 3 on a 1-D
      // bias), so any extent of the count will do there.
      const auto scales = static_cast<std::int64_t>(layer_.scale()->size());
      const std::int64_t axis = layer_.axis().value_or(-1);
      const bool on_axis = axis >= 0 && axis < static_cast<std::int64_t>(shape_.size()) &&
                           shape_[static_cast<std::size_t>(axis)] == scales;
      if (!on_axis && std::find(shape_.begin(), shape_.end(), scales) == shape_.end())
        return fail(std::to_string(scales) + " scales along no extent of its shape");
    }
    for (std::size_t i = 0; i < input_count(); ++i)
      if (!input(i).shape())
        return fail("input " + std::to_string(i) + " has no shape");
    return true;
  }

  bool need_inputs(std::size_t count) {
    if (input_count() >= count) return true;
    return fail("has " + std::to_string(input_count()) + " inputs, not at least " +
                std::to_string(count));
  }

  bool same_as_input() {
    if (!need_inputs(1)) return false;
    if (!same_stored(input_shape(0), shape_)) return fail("its input is " + text_of(input_shape(0)));
    return true;
  }

  // Right-aligned broadcasting of every input.
  bool broadcast() {
    if (!need_inputs(1)) return false;
    Extents result;
    for (std::size_t i = 0; i < input_count(); ++i) {
      const Extents shape = input_shape(i);
      if (shape.size() > result.size()) result.insert(result.begin(), shape.size() - result.size(), 1);
      for (std::size_t d = 0; d < shape.size(); ++d) {
        std::int64_t& into = result[result.size() - shape.size() + d];
        if (shape[d] == into || shape[d] == 1) continue;
        if (into != 1) return fail("inputs " + text_of(input_shape(0)) + " and " + text_of(shape) +
                                   " do not broadcast");
        into = shape[d];
      }
    }
    if (!same_stored(result, shape_)) {
      std::string inputs;
      for (std::size_t i = 0; i < input_count(); ++i)
        inputs += (i ? " and " : "") + text_of(input_shape(i));
      return fail("its inputs " + inputs + " make " + text_of(result));
    }
    return true;
  }

  bool same_count() {
    if (!need_inputs(1)) return false;
    if (element_count(input_shape(0)) != element_count(shape_))
      return fail("its input " + text_of(input_shape(0)) + " holds another element count");
    return true;
  }

  bool concat() {
    if (!need_inputs(1)) return false;
    const vynx::Tensor* axis_param = param("axis");
    const auto axis = axis_param ? first_integer(*axis_param) : std::nullopt;
    if (!axis || *axis < 0 || *axis >= static_cast<std::int64_t>(shape_.size()))
      return fail("no join axis within its rank");
    const auto a = static_cast<std::size_t>(*axis);
    std::int64_t joined = 0;
    for (std::size_t i = 0; i < input_count(); ++i) {
      const Extents shape = input_shape(i);
      if (shape.size() != shape_.size())
        return fail("input " + text_of(shape) + " has another rank");
      for (std::size_t d = 0; d < shape.size(); ++d)
        if (d != a && shape[d] != shape_[d])
          return fail("input " + text_of(shape) + " differs off the axis " + std::to_string(a));
      joined += shape[a];
    }
    if (joined != shape_[a])
      return fail("its inputs join to " + std::to_string(joined) + " along axis " + std::to_string(a));
    return true;
  }

  bool shuffle() {
    if (!need_inputs(1)) return false;
    const auto axes = list("axes");
    const Extents in = input_shape(0);
    if (!axes || axes->size() != in.size()) return fail("no permutation of its input " + text_of(in));
    Extents result;
    for (const std::int64_t axis : *axes) {
      if (axis < 0 || axis >= static_cast<std::int64_t>(in.size()))
        return fail("permutation " + text_of(*axes) + " of " + text_of(in));
      result.push_back(in[static_cast<std::size_t>(axis)]);
    }
    if (result != shape_) return fail("permutation " + text_of(*axes) + " of " + text_of(in) +
                                      " makes " + text_of(result));
    return true;
  }

  bool pad() {
    if (!need_inputs(1)) return false;
    const Extents in = input_shape(0);
    const auto head = list("head");
    const auto tail = list("tail");
    if (!head || !tail || head->size() != in.size() || tail->size() != in.size() ||
        in.size() != shape_.size())
      return fail("padding lists do not fit its input " + text_of(in));
    for (std::size_t d = 0; d < in.size(); ++d)
      if (in[d] + (*head)[d] + (*tail)[d] != shape_[d])
        return fail("input " + text_of(in) + " padded by " + text_of(*head) + " and " +
                    text_of(*tail));
    return true;
  }

  bool slice() {
    if (!need_inputs(1)) return false;
    const Extents in = input_shape(0);
    const auto axes = list("axes");
    const auto head = list("head");
    const auto tail = list("tail");
    const auto strides = list("strides");
    if (!axes || !head || !tail || !strides || head->size() != axes->size() ||
        tail->size() != axes->size() || strides->size() != axes->size())
      return true;  // a form the file does not spell out
    if (in.size() < shape_.size()) return fail("input " + text_of(in) + " has a lower rank");
    Extents result = in;
    for (std::size_t i = 0; i < axes->size(); ++i) {
      const std::int64_t axis = (*axes)[i];
      if (axis < 0 || axis >= static_cast<std::int64_t>(in.size()))
        return fail("slice axis " + std::to_string(axis) + " of " + text_of(in));
      const std::int64_t begin = (*head)[i];
      const std::int64_t end = (*tail)[i];
      const std::int64_t step = (*strides)[i];
      const std::int64_t extent = in[static_cast<std::size_t>(axis)];
      if (step == 0) return fail("a slice step of 0");
      if (begin < 0 || begin > extent || end < -1 || end > extent)
        return fail("slice " + text_of(*head) + " to " + text_of(*tail) + " of " + text_of(in));
      const std::int64_t span = step > 0 ? end - begin : begin - end;
      const std::int64_t magnitude = step > 0 ? step : -step;
      result[static_cast<std::size_t>(axis)] = span <= 0 ? 0 : (span + magnitude - 1) / magnitude;
    }
    // A slice may drop the axes it cuts to one element (a shrink).
    for (std::size_t i = axes->size(); i-- > 0 && result.size() > shape_.size();) {
      const auto axis = static_cast<std::size_t>((*axes)[i]);
      if (result[axis] == 1) result.erase(result.begin() + static_cast<std::ptrdiff_t>(axis));
    }
    if (result != shape_)
      return fail("slice " + text_of(*head) + " to " + text_of(*tail) + " by " + text_of(*strides) +
                  " of " + text_of(in) + " makes " + text_of(result));
    return true;
  }

  // Output extent of a window along one dimension.
  static std::int64_t window_extent(std::int64_t in, std::int64_t padded, std::int64_t window,
                                    std::int64_t stride) {
    const std::int64_t span = in + padded - window;
    return span < 0 || stride <= 0 ? -1 : span / stride + 1;
  }

  // The spatial extents of a pooling or convolution layer: each of H and W
  // from the input, the padding, the window and the stride.
  bool spatial(const Extents& in, const Extents& window, const char* what) {
    if (in.size() != 4 || shape_.size() != 4) return fail("input " + text_of(in) + " is not NHWC");
    const auto strides = list("strides");
    const auto dilations = list("dilations");
    const auto head = list("head");
    const auto tail = list("tail");
    if (!strides || strides->size() != 4) return fail("no stride for each dimension");
    if (in[0] != shape_[0]) return fail("batch of its input " + text_of(in));
    for (std::size_t d = 1; d <= 2; ++d) {
      const std::int64_t dilation = dilations && dilations->size() == 4 ? (*dilations)[d] : 1;
      const std::int64_t padded =
          (head && head->size() == 4 ? (*head)[d] : 0) + (tail && tail->size() == 4 ? (*tail)[d] : 0);
      const std::int64_t reach = dilation * (window[d - 1] - 1) + 1;
      if (window_extent(in[d], padded, reach, (*strides)[d]) != shape_[d])
        return fail(std::string(what) + " " + text_of(window) + " by " + text_of(*strides) +
                    " over input " + text_of(in));
    }
    return true;
  }

  bool pool() {
    if (!need_inputs(1)) return false;
    const Extents in = input_shape(0);
    const auto ksize = list("ksize");
    if (!ksize || ksize->size() != 4) return fail("no window for each dimension");
    if (in.size() == 4 && shape_.size() == 4 && in[3] != shape_[3])
      return fail("channels of its input " + text_of(in));
    return spatial(in, {(*ksize)[1], (*ksize)[2]}, "window");
  }

  std::optional<std::int64_t> bias_length() const {
    if (input_count() < 3) return std::nullopt;
    return element_count(input_shape(2));
  }

  bool conv() {
    if (!need_inputs(2)) return false;
    const Extents in = input_shape(0);
    const Extents filter = input_shape(1);
    if (filter.size() != 4 || in.size() != 4 || shape_.size() != 4)
      return fail("input " + text_of(in) + " and filter " + text_of(filter) + " are not 4-D");
    const vynx::Tensor* groups_param = param("groups");
    const std::int64_t groups = groups_param ? first_integer(*groups_param).value_or(1) : 1;
    if (groups <= 0) return fail("groups " + std::to_string(groups));
    // [kh, kw, in, out] for one group; a grouped filter has its output
    // channels on axis 2: [kh, kw, out, in / groups].
    const bool fits = groups == 1 ? filter[2] == in[3] && filter[3] == shape_[3]
                                  : filter[2] == shape_[3] && filter[3] * groups == in[3] &&
                                        shape_[3] % groups == 0;
    if (!fits)
      return fail("input " + text_of(in) + ", filter " + text_of(filter) + " and " +
                  std::to_string(groups) + " groups");
    if (const auto bias = bias_length(); bias && *bias != shape_[3])
      return fail("a bias of " + std::to_string(*bias) + " for " + std::to_string(shape_[3]) +
                  " channels");
    return spatial(in, {filter[0], filter[1]}, "filter");
  }

  bool deconv() {
    if (!need_inputs(2)) return false;
    const Extents in = input_shape(0);
    const Extents filter = input_shape(1);
    if (filter.size() != 4 || in.size() != 4 || shape_.size() != 4)
      return fail("input " + text_of(in) + " and filter " + text_of(filter) + " are not 4-D");
    if (filter[2] != in[3] || filter[3] != shape_[3] || in[0] != shape_[0])
      return fail("input " + text_of(in) + " and filter " + text_of(filter));
    if (const auto bias = bias_length(); bias && *bias != shape_[3])
      return fail("a bias of " + std::to_string(*bias) + " for " + std::to_string(shape_[3]) +
                  " channels");
    return true;
  }

  // dense: x [..., in] by w [in, out]; linear: w [out, in]. The input may be
  // flattened into the product, so its element count is what must match.
  bool fully_connected(bool weights_out_first) {
    if (!need_inputs(2)) return false;
    const Extents in = input_shape(0);
    const Extents weights = input_shape(1);
    if (weights.size() != 2 || shape_.empty())
      return fail("weights " + text_of(weights) + " are not a matrix");
    const std::int64_t inner = weights[weights_out_first ? 1 : 0];
    const std::int64_t outer = weights[weights_out_first ? 0 : 1];
    if (inner <= 0 || outer <= 0 || shape_.back() != outer || element_count(in) % inner != 0 ||
        element_count(in) / inner != element_count(shape_) / outer)
      return fail("input " + text_of(in) + " by weights " + text_of(weights));
    if (const auto bias = bias_length(); bias && *bias != outer)
      return fail("a bias of " + std::to_string(*bias) + " for " + std::to_string(outer) +
                  " outputs");
    return true;
  }

  bool matmul() {
    if (!need_inputs(2)) return false;
    Extents a = input_shape(0);
    Extents b = input_shape(1);
    if (a.size() < 2 || b.size() < 2 || shape_.size() < 2) return true;
    if (param("transpose_a")) std::swap(a[a.size() - 1], a[a.size() - 2]);
    if (param("transpose_b")) std::swap(b[b.size() - 1], b[b.size() - 2]);
    if (a.back() != b[b.size() - 2] || shape_[shape_.size() - 2] != a[a.size() - 2] ||
        shape_.back() != b.back())
      return fail("product of " + text_of(input_shape(0)) + " and " + text_of(input_shape(1)));
    return true;
  }

  bool reduction() {
    if (!need_inputs(1)) return false;
    const Extents in = input_shape(0);
    const auto axes = list("axes");
    if (!axes) return fail("no axes");
    Extents kept;
    for (std::size_t d = 0; d < in.size(); ++d) {
      const bool reduced = std::any_of(axes->begin(), axes->end(), [&](std::int64_t axis) {
        return axis == static_cast<std::int64_t>(d) ||
               axis + static_cast<std::int64_t>(in.size()) == static_cast<std::int64_t>(d);
      });
      if (!reduced) kept.push_back(in[d]);
    }
    if (kept.empty()) kept.push_back(1);
    if (kept != shape_ && element_count(kept) != element_count(shape_))
      return fail("reducing " + text_of(in) + " over " + text_of(*axes));
    return true;
  }

  bool resize() {
    if (!need_inputs(1)) return false;
    const Extents in = input_shape(0);
    if (in.size() != shape_.size() || in.empty() || in.front() != shape_.front() ||
        in.back() != shape_.back())
      return fail("resizes its input " + text_of(in) + " beyond its height and width");
    return true;
  }

  bool batchnorm() {
    if (!same_as_input()) return false;
    const std::int64_t channels = shape_.back();
    for (std::size_t i = 1; i < input_count() && i < 5; ++i) {
      const std::int64_t count = element_count(input_shape(i));
      if (count != 1 && count != channels && !(shape_.size() > 1 && count == shape_[1]))
        return fail("statistic " + std::to_string(i) + " " + text_of(input_shape(i)) +
                    " for its channels");
    }
    return true;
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

  void rules() {
    switch (layer_.type()) {
      case vynx::Op::abs:
      case vynx::Op::exp:
      case vynx::Op::leaky_relu:
      case vynx::Op::log:
      case vynx::Op::relu:
      case vynx::Op::relu6:
      case vynx::Op::rsqrt:
      case vynx::Op::sigmoid:
      case vynx::Op::sqrt:
      case vynx::Op::swish:
      case vynx::Op::tanh:
      case vynx::Op::neg:
      case vynx::Op::sin:
      case vynx::Op::cos:
      case vynx::Op::elu:
      case vynx::Op::quant:
      case vynx::Op::dequant:
      case vynx::Op::softmax:
      case vynx::Op::prelu: same_as_input(); return;
      case vynx::Op::add:
      case vynx::Op::subtract:
      case vynx::Op::multiply:
      case vynx::Op::divide:
      case vynx::Op::pow:
      case vynx::Op::add_n: broadcast(); return;
      case vynx::Op::copy:
      case vynx::Op::reshape: same_count(); return;
      case vynx::Op::concat: concat(); return;
      case vynx::Op::shuffle: shuffle(); return;
      case vynx::Op::pad: pad(); return;
      case vynx::Op::slice: slice(); return;
      case vynx::Op::pool2d: pool(); return;
      case vynx::Op::conv2d: conv(); return;
      case vynx::Op::deconv2d: deconv(); return;
      case vynx::Op::dense: fully_connected(false); return;
      case vynx::Op::linear: fully_connected(true); return;
      case vynx::Op::matmul: matmul(); return;
      case vynx::Op::reduce_max:
      case vynx::Op::reduce_mean:
      case vynx::Op::reduce_min:
      case vynx::Op::reduce_product:
      case vynx::Op::reduce_sum: reduction(); return;
      case vynx::Op::resize: resize(); return;
      case vynx::Op::batchnorm: batchnorm(); return;
      case vynx::Op::constant: constant(); return;
      default: return;  // input, variable, gru and the SVM layers: no plain rule
    }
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
