#pragma once
#pragma GCC visibility push(default)

#include <any>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bryndal/conversion_context.h"
#include "bryndal/created_files.h"
#include "bryndal/driver.h"
#include "bryndal/dtype.h"
#include "bryndal/importer_choice.h"
#include "bryndal/model_input.h"
#include "bryndal/outside_components.h"
#include "bryndal/pass_sequence.h"

namespace bryndal {

// The conversion options, named as the constructor's arguments. "No value"
// and an empty list differ: an empty `skip_optimizations` skips nothing,
// while no value skips the default set. With designated initialisers write
// `.skip_optimizations = std::vector<std::string>{}` for the empty list;
// `= {}` would mean no value.
struct OptimizerOptions {
  std::string nnef_format = "nhwc";
  std::optional<std::vector<std::string>> skip_optimizations;  // no value: {"conv_mul4"}
  std::optional<std::string> panel_shuffle;                    // "armv7", "armv8", "avx2"
  std::optional<std::vector<std::int64_t>> default_shape;      // no value: {1, 224, 224, 3}
  // Plug-in objects for the importers that take them; each importer knows
  // its own plug-in type.
  std::vector<std::any> user_ops;
  bool quantize = false;
  std::string input_type = "none";
  std::string output_type = "none";
  std::optional<std::any> samples;  // calibration input, passed on untouched
  std::int64_t num_samples = 10;
  DType model_input_type = DType::float32;
  SubgraphNames subgraph_names;
  bool quant_tensor = false;
  bool quant_channel = false;
  bool force_quant_tensor = false;
  std::string quant_norm = "unsigned";
  std::string activation_datatype = "none";
  std::string transpose_conv_filter_datatype = "none";
  std::string onnx_input_format = "none";
  // The Python interpreter that TensorFlow's converter runs in, for the
  // Keras, SavedModel and TensorFlow-graph paths (the Python package sets
  // its own); empty: BRYNDAL_CONVERT_PYTHON, else a python3 beside the
  // running program, else python3 on PATH.
  std::string python_executable;
  // Load Keras models whose layers hold Python code (a Lambda layer), which
  // loading runs; off, Keras's safe mode refuses them.
  bool allow_model_code = false;
  // TensorFlow's Python processes kept between conversions (the Python
  // package keeps one set); none: a conversion starts its own.
  std::shared_ptr<TensorflowProcesses> tensorflow_processes;
  // Where the files an archive extraction makes are recorded, so that a host
  // can take them away when the conversion does not succeed or is stopped;
  // none: the driver keeps its own record. Either way a construction that
  // fails removes what it extracted.
  CreatedFiles* created_files = nullptr;
  // Where the driver's lines go and what stops it, in its constructor and
  // in optimize(); unset: standard output, never stopped.
  ConversionContext context;
};

// What `options` say to the components that run TensorFlow, as a driver
// writes them before any path runs.
OutsideSettings outside_settings(const OptimizerOptions& options);

// What a driver is built from besides the model and the options: the
// importer of each route and the pass sequence. Tests replace them with fakes.
struct DriverSetup {
  ImporterRegistry importers = ImporterRegistry::builtin();
  std::vector<PassStep> passes = pass_sequence();
  OutsideComponents outside = OutsideComponents::builtin();
};

// A conversion request: imports the model at construction, keeping the graph
// with its constants moved into `tensor_dict`, and rewrites it for the
// runtime when optimize() is called.
class BryndalOptimizer : public ModelDriver {
 public:
  explicit BryndalOptimizer(ModelInput filename, OptimizerOptions options = {},
                            DriverSetup setup = {});
  // A driver over a graph imported elsewhere (tests build one in memory):
  // no importer runs. `np_tensor` keys move into `tensor_dict` as usual, and
  // `tensors` is added to it.
  BryndalOptimizer(ImportResult imported, TensorDict tensors, OptimizerOptions options = {},
                   DriverSetup setup = {});

  BryndalOptimizer(const BryndalOptimizer&) = delete;
  BryndalOptimizer& operator=(const BryndalOptimizer&) = delete;

  // Path preparation: a tar archive holding a SavedModel becomes the
  // directory it is extracted to; anything else passes unchanged.
  ModelInput clean_filename(const ModelInput& filename);
  // Sets `importer` by the first matching rule; leaves it empty when none
  // matches.
  void get_importer(const ModelInput& filename, const OptimizerOptions& options);

  // --- outside-framework import paths (src/outside/tflite_paths.cpp,
  // src/outside/ir_paths.cpp). Each hands the model to the outside component
  // it needs and leaves the importer that reads the result in `importer`;
  // none runs that importer.
  void import_binary_model(const ModelInput& filename, const SubgraphNames& subgraph_names,
                           const std::vector<std::any>& user_ops);
  void import_keras_model(const std::string& filename, bool quantize,
                          const SubgraphNames& subgraph_names,
                          const std::optional<std::any>& samples, std::int64_t num_samples,
                          DType model_input_type, const std::string& quant_norm);
  void import_saved_model(const std::string& filename, bool quantize,
                          const SubgraphNames& subgraph_names,
                          const std::optional<std::any>& samples, std::int64_t num_samples,
                          DType model_input_type, const std::string& quant_norm);
  void import_tf_1_x_model(const std::string& filename, bool quantize,
                           const SubgraphNames& subgraph_names,
                           const std::optional<std::any>& samples, std::int64_t num_samples,
                           DType model_input_type, const std::string& quant_norm,
                           const std::vector<std::any>& user_ops);
  void import_pytorch_model(const std::string& filename, const std::vector<std::any>& user_ops);
  void import_mmdnn_model(const std::string& filename, const std::vector<std::any>& user_ops);
  void import_mxnet_model(const std::string& filename, const std::vector<std::any>& user_ops);
  void import_caffe_model(const std::string& filename, const std::vector<std::any>& user_ops);

  // Runs the pass sequence once; a later call does nothing. A failing pass
  // leaves `optimized` false and undoes nothing.
  void optimize() override;
  // The whole pass sequence, every time it is called.
  void optimize_network();
  // Runs the one step of the sequence that calls the pass of that name,
  // under the same skip key and option guard, and returns whether it
  // changed the graph (false when skipped). An unknown pass, or one whose
  // step has an empty pass, is a lookup error.
  bool run_pass(std::string_view name);

  // --- graph rewrites (src/passes/rewrite/: fold.cpp, algebraic.cpp,
  // layout.cpp, reshape.cpp); each returns whether it changed
  // the graph.
  bool const_unary_binary_optimization();
  bool prelu_to_relu_optimization();
  bool relu6_optimization();
  bool rsqrt_eps_optimization();
  bool pow_to_mult_optimization();
  bool mean_reduce_to_avg_pool_optimization();
  bool concat_to_resize_optimization_form1();
  bool concat_to_resize_optimization_form2();
  bool replace_transpose_reshape_optimization();
  bool remove_additional_reshape_optimization();
  bool concat_n_split_optimization();
  // --- convolution fusion and folding (src/passes/conv/: constants.cpp,
  // fold.cpp, rewrite.cpp); each returns whether it
  // changed the graph.
  bool shared_filter_split_optimization();
  bool shared_bias_split_optimization();
  bool conv_add_zero_bias();
  bool conv_mul_fold_optimization();
  bool conv_add_bias_optimization();
  bool conv_batchnorm_folding_optimization();
  bool panel_shuffle_optimization();
  bool conv_activation_folding_optimization();
  bool transpose_conv_rotation_optimization();
  bool batchnorm_removal_optimization();
  bool conv_padding_slice_optimization();
  bool fold_padding_optimization();
  // --- dense-layer fusion (src/passes/dense/dense.cpp); each returns whether it
  // changed the graph.
  bool matmul_batchnorm_folding_optimization();
  bool matmul_add_optimization();
  bool matmul_add_zero_bias();
  bool matmul_activation_folding_optimization();
  bool linear_to_dense_optimization();

  // Not in the sequence: for a host that wants its vector constants flat.
  bool squish_constants_optimization();

  // --- quantisation and datatype adjustment (src/passes/quant/: scales.cpp,
  // islands.cpp, io.cpp, types.cpp, requant_pairs.cpp, filters.cpp); each
  // returns whether it changed the graph.
  bool scale_zero_to_list();
  bool quantize_pool();
  bool sigmoid_expansion_optimization();
  bool quantize_dequant_ops_optimization();
  bool force_activations_to_uint8();
  bool adjust_transpose_conv_filter_datatype();
  bool adjust_input_type();
  bool adjust_output_type();
  bool to_tensor_quant();
  bool to_channel_quant();
  bool requantise_byte_moving_inputs();
  bool fold_requantising_pairs();
  bool clean_zero_point();
  // Not in the sequence: brings `alt_input` names up to date with
  // relabeled_names for a host that sets them.
  bool update_alt_inputs();

  // Moves every consumer of `previous_node` onto `new_node` (see
  // graph_edit.h, whose helpers every pass uses).
  void rewire_out_edges(const std::string& previous_node, const std::string& new_node);

  // Moves every node's `np_tensor` into `tensor_dict`.
  void populate_tensors();

  // Prints each node in topological order and waits for one line of `input`
  // after each. Fails when `input` ends first.
  void print_network(bool print_constants = true, bool print_tensors = true,
                     std::istream& input = std::cin) const;

  // The outside components the conversion used; the file check asks their
  // source runtime, so that it shares the conversion's Python process.
  const OutsideComponents& outside() const { return outside_; }

  std::map<std::string, std::string> labels;
  std::unique_ptr<Importer> importer;
  std::string in_format;
  std::vector<std::int64_t> default_shape;
  // A multi-input Keras model's per-input shapes, which take the place of
  // `default_shape`: each of its input's rank, batch 1 and the other
  // dimensions as they are ([1, d1, d2, d3] for a 4-D input; unknown ones
  // kept unknown).
  std::optional<std::vector<InputDims>> input_shapes;
  bool quantize = false;
  std::string input_type;
  std::string output_type;
  std::string onnx_input_format;
  std::vector<std::string> skip_optimizations;
  std::optional<std::string> panel_shuffle;
  bool quant_tensor = false;
  bool force_quant_tensor = false;
  bool quant_channel = false;
  std::string activation_datatype;
  std::string transpose_conv_filter_datatype;

 private:
  void set_import_options(const OptimizerOptions& options);
  // The constructor's work: path preparation, importer choice and import.
  void construct(const ModelInput& filename, const OptimizerOptions& options);
  void set_options(const OptimizerOptions& options);
  void take_import(ImportResult imported);
  bool is_skipped(const PassStep& step) const;
  // Runs one step and checks that every model output still names a node of
  // the shape it had.
  bool run_step(const PassStep& step);

  ImporterRegistry importers_;
  std::vector<PassStep> passes_;
  OutsideComponents outside_;
  std::unique_ptr<CreatedFiles> own_created_files_;
  CreatedFiles* created_files_ = nullptr;  // the options' record, or own_created_files_
  ConversionContext context_;
};

// The skip keys a conversion leaves out when it is given none.
const std::vector<std::string>& default_skip_optimizations();

// Reorders a per-dimension list from one layout to another ("nhwc" to
// "nchw") by moving its batch and channel entries; the other entries keep
// their order. Letters compare case-blind. A layout without "n" or "c", or
// one that places them beyond the list, is a value error.
std::vector<std::int64_t> convert_format(const std::vector<std::int64_t>& shape,
                                         std::string from = "nhwc", std::string to = "nchw");

}  // namespace bryndal

#pragma GCC visibility pop
