#pragma once
#pragma GCC visibility push(default)

// The exporter: turns the optimised graph of a conversion into the bytes of
// one VYNx model file. Every node becomes one layer through the writer named
// "export_" plus its operation; plug-in writers are asked first.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bryndal/attributes.h"
#include "bryndal/better_builder.h"
#include "bryndal/conversion_context.h"
#include "bryndal/dispatch.h"
#include "bryndal/driver.h"
#include "bryndal/layer_types.h"
#include "bryndal/param_value.h"
#include "bryndal/tensor.h"
#include "schema/vynx_generated.h"

namespace bryndal {

class BryndalExporter;
class CreatedFiles;
struct PendingMemoryMap;
namespace emitter {
struct SvmHead;
}

using LayerOffset = flatbuffers::Offset<vynx::Layer>;
using TensorOffset = flatbuffers::Offset<vynx::Tensor>;
using StringOffset = flatbuffers::Offset<flatbuffers::String>;
using ShapeOffset = flatbuffers::Offset<flatbuffers::Vector<std::int32_t>>;
using IndexVectorOffset = flatbuffers::Offset<flatbuffers::Vector<std::uint32_t>>;
using ParamsOffset = flatbuffers::Offset<flatbuffers::Vector<TensorOffset>>;

// Node name to the index of its layer in the model's layer vector, for every
// layer written so far. Looked up by a name's view as well; never iterated.
using LayersMap = NameMap<std::uint32_t>;

// The name a model input or output bears instead of its node name; empty text
// counts as not given.
using AltName = std::optional<std::string>;

// Every layer writer, built-in or plug-in: builder, driver, layer indices,
// node name, the node's live record and the alternative name. Returns the
// offset of the one Layer table it finished.
using LayerWriterSignature = LayerOffset(BetterBuilder& builder, ModelDriver& graph,
                                         const LayersMap& layers, const std::string& name,
                                         NodeAttributes& node, const AltName& alt_name);
using LayerWriter = std::function<LayerWriterSignature>;

// A plug-in exporter serves writers by their method name ("export_cast").
using PluginExporter = UserOps<LayerWriterSignature>;
using PluginExporterList = UserOpsList<LayerWriterSignature>;

// A plug-in object may serve, under kExporterFactoryName, a factory that is
// called once with the exporter under construction and returns its plug-in
// exporter.
using ExporterFactorySignature = std::shared_ptr<const PluginExporter>(BryndalExporter& exporter);
using ExporterPlugin = UserOps<ExporterFactorySignature>;
using ExporterPluginList = UserOpsList<ExporterFactorySignature>;

inline constexpr std::string_view kExporterFactoryName = "BryndalExporter";
inline constexpr std::string_view kWriterPrefix = "export_";
inline constexpr std::string_view kFileIdentifier = "VYNx";
inline constexpr std::uint32_t kBlockSize = 1024;

// Caller-supplied constants, written first in this order.
using ExternalConstants = std::vector<std::pair<std::string, Tensor>>;

// What the planner made of the last run's activation memory, in blocks:
// the plan, its lower bound and the total of a plan that reuses nothing.
struct PlanFigures {
  std::int64_t block_count = 0;
  std::int64_t min_blocks = 0;
  std::int64_t max_blocks = 0;
};

struct ExporterOptions {
  // Plan the activation memory in Blocks of kBlockSize bytes.
  bool mem_map = true;
  // Release buffers once no later layer reads them and try both placement
  // strategies; off, no buffer is ever reused.
  bool opt_map = true;
  // Where to draw the memory map: a directory (mem_map.png inside) or a file.
  std::optional<std::string> save_map;
  // Nodes whose buffers the planner keeps live; copy insertion appends every
  // accepted copy target.
  std::vector<std::string> save_layers;
  // (source, target) node names.
  std::vector<std::pair<std::string, std::string>> copy_layers;
  // Directory of SVM classifier parameters ("kld.json" and one .bin file per
  // parameter): the head's ten layers follow the network's; the model's
  // inputs and outputs stay those of the graph.
  std::optional<std::string> svm;
  std::optional<ExternalConstants> ext_constants;
  std::optional<std::vector<std::string>> labels;
  // One alternative name per entry of the driver's orig_inputs/orig_outputs;
  // empty means none.
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  ExporterPluginList user_ops;
  std::string normalization = "none";
  // Where the memory-map picture is recorded once written, so that a host
  // can take it away when the model file is not written; none: not recorded.
  CreatedFiles* created_files = nullptr;
  // Give each constant's stored value up once the file holds it: its entry
  // leaves the driver's tensor_dict, and its memory goes back while it is
  // copied in, so that a large constant is not held twice. For a caller that
  // reads no constant's value after run (the host); without it, run leaves
  // every value in the driver. Not done when plug-in writers are loaded,
  // since they may read any value.
  bool release_constants = false;
  // Where run's lines go and what stops it (the driver's optimisation
  // included); unset: standard output, never stopped.
  ConversionContext context;
};

class BryndalExporter {
 public:
  using WriterMember = LayerOffset (BryndalExporter::*)(BetterBuilder&, ModelDriver&,
                                                         const LayersMap&, const std::string&,
                                                         NodeAttributes&, const AltName&);
  using WriterTable = DispatchTable<BryndalExporter, LayerWriterSignature>;

  // Records the driver and the options and asks each plug-in for its
  // exporter; reads nothing of the driver. The driver must outlive the
  // exporter, and the exporter stays where it is built, since plug-in
  // exporters may hold on to it.
  BryndalExporter(ModelDriver& graph, std::string name, ExporterOptions options = {});
  BryndalExporter(const BryndalExporter&) = delete;
  BryndalExporter& operator=(const BryndalExporter&) = delete;

  // The conversion: optimise, insert copies, validate, write every layer and
  // the model table, and return the finished buffer. What it changes in the
  // driver stays there. The memory-map picture asked for (save_map) is drawn
  // last; with `map_picture` it is handed back undrawn instead, for the
  // caller to draw once the model file is in place.
  FileBytes run(std::optional<PendingMemoryMap>* map_picture = nullptr);

  ModelDriver& graph() const { return graph_; }
  const std::string& name() const { return name_; }
  // The options as run leaves them: copy targets appended to save_layers.
  const ExporterOptions& options() const { return options_; }
  // The names the last run gave the model's inputs and outputs: the accepted
  // alternative names, else the driver's own. The requested lists stay in
  // options(), so a second run judges the caller's request again rather than
  // the fallback of the first.
  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }
  // The last run's memory plan; none when it planned no memory.
  const std::optional<PlanFigures>& plan_figures() const { return plan_figures_; }
  // The plug-in exporters, in the order of the plug-ins that made them.
  const PluginExporterList& user_ops() const { return user_ops_; }

  // The built-in writers, keyed "export_<op>".
  static const WriterTable& builtin_writers();

  // --- graph edits and checks --------------------------------------------

  // Turns each accepted (source, target) pair of copy_layers into a copy node
  // and a zero-initialised variable target; refused pairs are reported on
  // standard output and skipped.
  void add_copy();
  // Refuses quantisation scales that are not finite or are negative; 0 passes.
  void validate_model() const;
  // Refuses a model with nothing to write: no nodes or no layers (`count` of
  // `what`, "nodes" or "layers"); with "layers", no model outputs as well.
  void require_layers_and_outputs(std::size_t count, const char* what) const;

  // The activation-memory planner: plans the planned layers of `graph` in
  // `order` (the order the layers are written in), writes each one's start
  // Block, reserved head included, as its `block`, prints the statistics
  // (opt_map) and draws the memory map (save_map), or with `picture` keeps
  // it there to be drawn later. Returns the block count without the head.
  // The caller's save_layers stay as they are.
  std::int64_t memory_map(ModelGraph& graph, const std::vector<std::string>& order,
                          std::int64_t block_size, bool opt_map,
                          const std::optional<std::string>& save_map,
                          const std::vector<std::string>& save_layers,
                          PendingMemoryMap* picture = nullptr,
                          PlanFigures* figures = nullptr) const;
  // The same in the graph's topological order.
  std::int64_t memory_map(ModelGraph& graph, std::int64_t block_size, bool opt_map,
                          const std::optional<std::string>& save_map,
                          const std::vector<std::string>& save_layers) const;

  // --- building blocks shared by every writer -----------------------------

  // One Tensor table: `shape` alone gives a geometry tensor without data;
  // `data` gives the data field its kind selects. Integers are int16 and real
  // numbers float32 in the file.
  static TensorOffset export_tensor(BetterBuilder& builder, const std::string& name,
                                    const std::optional<Ints>& shape = std::nullopt,
                                    const ParamValue& data = {});

  // Closes one Layer table from finished parts plus what the node says of
  // itself: block, datatype and quantisation. Zero offsets count as absent.
  static LayerOffset generate_layer(BetterBuilder& builder, const NodeAttributes& node,
                                    vynx::Op op, StringOffset name, ShapeOffset shape,
                                    IndexVectorOffset inputs = 0, ParamsOffset params = 0);

  // The writer skeleton's steps, each finished before the layer table opens.
  static StringOffset layer_name(BetterBuilder& builder, const std::string& name,
                                 const AltName& alt_name);
  static ShapeOffset layer_shape(BetterBuilder& builder, const std::string& name,
                                 const NodeAttributes& node);
  // The producers named by the operand keys, in key order (a list operand
  // such as `values` gives all its names); every lookup precedes the vector.
  static IndexVectorOffset layer_inputs(BetterBuilder& builder, const LayersMap& layers,
                                        const std::string& name, const NodeAttributes& node,
                                        std::initializer_list<std::string_view> operand_keys);
  static std::vector<std::uint32_t> operand_indices(
      const LayersMap& layers, const std::string& name, const NodeAttributes& node,
      std::initializer_list<std::string_view> operand_keys);
  // An optional operand such as `bias`: nothing when the key is absent or
  // none. A named producer without a layer is an error, never a silent
  // omission of the operand.
  static std::optional<std::uint32_t> optional_operand_index(const LayersMap& layers,
                                                             const std::string& name,
                                                             const NodeAttributes& node,
                                                             std::string_view operand_key);
  static IndexVectorOffset index_vector(BetterBuilder& builder,
                                        const std::vector<std::uint32_t>& indices);
  static ParamsOffset layer_params(BetterBuilder& builder,
                                   const std::vector<TensorOffset>& params);

  // --- writers ------------------------------------------------------------

  // One export_<op> for each operation of BRYNDAL_LAYER_WRITERS. Operands:
  //   [x, y]: add, sub, mul, div, pow; [x, scales]: prelu; [x, x]: sqr
  //   [x]: quant, dequant, the one-input functions, leaky_relu (alpha),
  //   rsqrt (epsilon), softmax (axes), swish (beta, hard)
  //   every name of `values`, in order: add_n, concat
  //   [input]: the other layout and reduction layers; the reductions sort
  //   the node's `axes` in place
  //   [input, filter, bias]: conv, transpose_conv, the bias only when the
  //   node names one
  //   [A, B, bias], all three required: dense, linear
  //   [target, source]: copy
  //   none: external, variable, and constant, which first narrows a float64
  //   value to float32 in the driver's tensor_dict
#define BRYNDAL_DECLARE_WRITER(OP, TYPE)                                                    \
  LayerOffset export_##OP(BetterBuilder& builder, ModelDriver& graph, const LayersMap& layers, \
                          const std::string& name, NodeAttributes& node,                      \
                          const AltName& alt_name = std::nullopt);
  BRYNDAL_LAYER_WRITERS(BRYNDAL_DECLARE_WRITER)
#undef BRYNDAL_DECLARE_WRITER

  // The SVM classifier head read from the directory `svm`: seven constant
  // layers and the kernel, decision and output layers, appended to `layers`
  // and recorded in `layers_map`. The kernel reads the layer of the graph's
  // only output. Fails, with nothing appended, on a bad directory, on a
  // model without exactly one written output, or when a layer already bears
  // one of the head's names. The model's inputs and outputs are not touched:
  // "svm_output" is no model output.
  void export_svm(BetterBuilder& builder, ModelDriver& graph, LayersMap& layers_map,
                  std::vector<LayerOffset>& layers, const std::string& svm);
  // A caller-supplied constant, always written as float32.
  LayerOffset export_external_constant(BetterBuilder& builder, const std::string& name,
                                       const Tensor& np_array);

 private:
  struct RunState;

  LayerWriter find_writer(const std::string& op);
  // Whether a plug-in, not a built-in writer, writes nodes of `op`.
  bool written_by_plugin(const std::string& op) const;
  void refuse_needed_nodes_without_writer(const std::vector<std::string>& order);
  void apply_alternative_names(RunState& state);
  void write_external_constants(RunState& state);
  void write_graph_layers(RunState& state, const std::vector<std::string>& order);
  void write_svm_layers(RunState& state);
  FileBytes finish_model(RunState& state);
  std::string free_copy_name(const std::string& source) const;

  ModelDriver& graph_;
  std::string name_;
  ExporterOptions options_;
  PluginExporterList user_ops_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  std::optional<PlanFigures> plan_figures_;
  // While run writes the SVM head: the head it read.
  const emitter::SvmHead* run_svm_head_ = nullptr;
};

}  // namespace bryndal

#pragma GCC visibility pop
