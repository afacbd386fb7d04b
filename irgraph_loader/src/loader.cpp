// Construction, the handler table and the run of the IR importer.

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "bryndal/conversion_context.h"
#include "bryndal/logging.h"
#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal {

namespace {

// The text-format parser reports every complaint through this; the one
// error the loader raises says all a user needs.
class SilentErrors : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
};

// The IR graph file in either encoding the IR tools write: binary first,
// then protobuf text format.
std::shared_ptr<const ir::GraphDef> load_protobuf_from_file(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_regular_file(path, error))
    throw Error(ErrorKind::io, "IR graph file " + path + ": no such file", path);
  const std::uintmax_t size = fs::file_size(path, error);
  if (error || size > static_cast<std::uintmax_t>(std::numeric_limits<int>::max()))
    raise_value_error("IR graph file " + path + ": too large to be a graph file", path);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::ifstream in(path, std::ios::binary);
  if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(size)))
    throw Error(ErrorKind::io, "IR graph file " + path + ": cannot be read", path);

  auto graph = std::make_shared<ir::GraphDef>();
  if (graph->ParseFromString(bytes)) return graph;
  graph->Clear();
  google::protobuf::TextFormat::Parser parser;
  SilentErrors silent;
  parser.RecordErrorsTo(&silent);
  if (parser.ParseFromString(bytes, graph.get())) return graph;
  raise_value_error(
      "IR graph file " + path + ": not a GraphDef in binary or text form (truncated or corrupt?)",
      path);
}

}  // namespace

namespace irgraph {

const ir::AttrValue& attr_of(const ir::NodeDef& dnn_node, std::string_view key) {
  const auto found = dnn_node.attr().find(std::string(key));
  return found == dnn_node.attr().end() ? ir::AttrValue::default_instance() : found->second;
}

std::string_view op_of(const NodeAttributes& record) {
  const std::string* op = record.find_op();
  return op ? std::string_view(*op) : std::string_view();
}

std::string node_label(std::string_view name) { return "IR node '" + std::string(name) + "'"; }

std::optional<std::string> cycle_in(const std::vector<std::string>& chain,
                                    const std::string& name) {
  auto it = std::find(chain.begin(), chain.end(), name);
  if (it == chain.end()) return std::nullopt;
  std::string path;
  for (; it != chain.end(); ++it) path += *it + " -> ";
  return path + name;
}

}  // namespace irgraph

const IrgraphLoader::HandlerTable& IrgraphLoader::handlers() {
  using L = IrgraphLoader;
  // The IR operations this loader converts, by the handler name the graph
  // spells ("import_" + op, case and underscores as written). Each family
  // lives in its own source file; an operation without an entry goes to
  // import_unknown, which passes its first input through.
  static const HandlerTable table(
      "import_",
      {
          // Graph inputs, identities, no-ops and constants (ops_source.cpp).
          {"import_Const", &L::import_Const},
          {"import_DataInput", &L::import_DataInput},
          {"import_Identity", &L::import_Identity},
          {"import_IdentityN", &L::import_IdentityN},
          {"import_NoOp", &L::import_NoOp},
          // Shapes and fills folded at import time (folding.cpp).
          {"import_Fill", &L::import_Fill},
          {"import_Shape", &L::import_Shape},
          // Squeeze and Transpose (ops_reshape.cpp).
          {"import_Squeeze", &L::import_Squeeze},
          {"import_Transpose", &L::import_Transpose},
          // Slices, splits and unpacks (ops_slice.cpp).
          {"import_Slice", &L::import_Slice},
          {"import_Split", &L::import_Split},
          {"import_StridedSlice", &L::import_StridedSlice},
          {"import_Unpack", &L::import_Unpack},
          // Element-wise operations and activations (ops_elementwise.cpp).
          {"import_Abs", &L::import_Abs},
          {"import_Add", &L::import_Add},
          {"import_AddN", &L::import_AddN},
          {"import_AddV2", &L::import_AddV2},
          {"import_BiasAdd", &L::import_BiasAdd},
          {"import_Cos", &L::import_Cos},
          {"import_Div", &L::import_Div},
          {"import_Elu", &L::import_Elu},
          {"import_Exp", &L::import_Exp},
          {"import_Leaky_relu", &L::import_Leaky_relu},
          {"import_Log", &L::import_Log},
          {"import_Log_softmax", &L::import_Log_softmax},
          {"import_Mul", &L::import_Mul},
          {"import_Neg", &L::import_Neg},
          {"import_Pow", &L::import_Pow},
          {"import_RealDiv", &L::import_RealDiv},
          {"import_Relu", &L::import_Relu},
          {"import_Rsqrt", &L::import_Rsqrt},
          {"import_Sigmoid", &L::import_Sigmoid},
          {"import_Sin", &L::import_Sin},
          {"import_Softmax", &L::import_Softmax},
          {"import_Sqrt", &L::import_Sqrt},
          {"import_Square", &L::import_Square},
          {"import_Sub", &L::import_Sub},
          {"import_Tanh", &L::import_Tanh},
          // Reductions (ops_reduce.cpp).
          {"import_Max", &L::import_Max},
          {"import_Mean", &L::import_Mean},
          {"import_Min", &L::import_Min},
          {"import_Prod", &L::import_Prod},
          {"import_Sum", &L::import_Sum},
          // Weighted layers (ops_weighted.cpp).
          {"import_BatchNorm", &L::import_BatchNorm},
          {"import_Conv", &L::import_Conv},
          {"import_FullyConnected", &L::import_FullyConnected},
          {"import_MatMul", &L::import_MatMul},
          // Pooling (ops_pool.cpp).
          {"import_MaxPoolWithArgmax", &L::import_MaxPoolWithArgmax},
          {"import_Pool", &L::import_Pool},
          // Recurrent layers and detection heads (ops_heads.cpp).
          {"import_CudnnRNN", &L::import_CudnnRNN},
          {"import_TFLite_Detection_PostProcess", &L::import_TFLite_Detection_PostProcess},
          // Concatenation, padding, packing and reshapes (ops_shape.cpp).
          {"import_Concat", &L::import_Concat},
          {"import_Dropout", &L::import_Dropout},
          {"import_ExpandDims", &L::import_ExpandDims},
          {"import_Flatten", &L::import_Flatten},
          {"import_Pack", &L::import_Pack},
          {"import_Pad", &L::import_Pad},
          {"import_Reshape", &L::import_Reshape},
      },
      &L::import_unknown);
  return table;
}

IrgraphLoader::IrgraphLoader(IrGraphPrefix graph_prefix, std::optional<Ints> default_shape_arg,
                             const IrPluginList& plugins) {
  for (const auto& plugin : plugins) {
    const auto factory = find_plugin_method(plugin, kIrPluginFactoryName);
    if (!factory) continue;
    // The factory sees the loader with only the plug-in importers made so far.
    std::shared_ptr<const IrPluginImporter> importer = factory(*this);
    if (!importer) continue;
    if (auto rewrite = importer->process_graph()) graph_prefix = rewrite(graph_prefix);
    user_ops.push_back(std::move(importer));
  }

  if (const auto* prefix = std::get_if<std::string>(&graph_prefix)) {
    graph = load_protobuf_from_file(*prefix + ".pb");
    if (auto stored = read_ir_weights_file(*prefix + ".npy")) weights = std::move(*stored);
  } else {
    // A graph in memory has no file name to find weights by; handlers then
    // see an empty mapping, as for a model without a weights file.
    graph = std::get<std::shared_ptr<const ir::GraphDef>>(graph_prefix);
    if (!graph) raise_value_error("IR graph: the in-memory graph given is null");
  }
  default_shape = std::move(default_shape_arg);
  // The log file itself is made by the first record; log_path names it then.
  log_.emplace(platform::setup_logger());
}

IrgraphLoader::~IrgraphLoader() = default;

ImportResult IrgraphLoader::run() { return create_nodes(); }

ImportResult IrgraphLoader::create_nodes() {
  if (ran_) raise_value_error("IR import: this loader has already run; make a new one");
  ran_ = true;
  // Every reference names a node, and the loop below imports each IR node
  // onto the record of its name: a second node of one name would replace
  // the record that the readers of the first were shaped from.
  std::unordered_set<std::string_view> seen;
  for (const ir::NodeDef& dnn_node : graph->node())
    if (!seen.insert(dnn_node.name()).second)
      raise_value_error(irgraph::node_label(dnn_node.name()) +
                            ": the graph holds more than one node of this name",
                        dnn_node.name());
  for (const ir::NodeDef& dnn_node : graph->node()) {
    check_stopped();
    // The loop does not skip nodes imported on demand earlier: running the
    // handler again lets a plug-in handler, which on-demand import never
    // asks, write onto the node.
    if (const auto handler = find_user_method(user_ops, handlers().method_name(dnn_node.op()))) {
      handler(dnn_node);
      // A plug-in handler wrote onto what an on-demand import passed
      // through: the node is converted after all.
      std::erase(unsupported_nodes, dnn_node.name());
    } else {
      handlers().call(*this, dnn_node.op(), dnn_node);
    }
  }

  // Every unsupported node has been logged and named by now, so the user
  // sees all of them at once; a model with any of them computes something
  // else, so it is not converted.
  if (!unsupported_nodes.empty()) refuse_unsupported();

  // Isolated nodes go before the outputs are found, so none becomes one.
  nxgraph.remove_nodes_from(isolates(nxgraph));
  // The input list names only nodes the graph still holds, each once: an
  // input that nothing reads was just removed, and one imported on demand
  // and again by the loop was listed by its handler only once.
  std::vector<std::string> inputs;
  for (const auto& name : input_nodes)
    if (nxgraph.has_node(name) && std::find(inputs.begin(), inputs.end(), name) == inputs.end())
      inputs.push_back(name);
  input_nodes = std::move(inputs);

  output_nodes = get_output_nodes();
  print_line("Model imported successfully");
  return ImportResult{std::move(nxgraph), input_nodes, output_nodes};
}

void IrgraphLoader::refuse_unsupported() const {
  const std::string& first = unsupported_nodes.front();
  std::string op;
  for (const ir::NodeDef& dnn_node : graph->node())
    if (dnn_node.name() == first) {
      op = dnn_node.op();
      break;
    }
  const std::size_t count = unsupported_nodes.size();
  throw Error(ErrorKind::unsupported,
              std::to_string(count) + (count == 1 ? " IR node has" : " IR nodes have") +
                  " an operation without a handler and " + (count == 1 ? "was" : "were") +
                  " not converted, the first " + irgraph::node_label(first) + " (operation '" +
                  op + "'); each is described in the log " + log_path,
              first);
}

void add_datatype_keys(ModelGraph& graph) {
  for (auto& [name, record] : graph.nodes()) {
    if (record->has("datatype")) continue;
    if (const Value* dtype = record->find("dtype"); dtype && std::holds_alternative<DType>(*dtype))
      record->set("datatype", *dtype);
    else if (irgraph::op_of(*record) == ops::kExternal)
      record->set("datatype", DType::float32);
  }
}

}  // namespace bryndal
