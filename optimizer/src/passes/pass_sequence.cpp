// The optimisation pass sequence: every pass call in run order with its skip
// key and option guard. This is the only place that reads skip keys.
//
// Each entry names its pass twice, as the method name that skip reports and
// run_pass go by and as the member the step calls. A step without a member is
// passed over (a driver set up without that pass, as tests make one).

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "bryndal/conversion_context.h"
#include "bryndal/error.h"
#include "bryndal/graph_edit.h"
#include "bryndal/optimizer.h"

namespace bryndal {
namespace {

bool panel_shuffle_requested(const BryndalOptimizer& o) {
  return o.panel_shuffle.has_value() && !o.panel_shuffle->empty();
}
bool uint8_activations_requested(const BryndalOptimizer& o) {
  return o.activation_datatype == "uint8";
}
// Any text other than "none" runs the step; the pass itself says what it
// cannot do.
bool transpose_conv_filter_type_requested(const BryndalOptimizer& o) {
  return o.transpose_conv_filter_datatype != "none";
}
bool input_type_requested(const BryndalOptimizer& o) { return o.input_type != "none"; }
bool output_type_requested(const BryndalOptimizer& o) { return o.output_type != "none"; }
bool tensor_quant_requested(const BryndalOptimizer& o) { return o.quant_tensor; }
bool channel_quant_requested(const BryndalOptimizer& o) { return o.quant_channel; }

}  // namespace

std::vector<PassStep> pass_sequence() {
  using O = BryndalOptimizer;
  return {
      {1, "const_unary_binary_optimization", "const_combine", nullptr,
       &O::const_unary_binary_optimization},
      // Before every pass that reads quant_scale or zero_point as a Tensor.
      {2, "scale_zero_to_list", "", nullptr, &O::scale_zero_to_list},
      // Before the folds into filters and biases (steps 9 to 11), which fold
      // only into a constant that feeds a single conv.
      {3, "shared_filter_split_optimization", "shared_const_split", nullptr,
       &O::shared_filter_split_optimization},
      {3, "shared_bias_split_optimization", "shared_const_split", nullptr,
       &O::shared_bias_split_optimization},
      // Before the bias fold (step 10): afterwards every conv and
      // transpose_conv has a named bias constant to add into.
      {4, "conv_add_zero_bias", "", nullptr, &O::conv_add_zero_bias},
      // Before step 6, which matches the relu nodes made here.
      {5, "prelu_to_relu_optimization", "prelu_relu", nullptr, &O::prelu_to_relu_optimization},
      {6, "relu6_optimization", "relu6", nullptr, &O::relu6_optimization},
      {7, "rsqrt_eps_optimization", "rsqrt_eps", nullptr, &O::rsqrt_eps_optimization},
      // Before step 17, which turns the matmul into linear or dense.
      {8, "matmul_batchnorm_folding_optimization", "mm_bn", nullptr,
       &O::matmul_batchnorm_folding_optimization},
      {9, "conv_mul_fold_optimization", "conv_mul", nullptr, &O::conv_mul_fold_optimization},
      {10, "conv_add_bias_optimization", "conv_bias", nullptr, &O::conv_add_bias_optimization},
      {11, "conv_batchnorm_folding_optimization", "conv_bn", nullptr,
       &O::conv_batchnorm_folding_optimization},
      {12, "panel_shuffle_optimization", "", panel_shuffle_requested,
       &O::panel_shuffle_optimization},
      {13, "conv_activation_folding_optimization", "conv_activ", nullptr,
       &O::conv_activation_folding_optimization},
      {14, "transpose_conv_rotation_optimization", "transpose_conv_rotate", nullptr,
       &O::transpose_conv_rotation_optimization},
      {15, "batchnorm_removal_optimization", "bn_remove", nullptr,
       &O::batchnorm_removal_optimization},
      {16, "conv_padding_slice_optimization", "conv_mul4", nullptr,
       &O::conv_padding_slice_optimization},
      {17, "matmul_add_optimization", "matmul_dense", nullptr, &O::matmul_add_optimization},
      {17, "matmul_add_zero_bias", "matmul_dense", nullptr, &O::matmul_add_zero_bias},
      {17, "matmul_activation_folding_optimization", "matmul_dense", nullptr,
       &O::matmul_activation_folding_optimization},
      {18, "pow_to_mult_optimization", "pow_to_mul", nullptr, &O::pow_to_mult_optimization},
      // After step 17, whose linear nodes it turns into dense.
      {19, "linear_to_dense_optimization", "", nullptr, &O::linear_to_dense_optimization},
      {20, "mean_reduce_to_avg_pool_optimization", "", nullptr,
       &O::mean_reduce_to_avg_pool_optimization},
      {21, "concat_to_resize_optimization_form1", "", nullptr,
       &O::concat_to_resize_optimization_form1},
      {22, "concat_to_resize_optimization_form2", "", nullptr,
       &O::concat_to_resize_optimization_form2},
      // Before step 24: the transposes it turns into reshapes join the
      // reshape chains that step collapses.
      {23, "replace_transpose_reshape_optimization", "", nullptr,
       &O::replace_transpose_reshape_optimization},
      {24, "remove_additional_reshape_optimization", "", nullptr,
       &O::remove_additional_reshape_optimization},
      {25, "quantize_pool", "quant_pool", nullptr, &O::quantize_pool},
      {26, "fold_padding_optimization", "fold_pad", nullptr, &O::fold_padding_optimization},
      {27, "concat_n_split_optimization", "concatN", nullptr, &O::concat_n_split_optimization},
      {28, "force_activations_to_uint8", "", uint8_activations_requested,
       &O::force_activations_to_uint8},
      {29, "sigmoid_expansion_optimization", "sigmoid_expand", nullptr,
       &O::sigmoid_expansion_optimization},
      {30, "quantize_dequant_ops_optimization", "quantize_dequant_ops", nullptr,
       &O::quantize_dequant_ops_optimization},
      {31, "adjust_transpose_conv_filter_datatype", "", transpose_conv_filter_type_requested,
       &O::adjust_transpose_conv_filter_datatype},
      {32, "adjust_input_type", "", input_type_requested, &O::adjust_input_type},
      {33, "adjust_output_type", "", output_type_requested, &O::adjust_output_type},
      // Before step 35: with both options, filters are reduced to one scale
      // first and then spread to one scale per channel again.
      {34, "to_tensor_quant", "", tensor_quant_requested, &O::to_tensor_quant},
      {35, "to_channel_quant", "", channel_quant_requested, &O::to_channel_quant},
      // After every pass that sets a node's element type or quantisation
      // (steps 28 to 35), so that no later pass puts a byte-moving layer
      // out of step with its inputs again; before the zero points of the
      // quant nodes it makes are cleaned.
      {36, "requantise_byte_moving_inputs", "", nullptr, &O::requantise_byte_moving_inputs},
      // After every pass that adds a quant (the uint8 activations, the
      // output types, the requantised byte-moving inputs): it folds what
      // they leave in pairs.
      {36, "fold_requantising_pairs", "", nullptr, &O::fold_requantising_pairs},
      // Last: every zero_point the exporter meets is int32.
      {36, "clean_zero_point", "", nullptr, &O::clean_zero_point},
  };
}

std::span<const SkipKey> skip_keys() {
  static constexpr SkipKey kKeys[] = {
      {"const_combine", "folding operations of constants"},
      {"shared_const_split", "a filter and bias of its own for each convolution"},
      {"prelu_relu", "a prelu of zero slopes as relu"},
      {"relu6", "relu then min 6 as relu6"},
      {"rsqrt_eps", "a max before rsqrt as its epsilon"},
      {"mm_bn", "batch normalisation folded into a matrix product"},
      {"conv_mul", "a multiplication folded into a convolution"},
      {"conv_bias", "an addition folded into a convolution's bias"},
      {"conv_bn", "batch normalisation folded into a convolution"},
      {"conv_activ", "activations folded into a convolution"},
      {"transpose_conv_rotate", "transposed-convolution filters turned half a turn"},
      {"bn_remove", "other batch normalisations as mul and add"},
      {"conv_mul4", "convolution outputs padded to a multiple of 4 channels"},
      {"matmul_dense", "matrix products as dense layers with bias and activation"},
      {"pow_to_mul", "a square as a multiplication"},
      {"quant_pool", "a pool between dequantise and quantise on stored values"},
      {"fold_pad", "pads folded into the next layer"},
      {"concatN", "concatenations of over 16 inputs split"},
      {"sigmoid_expand", "a quantised sigmoid rebuilt from float exp and div"},
      {"quantize_dequant_ops", "an exp between dequantise and quantise on stored values"},
  };
  return kKeys;
}

bool BryndalOptimizer::is_skipped(const PassStep& step) const {
  if (!step.skip_key.empty() && std::find(skip_optimizations.begin(), skip_optimizations.end(),
                                          step.skip_key) != skip_optimizations.end())
    return true;
  return step.guard && !step.guard(*this);
}

namespace {

// Each model output as a pass found it, by position in orig_outputs.
struct OutputState {
  bool present = false;        // an importer may hand over a name without a node
  std::optional<Ints> shape;   // none when the record has no output_shape
};

std::vector<OutputState> output_states(const BryndalOptimizer& driver) {
  std::vector<OutputState> states;
  for (const std::string& name : driver.orig_outputs) {
    OutputState state;
    if (driver.qz_nx_graph.has_node(name)) {
      state.present = true;
      const Value* shape = driver.qz_nx_graph.node(name).find("output_shape");
      if (const auto* ints = shape ? std::get_if<Ints>(shape) : nullptr) state.shape = *ints;
    }
    states.push_back(std::move(state));
  }
  return states;
}

// A pass that lost or reshaped a model output would make the exporter fail
// its output lookup or write a wrong model; this names the pass instead.
void check_outputs_kept(const BryndalOptimizer& driver, const PassStep& step,
                        const std::vector<OutputState>& before) {
  const std::vector<OutputState> after = output_states(driver);
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!before[i].present) continue;
    const std::string& name = driver.orig_outputs.at(i);
    if (i >= after.size() || !after[i].present)
      throw Error(ErrorKind::assertion,
                  std::string(step.name) + " removed the model output '" + name + "'", name);
    if (before[i].shape && after[i].shape != before[i].shape)
      throw Error(ErrorKind::assertion,
                  std::string(step.name) + " changed the shape of the model output '" + name +
                      "' from " + shape_to_string(*before[i].shape) + " to " +
                      (after[i].shape ? shape_to_string(*after[i].shape) : "none"),
                  name);
  }
}

}  // namespace

bool BryndalOptimizer::run_step(const PassStep& step) {
  const std::vector<OutputState> before = output_states(*this);
  const std::vector<std::string> names = orig_outputs;
  const bool changed = step.pass(*this);
  keep_output_names(*this, names);
  check_outputs_kept(*this, step, before);
  return changed;
}

void BryndalOptimizer::optimize_network() {
  for (const PassStep& step : passes_) {
    if (!step.pass || is_skipped(step)) continue;
    check_stopped();
    run_step(step);
  }
}

bool BryndalOptimizer::run_pass(std::string_view name) {
  for (const PassStep& step : passes_) {
    if (step.name != name) continue;
    if (!step.pass)
      raise_lookup_error("the pass " + std::string(name) + " is not built", std::string(name));
    return !is_skipped(step) && run_step(step);
  }
  raise_lookup_error("no step of the pass sequence runs " + std::string(name), std::string(name));
}

}  // namespace bryndal
