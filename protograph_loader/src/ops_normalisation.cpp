// Normalisations with no layer of their own, each written as its operator
// definition computes it: LayerNormalization, InstanceNormalization and
// MeanVarianceNormalization from means (kept dimensions) and element-wise
// layers, LRN with its sum over neighbouring channels as a 1x1 convolution.
// Every step carries the input's layout tag, so the layout pass turns the
// whole chain with its NCHW region.

#include <optional>
#include <string>

#include "bryndal/lowerings.h"
#include "bryndal/operation_names.h"
#include "shape_ops.h"

namespace bryndal {
namespace ops_normalisation_detail {

using namespace protograph;

constexpr std::size_t kNormalisedData = 0;
constexpr std::size_t kNormScale = 1;
constexpr std::size_t kNormBias = 2;
constexpr std::size_t kLayerNormMean = 1;
constexpr std::size_t kLayerNormInvStdDev = 2;

// The input of a normalisation: float32 values of at most four dimensions,
// whose axes the layers count as the model does.
const NodeAttributes& normalised_input(const ProtographLoader& loader,
                                       const onnx::NodeProto& node) {
  const NodeAttributes& x = loader.operand(node, kNormalisedData);
  const auto refuse = [&](const std::string& why) {
    throw Error(ErrorKind::unsupported,
                loader.node_label(node) + ": its input '" +
                    loader.input_name(node, kNormalisedData) + "' " + why,
                loader.output_name(node));
  };
  if (x.datatype() != DType::float32)
    refuse("holds " + std::string(dtype_name(x.datatype())) +
           " values; the layers it becomes compute on float32 ones");
  if (full_shape(x).size() > 4)
    refuse("has the shape " + shape_to_string(full_shape(x)) +
           ", more dimensions than a layer holds");
  return x;
}

// The shape with the `axes` (sorted) reduced to 1.
Ints kept_shape(Ints shape, const Ints& axes) {
  for (const std::int64_t axis : axes) shape.at(static_cast<std::size_t>(axis)) = 1;
  return shape;
}

// The steps of one normalisation of `x` over `axes`, on the input's shape.
class NormalisationSteps {
 public:
  NormalisationSteps(ProtographLoader& loader, const onnx::NodeProto& node,
                     const NodeAttributes& x, Ints axes)
      : loader_(loader),
        x_(loader.input_name(node, kNormalisedData)),
        shape_(full_shape(x)),
        axes_(std::move(axes)),
        steps_(loader.nxgraph, loader.output_name(node), x.at("format"), loader.model_names()) {}

  LoweringSteps& steps() { return steps_; }
  const std::string& x() const { return x_; }
  const Ints& shape() const { return shape_; }
  Ints reduced_shape() const { return kept_shape(shape_, axes_); }

  // The mean of `input` over the axes, the reduced ones kept as 1.
  std::string mean(std::string_view suffix, const std::string& input) {
    return steps_.node(suffix,
                       {{"op", text(ops::kMeanReduce)},
                        {"input", NodeRef{input}},
                        {"axes", axes_},
                        {"keep_dims", true},
                        {"datatype", DType::float32},
                        {"output_shape", reduced_shape()}},
                       {input});
  }
  std::string step(std::string_view suffix, std::string_view op, const std::string& a,
                   const std::string& b = "") {
    return steps_.step(suffix, op, a, b, shape_);
  }
  std::string reduced_step(std::string_view suffix, std::string_view op, const std::string& a,
                           const std::string& b = "") {
    return steps_.step(suffix, op, a, b, reduced_shape());
  }

  // The name of the parameter input at `position`, which must broadcast
  // against the input without widening it.
  std::string parameter(const onnx::NodeProto& node, std::size_t position) {
    const std::string& name = loader_.input_name(node, position);
    const Ints& given = full_shape(loader_.operand(node, position));
    std::optional<std::string> problem;
    try {
      if (loader_.calc_binary_shape(shape_, given) != shape_) problem = "widens it";
    } catch (const Error& error) {
      problem = error.message();
    }
    if (problem)
      raise_value_error(loader_.node_label(node) + ": input " + std::to_string(position) + " '" +
                            name + "' of the shape " + shape_to_string(given) +
                            " does not scale the input of the shape " + shape_to_string(shape_) +
                            " element by element: " + *problem,
                        loader_.output_name(node));
    return name;
  }

  // A second output of the node that holds the value of `source`: a reshape
  // to its own shape, which costs no buffer.
  void name_output(const onnx::NodeProto& node, std::size_t position, const std::string& source) {
    if (node.output_size() <= static_cast<int>(position) ||
        node.output(static_cast<int>(position)).empty())
      return;
    const std::string& name = node.output(static_cast<int>(position));
    const NodeAttributes& record = loader_.nxgraph.node(source);
    add_node_reading(loader_.nxgraph, name,
                     {{"op", text(ops::kReshape)},
                      {"input", NodeRef{source}},
                      {"datatype", record.datatype()},
                      {"format", record.at("format")},
                      {"output_shape", record.output_shape()}},
                     {source});
  }

 private:
  ProtographLoader& loader_;
  std::string x_;
  Ints shape_;
  Ints axes_;
  LoweringSteps steps_;
};

// (x - mean) / sqrt(variance + epsilon) over the steps' axes; the last step
// is named by `last` and returns its name, with the mean and the
// reciprocal deviation.
struct Standardised {
  std::string mean;
  std::string inverse_deviation;
  std::string value;
};
Standardised standardise(NormalisationSteps& s, double epsilon, std::string_view last) {
  Standardised out;
  out.mean = s.mean("_bd_mean", s.x());
  const std::string centred = s.step("_bd_centred", ops::kSub, s.x(), out.mean);
  const std::string square = s.step("_bd_square", ops::kMul, centred, centred);
  const std::string variance = s.mean("_bd_variance", square);
  const std::string guarded = s.reduced_step("_bd_variance_eps", ops::kAdd, variance,
                                             s.steps().constant("_bd_eps", epsilon));
  out.inverse_deviation = s.reduced_step("_bd_inv_std", ops::kRsqrt, guarded);
  out.value = s.step(last, ops::kMul, centred, out.inverse_deviation);
  return out;
}

// A per-channel parameter of [C] (or [1, C]) laid along axis 1 of a value of
// `rank` dimensions: a constant takes the shape [C, 1, ..., 1] itself, a
// computed value through a reshape.
std::string per_channel(ProtographLoader& loader, NormalisationSteps& s,
                        const onnx::NodeProto& node, std::size_t position, std::string_view suffix,
                        std::int64_t channels) {
  const std::string& name = loader.input_name(node, position);
  const NodeAttributes& given = loader.operand(node, position);
  std::int64_t count = 1;
  for (const std::int64_t extent : given.output_shape()) count *= extent;
  if (count != channels)
    raise_value_error(loader.node_label(node) + ": input " + std::to_string(position) + " '" +
                          name + "' has the shape " + shape_to_string(given.output_shape()) +
                          ", not one value for each of the " + std::to_string(channels) +
                          " channels",
                      loader.output_name(node));
  Ints shape(s.shape().size() - 1, 1);
  shape.front() = channels;
  if (const std::optional<Tensor> value = full_value(given))
    return s.steps().constant(suffix, value->reshape(shape));
  return s.steps().node(suffix,
                        {{"op", text(ops::kReshape)},
                         {"input", NodeRef{name}},
                         {"datatype", given.datatype()},
                         {"format", text("none")},
                         {"output_shape", shape}},
                        {name});
}

}  // namespace ops_normalisation_detail

void ProtographLoader::import_LayerNormalization(const onnx::NodeProto& node) {
  using namespace ops_normalisation_detail;
  const NodeAttributes& x = normalised_input(*this, node);
  const auto rank = static_cast<std::int64_t>(full_shape(x).size());
  const std::int64_t axis = normalise_axis(int_attribute(node, "axis", -1), rank, node_label(node));
  // The axes from `axis` on.
  Ints axes;
  for (std::int64_t d = axis; d < rank; ++d) axes.push_back(d);
  NormalisationSteps s(*this, node, x, axes);
  const std::string scale = s.parameter(node, kNormScale);
  const bool biased = has_input(node, kNormBias);
  const std::string bias = biased ? s.parameter(node, kNormBias) : "";
  const Standardised standardised =
      standardise(s, float_attribute(node, "epsilon", 1e-5f), "_bd_normalised");
  const std::string scaled =
      s.step(biased ? "_bd_scaled" : "", ops::kMul, standardised.value, scale);
  if (biased) s.step("", ops::kAdd, scaled, bias);
  s.name_output(node, kLayerNormMean, standardised.mean);
  s.name_output(node, kLayerNormInvStdDev, standardised.inverse_deviation);
}

void ProtographLoader::import_InstanceNormalization(const onnx::NodeProto& node) {
  using namespace ops_normalisation_detail;
  const NodeAttributes& x = normalised_input(*this, node);
  const Ints shape = full_shape(x);
  if (shape.size() < 3)
    raise_value_error(node_label(node) + ": an input of the shape " + shape_to_string(shape) +
                          " has no axis after its channels to normalise over",
                      output_name(node));
  Ints axes;
  for (std::size_t d = 2; d < shape.size(); ++d) axes.push_back(static_cast<std::int64_t>(d));
  NormalisationSteps s(*this, node, x, axes);
  const std::string scale = per_channel(*this, s, node, kNormScale, "_bd_scale", shape[1]);
  const std::string bias = per_channel(*this, s, node, kNormBias, "_bd_bias", shape[1]);
  const Standardised standardised =
      standardise(s, float_attribute(node, "epsilon", 1e-5f), "_bd_normalised");
  const std::string scaled = s.step("_bd_scaled", ops::kMul, standardised.value, scale);
  s.step("", ops::kAdd, scaled, bias);
}

// (x - E[x]) / (sqrt(E[(x - E[x])^2]) + 1e-9): the operator's function body
// takes the variance as E[x^2] - E[x]^2, which for a mean large against
// the deviation is the difference of two nearly equal values and keeps
// none of its digits; the centred form is the same number, computed.
void ProtographLoader::import_MeanVarianceNormalization(const onnx::NodeProto& node) {
  using namespace ops_normalisation_detail;
  const NodeAttributes& x = normalised_input(*this, node);
  const auto rank = static_cast<std::int64_t>(full_shape(x).size());
  const Ints listed = ints_attribute(node, "axes").value_or(Ints{0, 2, 3});
  NormalisationSteps s(*this, node, x,
                       distinct_axes(listed, rank, node_label(node), output_name(node)));
  const std::string mean = s.mean("_bd_mean", s.x());
  const std::string centred = s.step("_bd_centred", ops::kSub, s.x(), mean);
  const std::string square = s.step("_bd_square", ops::kMul, centred, centred);
  const std::string variance = s.mean("_bd_variance", square);
  const std::string deviation = s.reduced_step("_bd_deviation", ops::kSqrt, variance);
  const std::string guarded = s.reduced_step("_bd_deviation_eps", ops::kAdd, deviation,
                                             s.steps().constant("_bd_eps", 1e-9));
  s.step("", ops::kDiv, centred, guarded);
}

// x / (bias + alpha / size * sum)^beta, the sum of the squares over the
// channels from c - floor((size - 1) / 2) to c + ceil((size - 1) / 2) that
// exist. A 1x1 convolution by a band of ones sums them: products with 1 and
// 0 are exact, and in NHWC the channels of a pixel lie side by side.
void ProtographLoader::import_LRN(const onnx::NodeProto& node) {
  using namespace ops_normalisation_detail;
  const NodeAttributes& x = normalised_input(*this, node);
  const Ints shape = full_shape(x);
  const std::string where = node_label(node);
  if (shape.size() != 4)
    throw Error(ErrorKind::unsupported,
                where + ": an input of the shape " + shape_to_string(shape) +
                    " is not supported (only inputs with two spatial dimensions)",
                output_name(node));
  const std::int64_t size = int_attribute(node, "size", 0);
  if (size < 1)
    raise_value_error(where + ": size " + std::to_string(size) + " is not positive",
                      output_name(node));
  const std::int64_t channels = shape[1];
  if (channels < 1)
    raise_value_error(where + ": the channel count of " + shape_to_string(shape) +
                          " must be known",
                      output_name(node));
  const double alpha = float_attribute(node, "alpha", 1e-4f);
  const double beta = float_attribute(node, "beta", 0.75f);
  const double bias = float_attribute(node, "bias", 1.0f);

  NormalisationSteps s(*this, node, x, {});
  const std::int64_t before = (size - 1) / 2;
  const std::int64_t after = size - 1 - before;
  // ONNX filters are [O, I, kH, kW]: output channel o sums inputs o - before
  // to o + after.
  std::vector<float> band(static_cast<std::size_t>(channels * channels), 0.0f);
  for (std::int64_t o = 0; o < channels; ++o)
    for (std::int64_t i = std::max<std::int64_t>(0, o - before);
         i <= std::min(channels - 1, o + after); ++i)
      band[static_cast<std::size_t>(o * channels + i)] = 1.0f;
  const std::string filter = s.steps().constant(
      "_bd_window", Tensor::from_vector(band, Shape{channels, channels, 1, 1}));
  const std::string square = s.step("_bd_square", ops::kMul, s.x(), s.x());
  const std::string sum = s.steps().node("_bd_window_sum",
                                         {{"op", text(ops::kConv)},
                                          {"input", NodeRef{square}},
                                          {"filter", NodeRef{filter}},
                                          {"dilation", Ints{1, 1}},
                                          {"stride", Ints{1, 1}},
                                          {"head", Ints{0, 0}},
                                          {"tail", Ints{0, 0}},
                                          {"groups", std::int64_t{1}},
                                          {"datatype", DType::float32},
                                          {"format", text("nchw")},
                                          {"output_shape", shape}},
                                         {square, filter});
  const std::string per_size =
      s.steps().constant("_bd_alpha_size", alpha / static_cast<double>(size));
  const std::string scaled = s.step("_bd_scaled", ops::kMul, sum, per_size);
  const std::string base =
      s.step("_bd_base", ops::kAdd, scaled, s.steps().constant("_bd_bias", bias));
  const std::string power =
      s.step("_bd_power", ops::kPow, base, s.steps().constant("_bd_beta", beta));
  s.step("", ops::kDiv, s.x(), power);
}

}  // namespace bryndal
