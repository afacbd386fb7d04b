// The element types of the model's inputs and outputs, on request: a
// conversion node behind an input or an output lets the rest of the network
// compute on the data it had before.

#include <algorithm>
#include <string>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/graph_edit.h"
#include "bryndal/operation_names.h"
#include "bryndal/optimizer.h"
#include "bryndal/output_lines.h"
#include "passes_quant_support.h"

namespace bryndal {
namespace quant_io {

using quant_passes::datatype_of;
using quant_passes::is_8bit;
using quant_passes::moved_zero_point;

constexpr const char* kPostDequantSuffix = "_bd_post_dequant";
constexpr const char* kInputQuantSuffix = "_bd_quant";
constexpr const char* kPostQuantSuffix = "_bd_post_quant";
// 1/128: a float input in [-1, 1) fills the 8-bit range.
constexpr float kInputScale = 0.0078125f;

void set_quant(NodeAttributes& record, DType type, const Tensor& scale, const Tensor& zero_point,
               const Value& axis) {
  record.set("datatype", type);
  record.set("quant_scale", scale);
  record.set("zero_point", zero_point);
  record.set("quant_axis", axis);
}

// A `dequant` of `source` to float32, not yet consumed by anything.
std::string add_dequant(BryndalOptimizer& driver, const std::string& source) {
  ModelGraph& graph = driver.qz_nx_graph;
  return add_made_node(driver, source + kPostDequantSuffix,
                       {{"op", std::string(ops::kDequant)},
                        {"x", NodeRef{source}},
                        {"datatype", DType::float32},
                        {"output_shape", graph.node(source).output_shape()}},
                       {source});
}

// A `quant` of `source` carrying the given quantisation, not yet consumed.
std::string add_quant(BryndalOptimizer& driver, const std::string& source,
                      const std::string& suffix, DType type, const Tensor& scale,
                      const Tensor& zero_point, const Value& axis) {
  ModelGraph& graph = driver.qz_nx_graph;
  NodeAttributes record{{"op", std::string(ops::kQuant)}, {"x", NodeRef{source}}};
  record.set("quant_scale", scale);
  record.set("zero_point", zero_point);
  record.set("quant_axis", axis);
  record.set("datatype", type);
  record.set("output_shape", graph.node(source).output_shape());
  return add_made_node(driver, source + suffix, std::move(record), {source});
}

// The names in list order, each once.
std::vector<std::string> distinct_names(const std::vector<std::string>& names) {
  std::vector<std::string> result;
  for (const std::string& name : names)
    if (std::find(result.begin(), result.end(), name) == result.end()) result.push_back(name);
  return result;
}

void replace_output(BryndalOptimizer& driver, const std::string& old_name,
                    const std::string& new_name) {
  std::replace(driver.orig_outputs.begin(), driver.orig_outputs.end(), old_name, new_name);
}

Value axis_of(const NodeAttributes& record) {
  const Value* axis = record.find("quant_axis");
  return axis ? *axis : Value{std::int64_t{0}};
}

// A float input whose first consumer is not a quant: it is quantised with
// the fixed input scale and a dequant hands its consumers real values again.
void quantise_float_input(BryndalOptimizer& driver, const std::string& input, DType wanted) {
  ModelGraph& graph = driver.qz_nx_graph;
  const Tensor zero = wanted == DType::uint8 ? Tensor::from_vector<std::uint8_t>({128}, {1})
                                             : Tensor::from_vector<std::int8_t>({0}, {1});
  set_quant(graph.node(input), wanted, Tensor::from_vector<float>({kInputScale}, {1}), zero,
            std::int64_t{0});
  // An input nothing reads needs no dequant behind it.
  if (graph.out_degree(input) == 0) return;
  const std::vector<std::string> consumers = graph.successors(input);
  const std::string dequant = add_dequant(driver, input);
  move_consumers(graph, consumers, input, dequant);
}

// A float input whose first consumer `quant` takes over that node's
// quantisation. Its other consumers computed on floats: they read a dequant
// of the now quantised input instead.
void absorb_input_quant(BryndalOptimizer& driver, const std::string& input,
                        const std::string& quant, DType wanted) {
  ModelGraph& graph = driver.qz_nx_graph;
  const NodeAttributes quant_record = graph.node(quant);
  const DType quant_type = quant_record.datatype();
  std::vector<std::string> others = graph.successors(input);
  others.erase(std::remove(others.begin(), others.end(), quant), others.end());

  NodeAttributes& record = graph.node(input);
  set_quant(record, quant_type, quant_record.tensor("quant_scale"),
            quant_record.tensor("zero_point"), axis_of(quant_record));
  if (!others.empty()) {
    const std::string dequant = add_dequant(driver, input);
    move_consumers(graph, others, input, dequant);
  }
  if (quant_type != wanted) {
    // The quant node stays and converts between the two 8-bit types.
    record.set("zero_point", moved_zero_point(record.tensor("zero_point"), wanted));
    record.set("datatype", wanted);
    return;
  }
  // The input now produces what the quant node produced.
  replace_output(driver, quant, input);
  PendingEdits edits(driver);
  edits.bypass(quant, input);
  edits.apply();
}

// A quantised input of another type: a quant node with the input's former
// quantisation gives the network the data it had.
void convert_quantised_input(BryndalOptimizer& driver, const std::string& input, DType type,
                             DType wanted) {
  ModelGraph& graph = driver.qz_nx_graph;
  NodeAttributes& record = graph.node(input);
  const Tensor scale = record.tensor("quant_scale");
  const Tensor zero_point = record.tensor("zero_point");
  const Value axis = axis_of(record);
  const std::vector<std::string> consumers = graph.successors(input);
  const std::string quant =
      add_quant(driver, input, kInputQuantSuffix, type, scale, zero_point, axis);
  NodeAttributes& changed = graph.node(input);
  changed.set("datatype", wanted);
  if (wanted == DType::float32) {
    for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) changed.erase(key);
  } else {
    changed.set("zero_point", moved_zero_point(zero_point, wanted));
  }
  move_consumers(graph, consumers, input, quant);
}

// One input brought to the requested type; returns whether it changed.
bool adjust_one_input(BryndalOptimizer& driver, const std::string& input, DType wanted) {
  ModelGraph& graph = driver.qz_nx_graph;
  if (!graph.has_node(input)) return false;
  const NodeAttributes& record = graph.node(input);
  const std::optional<DType> type = datatype_of(record);
  if (!type) {
    print_warning("input " + input + " has no element type; it is left as it is.");
    return false;
  }
  if (*type == wanted) return false;
  if (*type == DType::float32) {
    const std::vector<std::string> consumers = graph.successors(input);
    if (!consumers.empty()) {
      const NodeAttributes& first = graph.node(consumers.front());
      const std::optional<DType> quant_type = datatype_of(first);
      // Only an 8-bit quant is taken over: the input then holds exactly
      // what the quant node would have made of it.
      if (first.op() == ops::kQuant && quant_type && is_8bit(*quant_type) &&
          QuantParams::read(first)) {
        absorb_input_quant(driver, input, consumers.front(), wanted);
        return true;
      }
    }
    quantise_float_input(driver, input, wanted);
    return true;
  }
  // A quantised input: its stored values can be read as float32, and
  // between int8 and uint8 they move by 128. Anything else (an index input,
  // int16 data asked as int8) has no exact conversion.
  if (!QuantParams::read(record) || (wanted != DType::float32 && !(is_8bit(*type)))) {
    print_warning("input " + input + " of element type " + std::string(dtype_name(*type)) +
                  " cannot be given the element type " + std::string(dtype_name(wanted)) +
                  "; it is left as it is.");
    return false;
  }
  convert_quantised_input(driver, input, *type, wanted);
  return true;
}

}  // namespace quant_io

bool BryndalOptimizer::adjust_input_type() {
  using namespace quant_io;
  const DType wanted = quant_passes::requested_type("input_type", input_type);
  bool changed = false;
  // One change always ends at the requested type (or leaves the input with
  // a warning), and a name listed twice is converted once.
  for (const std::string& input : distinct_names(orig_inputs))
    if (adjust_one_input(*this, input, wanted)) changed = true;
  return changed;
}

namespace quant_io {

void cannot_adjust_output(const std::string& output, DType type) {
  print_warning("We are unable to adjust output " + output + ". Maintaining as " +
                (type == DType::float32 ? std::string("float") : std::string(dtype_name(type))) +
                ".");
}

// One output brought to the requested type.
bool adjust_one_output(BryndalOptimizer& driver, const std::string& output, DType wanted) {
  ModelGraph& graph = driver.qz_nx_graph;
  if (!graph.has_node(output)) return false;
  NodeAttributes& record = graph.node(output);
  const std::optional<DType> type = datatype_of(record);
  if (!type) {
    print_warning("output " + output + " has no element type; it is left as it is.");
    return false;
  }
  if (*type == wanted) return false;

  if (*type == DType::float32) {
    if (record.op() != ops::kDequant) {
      cannot_adjust_output(output, *type);
      return false;
    }
    const std::string producer = record.ref("x");
    const NodeAttributes& source = graph.node(producer);
    const std::optional<DType> source_type = datatype_of(source);
    const std::optional<QuantParams> source_quant = QuantParams::read(source);
    if (source_type == wanted) {
      replace_output(driver, output, producer);
      if (graph.out_degree(output) == 0) graph.remove_node(output);
      return true;
    }
    // Only the other 8-bit type has an exact move to the requested one.
    if (!source_type || !is_8bit(*source_type) || !source_quant) {
      cannot_adjust_output(output, *type);
      return false;
    }
    const Tensor zero_point = moved_zero_point(source_quant->zero_point, wanted);
    if (graph.out_degree(output) == 0) {
      record.set("op", std::string(ops::kQuant));
      record.set("quant_scale", source_quant->quant_scale);
      record.set("quant_axis", axis_of(source));
      record.set("zero_point", zero_point);
      record.set("datatype", wanted);
      return true;
    }
    // Its consumers compute on the floats it makes: a new quant gives the
    // model output instead.
    const std::string quant = add_quant(driver, output, kPostQuantSuffix, wanted,
                                        source_quant->quant_scale, zero_point, axis_of(source));
    replace_output(driver, output, quant);
    return true;
  }

  const std::optional<QuantParams> quant = QuantParams::read(record);
  if (!quant || (wanted != DType::float32 && !is_8bit(*type))) {
    cannot_adjust_output(output, *type);
    return false;
  }
  if (wanted == DType::float32) {
    replace_output(driver, output, add_dequant(driver, output));
    return true;
  }
  replace_output(driver, output,
                 add_quant(driver, output, kPostQuantSuffix, wanted, quant->quant_scale,
                           moved_zero_point(quant->zero_point, wanted), axis_of(record)));
  return true;
}

}  // namespace quant_io

bool BryndalOptimizer::adjust_output_type() {
  using namespace quant_io;
  const DType wanted = quant_passes::requested_type("output_type", output_type);
  bool changed = false;
  // Every entry of a name listed twice is replaced at its first turn.
  for (const std::string& output : distinct_names(orig_outputs))
    if (adjust_one_output(*this, output, wanted)) changed = true;
  return changed;
}

}  // namespace bryndal
