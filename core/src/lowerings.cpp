#include "bryndal/lowerings.h"

#include <algorithm>
#include <vector>

#include "bryndal/operation_names.h"
#include "bryndal/tensor.h"

namespace bryndal {
namespace {

// The nodes of one lowering. Every name is planned before the first node is
// added, so none of them can take another's; the steps are float32 and
// carry `format` when it is given (their constants then carry "none").
class LoweringSteps {
 public:
  LoweringSteps(ModelGraph& graph, std::string base, const std::optional<Value>& format,
                const NameReserved& reserved)
      : graph_(graph), base_(std::move(base)), format_(format), reserved_(reserved) {}

  std::string plan(const char* suffix) {
    planned_.push_back(free_node_name(graph_, base_ + suffix, [&](std::string_view candidate) {
      return (reserved_ && reserved_(candidate)) ||
             std::find(planned_.begin(), planned_.end(), candidate) != planned_.end();
    }));
    return planned_.back();
  }

  void constant(const std::string& name, double value) {
    NodeAttributes record{{"op", std::string(ops::kConstant)},
                          {"output_shape", Ints{1}},
                          {"datatype", DType::float32}};
    if (format_) record.set("format", std::string("none"));
    record.set("np_tensor", Tensor::full(DType::float32, {1}, value));
    add_node_reading(graph_, name, std::move(record), {});
  }

  // An element-wise step of `a` (and `b`, when given) of the shape `shape`.
  void step(const std::string& name, const char* op, const std::string& a, const std::string& b,
            const Ints& shape) {
    NodeAttributes record{{"op", std::string(op)}, {"x", NodeRef{a}}};
    if (!b.empty()) record.set("y", NodeRef{b});
    record.set("output_shape", shape);
    if (format_) record.set("format", *format_);
    record.set("datatype", DType::float32);
    add_node_reading(graph_, name, std::move(record),
                     b.empty() ? std::vector<std::string>{a} : std::vector<std::string>{a, b});
  }

  // A reduction `op` of `input` over `axes` that keeps the reduced
  // dimensions as ones, so the result broadcasts against the input. The
  // reduce layer drops them: with `kept_form` the node is made in the kept
  // form its importer splits into the layer and a reshape later (the ONNX
  // importer does, after its layout pass moved the axes); else the reshape
  // is made here, under `kept`.
  std::string kept_reduction(const std::string& reduced, const std::string& kept,
                             const char* op, const std::string& input, const Ints& axes,
                             const Ints& shape, bool kept_form) {
    Ints dropped;
    Ints ones = shape;
    for (std::size_t d = 0; d < shape.size(); ++d) {
      if (std::find(axes.begin(), axes.end(), static_cast<std::int64_t>(d)) != axes.end())
        ones[d] = 1;
      else
        dropped.push_back(shape[d]);
    }
    NodeAttributes reduction{{"op", std::string(op)},
                             {"input", NodeRef{input}},
                             {"axes", axes}};
    if (kept_form) reduction.set("keep_dims", true);
    reduction.set("output_shape", kept_form ? ones : dropped);
    if (format_) reduction.set("format", kept_form ? *format_ : Value(std::string("none")));
    reduction.set("datatype", DType::float32);
    add_node_reading(graph_, kept_form ? kept : reduced, std::move(reduction), {input});
    if (kept_form) return kept;
    NodeAttributes reshape{{"op", std::string(ops::kReshape)},
                           {"input", NodeRef{reduced}},
                           {"output_shape", ones}};
    if (format_) reshape.set("format", *format_);
    reshape.set("datatype", DType::float32);
    add_node_reading(graph_, kept, std::move(reshape), {reduced});
    return kept;
  }

 private:
  ModelGraph& graph_;
  std::string base_;
  const std::optional<Value>& format_;
  const NameReserved& reserved_;
  std::vector<std::string> planned_;
};

}  // namespace

void lower_hard_swish(ModelGraph& graph, const std::string& name, const std::string& x,
                      const Ints& output_shape, const std::optional<Value>& format,
                      const NameReserved& reserved) {
  LoweringSteps steps(graph, name, format, reserved);
  const std::string three = steps.plan("_bd_3");
  const std::string plus_three = steps.plan("_bd_plus_3");
  const std::string relu6 = steps.plan("_bd_relu6");
  const std::string six = steps.plan("_bd_6");
  const std::string div6 = steps.plan("_bd_div6");
  steps.constant(three, 3.0);
  steps.step(plus_three, ops::kAdd, x, three, output_shape);
  steps.step(relu6, ops::kRelu6, plus_three, "", output_shape);
  steps.constant(six, 6.0);
  steps.step(div6, ops::kDiv, relu6, six, output_shape);
  steps.step(name, ops::kMul, x, div6, output_shape);
}

void lower_hard_sigmoid(ModelGraph& graph, const std::string& name, const std::string& x,
                        double alpha, double beta, const Ints& output_shape,
                        const std::optional<Value>& format, const NameReserved& reserved) {
  // clamp(alpha * x + beta, 0, 1) is relu6(6 alpha * x + 6 beta) / 6. A
  // factor of exactly 1 or a shift of exactly 0 in float32 is left out, so
  // the hard sigmoid of hard swish (alpha 1/6, beta 1/2) is the add, relu6
  // and division of lower_hard_swish.
  const auto scale = static_cast<float>(6.0 * alpha);
  const auto shift = static_cast<float>(6.0 * beta);
  LoweringSteps steps(graph, name, format, reserved);
  const std::string scale_name = scale != 1.0f ? steps.plan("_bd_scale") : "";
  const std::string scaled = scale != 1.0f ? steps.plan("_bd_scaled") : x;
  const std::string shift_name = shift != 0.0f ? steps.plan("_bd_shift") : "";
  const std::string shifted = shift != 0.0f ? steps.plan("_bd_shifted") : scaled;
  const std::string relu6 = steps.plan("_bd_relu6");
  const std::string six = steps.plan("_bd_6");
  if (scale != 1.0f) {
    steps.constant(scale_name, scale);
    steps.step(scaled, ops::kMul, x, scale_name, output_shape);
  }
  if (shift != 0.0f) {
    steps.constant(shift_name, shift);
    steps.step(shifted, ops::kAdd, scaled, shift_name, output_shape);
  }
  steps.step(relu6, ops::kRelu6, shifted, "", output_shape);
  steps.constant(six, 6.0);
  steps.step(name, ops::kDiv, relu6, six, output_shape);
}

void lower_log_softmax(ModelGraph& graph, const std::string& name, const std::string& x,
                       const Ints& axes, const Ints& output_shape, bool kept_reductions,
                       const std::optional<Value>& format, const NameReserved& reserved) {
  // x - m - log(sum(exp(x - m))) with m the largest value over the axes:
  // every exponential is at most 1, so none overflows, and the largest is 1,
  // so the sum is at least 1 and its logarithm finite. A logarithm of the
  // softmax would give -inf where the softmax underflows to 0.
  LoweringSteps steps(graph, name, format, reserved);
  const std::string max_reduced = kept_reductions ? "" : steps.plan("_bd_max");
  const std::string max_kept = steps.plan("_bd_max_kept");
  const std::string shifted = steps.plan("_bd_shifted");
  const std::string exponentials = steps.plan("_bd_exp");
  const std::string sum_reduced = kept_reductions ? "" : steps.plan("_bd_sum");
  const std::string sum_kept = steps.plan("_bd_sum_kept");
  const std::string log_sum = steps.plan("_bd_log_sum");
  steps.kept_reduction(max_reduced, max_kept, ops::kMaxReduce, x, axes, output_shape,
                       kept_reductions);
  steps.step(shifted, ops::kSub, x, max_kept, output_shape);
  steps.step(exponentials, ops::kExp, shifted, "", output_shape);
  steps.kept_reduction(sum_reduced, sum_kept, ops::kSumReduce, exponentials, axes, output_shape,
                       kept_reductions);
  Ints kept = output_shape;
  for (const std::int64_t axis : axes) kept.at(static_cast<std::size_t>(axis)) = 1;
  steps.step(log_sum, ops::kLog, sum_kept, "", kept);
  steps.step(name, ops::kSub, shifted, log_sum, output_shape);
}

}  // namespace bryndal
