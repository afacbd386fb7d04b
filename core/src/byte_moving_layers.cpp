/*
 * Finds layers that would pass on bytes in a form other than the one their input was stored in.
 * Each node is reduced to a StoredForm of element type, scale and zero point, and agree() compares
 * two of them. stored_form_problem() applies this to a layer and its inputs in the graph and words
 * the first mismatch, while requantising_quant() builds the node that converts values to a wanted
 * form.
 */
#include "bryndal/byte_moving_layers.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "bryndal/operation_names.h"

namespace bryndal {
namespace byte_moving_layers_cpp {

// An operation added here is looked up under the key that byte_moving_input_key() gives, so one
// that keeps its inputs elsewhere needs a case there too.
constexpr std::array<std::string_view, 6> kByteMovingOps{
    ops::kConcat, ops::kCopy, ops::kPad, ops::kReshape, ops::kSlice, ops::kTranspose};

// How a node stores its values; a key the node does not carry, or does not
// carry in its usual form, is left out.
struct StoredForm {
  std::optional<DType> type;
  std::optional<std::vector<double>> scale;
  std::optional<std::vector<double>> zero;
};

// String and complex tensors are left out because their elements are not single real numbers.
std::optional<std::vector<double>> numbers_of(const NodeAttributes& node, std::string_view key) {
  const Value* held = node.find(key);
  const auto* tensor = held ? std::get_if<Tensor>(held) : nullptr;
  if (!tensor || tensor->dtype() == DType::string || is_complex(tensor->dtype()))
    return std::nullopt;
  return tensor->as_doubles();
}

StoredForm stored_form(const NodeAttributes& node) {
  StoredForm form;
  const Value* type = node.find("datatype");
  if (const auto* held = type ? std::get_if<DType>(type) : nullptr) form.type = *held;
  form.scale = numbers_of(node, "quant_scale");
  form.zero = numbers_of(node, "zero_point");
  return form;
}

// A scale left on a float node does not count, since its bytes are then plain floats.
bool quantised_integers(const StoredForm& form) {
  return form.type && is_integer(*form.type) && form.scale && form.zero;
}

std::string number_text(double value) {
  char text[40];
  // Nine significant digits tell any two 32-bit floats apart, so scales of that precision that
  // differ also print differently.
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

std::string numbers_text(const std::vector<double>& values) {
  if (values.size() == 1) return number_text(values.front());
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i)
    text += (i ? ", " : "") + number_text(values[i]);
  return text + "]";
}

std::string describe(const StoredForm& form) {
  std::string text = form.type ? std::string(dtype_name(*form.type)) : "an unstated type";
  if (quantised_integers(form))
    text += " of scale " + numbers_text(*form.scale) + " and zero point " + numbers_text(*form.zero);
  return text;
}

// Only a known difference counts, so an unstated type or missing quantisation agrees with whatever
// it meets. Two int8 nodes with zero point 0 and scales 0.5 and 0.25 disagree: the byte 4 means
// 2.0 in one and 1.0 in the other. The comparison is exact, and a single scale differs from a list
// that repeats it.
bool agree(const StoredForm& a, const StoredForm& b) {
  if (a.type && b.type && *a.type != *b.type) return false;
  if (!quantised_integers(a) || !quantised_integers(b)) return true;
  return *a.scale == *b.scale && *a.zero == *b.zero;
}

}  // namespace byte_moving_layers_cpp

using namespace byte_moving_layers_cpp;

bool moves_bytes(std::string_view op) {
  return std::find(kByteMovingOps.begin(), kByteMovingOps.end(), op) != kByteMovingOps.end();
}

std::string_view byte_moving_input_key(std::string_view op) {
  return op == ops::kConcat ? "values" : "input";
}

// Empty for a copy, whose source is compared with its target and not with the copy itself;
// stored_form_problem() finds that pair on its own. An input held as anything but a reference or a
// list of them also gives no names.
std::vector<std::string> byte_moving_inputs(const NodeAttributes& layer) {
  const std::string* op = layer.find_op();
  if (!op || !moves_bytes(*op) || *op == ops::kCopy) return {};
  const Value* held = layer.find(byte_moving_input_key(*op));
  std::vector<std::string> names;
  if (const auto* ref = held ? std::get_if<NodeRef>(held) : nullptr) {
    names.push_back(ref->name);
  } else if (const auto* refs = held ? std::get_if<NodeRefs>(held) : nullptr) {
    for (const NodeRef& each : *refs) names.push_back(each.name);
  }
  return names;
}

bool stored_alike(const NodeAttributes& a, const NodeAttributes& b) {
  return agree(stored_form(a), stored_form(b));
}

bool quantised_integer(const NodeAttributes& node) { return quantised_integers(stored_form(node)); }

// Takes over just the keys that `form` carries, so a form without quant_axis gives a node without
// one. A null output_shape leaves that key out.
NodeAttributes requantising_quant(const std::string& source, const NodeAttributes& form,
                                  const Value* output_shape) {
  NodeAttributes quant{{"op", std::string(ops::kQuant)}, {"x", NodeRef{source}}};
  for (const char* key : {"datatype", "quant_scale", "zero_point", "quant_axis"})
    if (const Value* value = form.find(key)) quant.set(key, *value);
  if (output_shape) quant.set("output_shape", *output_shape);
  return quant;
}

std::optional<std::string> stored_form_problem(const ModelGraph& graph,
                                               const NodeAttributes& layer) {
  const std::string* op = layer.find_op();
  if (!op || !moves_bytes(*op)) return std::nullopt;
  // A copy has no form of its own: the bytes of its input land in its
  // target's buffer, which readers of the target read in the target's form.
  const NodeAttributes* own = &layer;
  std::vector<std::string> sources = byte_moving_inputs(layer);
  if (*op == ops::kCopy) {
    const Value* target = layer.find("target");
    const auto* ref = target ? std::get_if<NodeRef>(target) : nullptr;
    const Value* input = layer.find("input");
    const auto* source = input ? std::get_if<NodeRef>(input) : nullptr;
    // Without both references and a target in the graph there is no form to compare, so the copy
    // is passed over, not reported.
    if (!ref || !source || !graph.has_node(ref->name)) return std::nullopt;
    own = &graph.node(ref->name);
    sources = {source->name};
  }
  const StoredForm form = stored_form(*own);
  for (const std::string& source : sources) {
    // A name that is not a node of the graph has no stored form to look up.
    if (!graph.has_node(source)) continue;
    const StoredForm theirs = stored_form(graph.node(source));
    if (agree(form, theirs)) continue;
    // A copy between a float and an integer node is the caller's pairing,
    // written as asked; a difference of quantisation is the converter's to
    // mend, and the copy's insertion requantises it.
    if (*op == ops::kCopy && !(quantised_integers(form) && quantised_integers(theirs))) continue;
    const std::string whose = *op == ops::kCopy ? "its target stores" : "it stores";
    return whose + " its values as " + describe(form) + ", but its input '" + source +
           "' stores them as " + describe(theirs) + "; a layer that copies bytes reads them as its input stored them";
  }
  return std::nullopt;
}

}  // namespace bryndal
