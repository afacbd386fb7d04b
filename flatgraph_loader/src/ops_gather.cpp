// GATHER, and the comparisons and selections that compute its indices
// (LESS, LESS_EQUAL, GREATER, GREATER_EQUAL, LOGICAL_AND, SELECT_V2 and
// SELECT). A gather at constant indices is a fixed rearrangement:
// folded when its data is constant too (the shape gathers TensorFlow writes
// for a Dense layer on a 3-D or 4-D value), else written as slices of the
// data and their concatenation. A gather at indices the model computes when
// it runs (an Embedding lookup) has no layer to compute it and is refused;
// the comparisons fold constants only, for the same reason, and so do the
// selections, but for selu's form, computed from its input, and a constant
// condition choosing between computed values, computed by masks.

#include <algorithm>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "bryndal/binary_shape.h"
#include "bryndal/fixed_point.h"
#include "bryndal/operation_names.h"
#include "ops_slice.h"

namespace bryndal {
namespace {

constexpr std::size_t kGatherParams = 0;
constexpr std::size_t kGatherIndices = 1;

}  // namespace

namespace flatgraph {

const tflite::Operator* lookup_fed_by(const FlatgraphLoader& loader, std::int32_t tensor) {
  std::vector<std::int32_t> pending{tensor};
  std::set<std::int32_t> seen{tensor};
  while (!pending.empty()) {
    const std::int32_t current = pending.back();
    pending.pop_back();
    for (std::size_t o = 0; o < loader.operator_count(); ++o) {
      const tflite::Operator& op = loader.operator_at(static_cast<std::int64_t>(o));
      for (std::size_t k = 0; k < loader.input_count(op); ++k) {
        if (loader.input_tensor(op, k) != current) continue;
        if (loader.builtin_name(op) == "GATHER" && k == kGatherIndices) return &op;
        for (std::size_t j = 0; j < loader.output_count(op); ++j)
          if (seen.insert(loader.output_tensor(op, j)).second)
            pending.push_back(loader.output_tensor(op, j));
      }
    }
  }
  return nullptr;
}

const char* computed_operands_work(std::string_view type) {
  if (type == "SELECT_V2" || type == "SELECT")
    return "selects between values element by element";
  return type == "LOGICAL_AND" ? "combines truth values" : "compares values";
}

}  // namespace flatgraph

namespace {

using namespace flatgraph::slicing;
using flatgraph::computed_operands_work;
using flatgraph::lookup_fed_by;
using flatgraph::layout::node_label;
using flatgraph::layout::optional_options;
using flatgraph::layout::output_of;
using flatgraph::layout::refuse;
using flatgraph::layout::same_quantization;
constexpr std::size_t kLessX = 0;
constexpr std::size_t kLessY = 1;
constexpr std::size_t kSelectCondition = 0;
constexpr std::size_t kSelectX = 1;
constexpr std::size_t kSelectY = 2;

// A run of consecutive indices: one slice of the data.
struct IndexRun {
  std::int64_t start = 0;
  std::int64_t size = 0;
};

std::vector<IndexRun> consecutive_runs(const Ints& indices) {
  std::vector<IndexRun> runs;
  for (const std::int64_t index : indices) {
    if (!runs.empty() && runs.back().start + runs.back().size == index)
      ++runs.back().size;
    else
      runs.push_back({index, 1});
  }
  return runs;
}

[[noreturn]] void refuse_computed_lookup(const FlatgraphLoader& loader,
                                         const tflite::Operator& gather) {
  const std::string& name = loader.tensor_name(loader.output_tensor(gather, 0));
  const std::string& indices = loader.tensor_name(loader.input_tensor(gather, kGatherIndices));
  throw Error(ErrorKind::unsupported,
              node_label(loader, gather, name) + ": it looks values up at indices '" + indices +
                  "' that the model computes when it runs (an Embedding layer does), and no "
                  "layer of the model file selects data by a computed index",
              name);
}

// A comparison or selection on values known only when the model runs; when
// they become a lookup's indices, the lookup is what the user must hear of.
[[noreturn]] void refuse_computed_operands(const FlatgraphLoader& loader,
                                           const tflite::Operator& op, const std::string& name) {
  if (const tflite::Operator* lookup = lookup_fed_by(loader, loader.output_tensor(op, 0)))
    refuse_computed_lookup(loader, *lookup);
  refuse(loader, op, name,
         std::string("its operands are computed when the model runs, and no layer of the model "
                     "file ") +
             computed_operands_work(loader.builtin_name(op)));
}

// Both records hold unquantised constants of the shapes they declare.
const Tensor* plain_constant(const NodeAttributes& record) {
  const Value* value = record.find("np_tensor");
  const Tensor* stored = value ? std::get_if<Tensor>(value) : nullptr;
  if (!stored || Ints(stored->shape()) != record.output_shape() || QuantParams::read(record))
    return nullptr;
  return stored;
}

// where(condition, x, y) of constants broadcast to `shape`, element by
// element on the stored bytes of x and y, which share one element type.
Tensor select_values(const Tensor& condition, const Tensor& x, const Tensor& y, const Ints& shape) {
  const Tensor chosen = condition.astype(DType::boolean).broadcast_to(shape);
  const Tensor first = x.broadcast_to(shape);
  const Tensor second = y.broadcast_to(shape);
  const std::size_t width = first.size() == 0 ? 0 : first.nbytes() / first.size();
  const auto flags = chosen.bytes();
  const auto a = first.bytes();
  const auto b = second.bytes();
  std::vector<std::uint8_t> out(first.nbytes());
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const auto& from = flags[i] ? a : b;
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(i * width), width,
                out.begin() + static_cast<std::ptrdiff_t>(i * width));
  }
  return Tensor::from_bytes(first.dtype(), shape, out);
}

void add_constant(FlatgraphLoader& loader, const flatgraph::layout::OutputTensor& output,
                  const Tensor& value) {
  loader.nxgraph.add_node(output.name, {{"op", std::string(ops::kConstant)},
                                        {"datatype", output.datatype},
                                        {"output_shape", Ints(value.shape())},
                                        {"np_tensor", value}});
  loader.tensor_map[output.index] = output.name;
}

// The stored values of quantised constants as TensorFlow Lite compares
// them: less the zero point, shifted left by 8 and times the scale held as
// a 31-bit fraction, rounded as its kernels round. Those kernels compare
// int8 or uint8 operands of one type only, each of one scale below 1 (they
// stop on any other), whatever else quantises them.
std::pair<Tensor, Tensor> comparable_quantised(const FlatgraphLoader& loader,
                                               const tflite::Operator& op,
                                               const std::string& name) {
  std::vector<Tensor> rescaled;
  DType first_type = DType::boolean;
  for (const std::size_t position : {kLessX, kLessY}) {
    const std::string& operand = loader.input_node(op, position);
    const NodeAttributes& record = loader.nxgraph.node(operand);
    const Value* value = record.find("np_tensor");
    const Tensor* stored = value ? std::get_if<Tensor>(value) : nullptr;
    if (!stored || Ints(stored->shape()) != record.output_shape())
      refuse_computed_operands(loader, op, name);
    const std::optional<QuantParams> quant = QuantParams::read(record);
    const DType type = stored->dtype();
    const std::string label = "its operand '" + operand + "'";
    if (type != DType::int8 && type != DType::uint8)
      refuse(loader, op, name,
             label + " is quantised " + std::string(dtype_name(type)) +
                 "; TensorFlow Lite compares quantised int8 and uint8 values only");
    if (position == kLessY && type != first_type)
      refuse(loader, op, name, "its operands are " + std::string(dtype_name(first_type)) +
                                   " and " + std::string(dtype_name(type)) +
                                   "; TensorFlow Lite compares values of one type only");
    first_type = type;
    const std::vector<double> scales =
        quant ? quant->quant_scale.as_doubles() : std::vector<double>{};
    const double scale = scales.empty() ? 0.0 : scales.front();
    if (scales.size() > 1)
      refuse(loader, op, name,
             label + " has " + std::to_string(scales.size()) +
                 " scales; TensorFlow Lite compares quantised values by one scale each");
    if (!(scale > 0.0 && scale < 1.0)) {
      std::ostringstream text;
      text << label << " has scale " << scale
           << "; TensorFlow Lite compares quantised values by scales above 0 and below 1 only, "
              "and stops on others";
      refuse(loader, op, name, text.str());
    }
    const std::int64_t zero = quant->zero_point.as_int64s().front();
    const fixed_point::FixedMultiplier multiplier = fixed_point::fixed_multiplier(scale);
    std::vector<std::int32_t> values;
    for (const std::int64_t q : stored->as_int64s())
      values.push_back(fixed_point::multiply_by_fixed(
          static_cast<std::int32_t>((q - zero) * 256), multiplier));
    rescaled.push_back(Tensor::from_vector<std::int32_t>(std::move(values), stored->shape()));
  }
  return {rescaled[0], rescaled[1]};
}

bool either_quantised(const FlatgraphLoader& loader, const tflite::Operator& op) {
  return QuantParams::read(loader.nxgraph.node(loader.input_node(op, kLessX))) ||
         QuantParams::read(loader.nxgraph.node(loader.input_node(op, kLessY)));
}

// A comparison (or logical and) of two constants, folded: quantised ones as
// TensorFlow Lite compares them; of computed values, refused.
template <class Compare>
void fold_comparison(FlatgraphLoader& loader, const tflite::Operator& op, Compare compare) {
  const auto output = output_of(loader, op);
  if (either_quantised(loader, op)) {
    const auto [x, y] = comparable_quantised(loader, op, output.name);
    return add_constant(loader, output, compare(x, y));
  }
  const Tensor* x = plain_constant(loader.nxgraph.node(loader.input_node(op, kLessX)));
  const Tensor* y = plain_constant(loader.nxgraph.node(loader.input_node(op, kLessY)));
  if (!x || !y) refuse_computed_operands(loader, op, output.name);
  add_constant(loader, output, compare(*x, *y));
}

// The first form's condition as one that broadcasts: its choices share one
// shape, and it has that shape, is one value, or counts their first extent
// (one flag per row, which a trailing [1, ...] spreads over the row).
Tensor first_form_condition(const FlatgraphLoader& loader, const tflite::Operator& op,
                            const std::string& name, const Tensor& condition) {
  const Ints x = loader.nxgraph.node(loader.input_node(op, kSelectX)).output_shape();
  const Ints y = loader.nxgraph.node(loader.input_node(op, kSelectY)).output_shape();
  if (x != y) refuse(loader, op, name, "its two choices are of different shapes");
  const Ints c(condition.shape());
  if (c == x || c.empty() || condition.size() == 1) return condition;
  if (c.size() == 1 && !x.empty() && c[0] == x[0]) {
    Ints rows(x.size(), 1);
    rows[0] = c[0];
    return condition.reshape(rows);
  }
  refuse(loader, op, name,
         "its condition of shape " + shape_to_string(c) + " neither has its choices' shape " +
             shape_to_string(x) + " nor counts their first extent");
}

// where(c, x, y) of a constant condition and float32 choices of which one at
// least is computed: x * c + y * (1 - c), the constant choices' part folded
// into one constant added last. Multiplying by 1 and adding 0 keeps a value
// exactly, and by 0 it leaves -0 or +0 to the other choice, so every finite
// value comes out as the selection gives it.
void add_masked_choice(FlatgraphLoader& loader, const std::string& name,
                       const tflite::Operator& op, const Tensor& condition, const Ints& shape) {
  const Tensor* x = plain_constant(loader.nxgraph.node(loader.input_node(op, kSelectX)));
  const Tensor* y = plain_constant(loader.nxgraph.node(loader.input_node(op, kSelectY)));
  const Tensor chosen = condition.astype(DType::float32);
  const Tensor other = subtract(Tensor::full(DType::float32, {}, 1.0), chosen);
  const Tensor zero = Tensor::full(DType::float32, {}, 0.0);
  std::set<std::string> planned;
  const auto plan = [&](const std::string& suffix) {
    return *planned.insert(flatgraph::free_node_name(loader, name + suffix, planned)).first;
  };
  const auto constant = [&](const std::string& node, const Tensor& value) {
    add_node_reading(loader.nxgraph, node,
                     {{"op", std::string(ops::kConstant)},
                      {"output_shape", Ints(value.shape())},
                      {"datatype", DType::float32},
                      {"np_tensor", value}},
                     {});
  };
  const auto step = [&](const std::string& node, const char* type, const std::string& a,
                        const std::string& b) {
    const Ints out = calc_binary_shape(loader.nxgraph.node(a).output_shape(),
                                       loader.nxgraph.node(b).output_shape());
    add_node_reading(loader.nxgraph, node,
                     {{"op", std::string(type)},
                      {"x", NodeRef{a}},
                      {"y", NodeRef{b}},
                      {"activation", std::string(ops::kNoActivation)},
                      {"datatype", DType::float32},
                      {"output_shape", out}},
                     {a, b});
  };
  std::vector<std::string> parts;
  const auto masked = [&](std::size_t position, const Tensor& mask, const char* suffix) {
    const std::string value = loader.input_node(op, position);
    const std::string factor = plan(std::string(suffix) + "_mask");
    const std::string product = plan(suffix);
    constant(factor, mask);
    step(product, ops::kMul, value, factor);
    parts.push_back(product);
  };
  if (!x) masked(kSelectX, chosen, "_bd_chosen");
  if (!y) masked(kSelectY, other, "_bd_otherwise");
  if (x || y) {
    const std::string fixed = plan("_bd_fixed");
    constant(fixed, select_values(condition, x ? *x : zero, y ? *y : zero, shape));
    parts.push_back(fixed);
  }
  step(name, ops::kAdd, parts.at(0), parts.at(1));
}

// SELECT_V2 broadcasts its three operands; SELECT (the first form) selects
// between choices of one shape. selu's form is computed from its input; a
// constant condition picks between computed float32 values by masks; three
// constants fold; a condition computed when the model runs is refused.
void import_selection(FlatgraphLoader& loader, const tflite::Operator& op, bool broadcasts) {
  const auto output = output_of(loader, op);
  if (const std::optional<flatgraph::SeluForm> selu = flatgraph::selu_form(loader, op)) {
    flatgraph::add_selu(loader, output.name, *selu);
    loader.tensor_map[output.index] = output.name;
    return;
  }
  const NodeAttributes& x_node = loader.nxgraph.node(loader.input_node(op, kSelectX));
  const NodeAttributes& y_node = loader.nxgraph.node(loader.input_node(op, kSelectY));
  const Tensor* given = plain_constant(loader.nxgraph.node(loader.input_node(op, kSelectCondition)));
  const Tensor* x = plain_constant(x_node);
  const Tensor* y = plain_constant(y_node);
  if (!given) refuse_computed_operands(loader, op, output.name);
  const Tensor condition =
      broadcasts ? *given : first_form_condition(loader, op, output.name, *given);
  if (x_node.datatype() != y_node.datatype())
    refuse(loader, op, output.name, "its two choices are of different element types");
  const Ints shape =
      calc_binary_shape(calc_binary_shape(Ints(condition.shape()), x_node.output_shape()),
                        y_node.output_shape());
  if (x && y) return add_constant(loader, output, select_values(condition, *x, *y, shape));
  NodeAttributes stored;
  loader.copy_quantization(output.index, stored);
  const bool quantised =
      QuantParams::read(x_node) || QuantParams::read(y_node) || QuantParams::read(stored);
  if (output.datatype != DType::float32 || x_node.datatype() != DType::float32 || quantised)
    refuse_computed_operands(loader, op, output.name);
  add_masked_choice(loader, output.name, op, condition, shape);
  loader.tensor_map[output.index] = output.name;
}

}  // namespace

void FlatgraphLoader::import_GATHER(const tflite::Operator& op) {
  const auto output = output_of(*this, op);
  const std::string& params_name = input_node(op, kGatherParams);
  const NodeAttributes& params = nxgraph.node(params_name);
  const NodeAttributes& indices = nxgraph.node(input_node(op, kGatherIndices));
  if (!indices.has("np_tensor")) refuse_computed_lookup(*this, op);

  const auto* options = optional_options<tflite::GatherOptions>(*this, op);
  if (options && options->batch_dims() != 0)
    refuse_form(*this, op, output.name, "a gather with batch_dims " +
                                            std::to_string(options->batch_dims()));
  const Ints& shape = known_shape(*this, op, output.name, params);
  const auto rank = static_cast<std::int64_t>(shape.size());
  if (rank == 0) refuse(*this, op, output.name, "its data '" + params_name + "' is a scalar");
  const auto axis = static_cast<std::size_t>(flatgraph::layout::checked_axis(
      *this, op, output.name, options ? options->axis() : 0, rank, "axis"));
  const Ints values = flatgraph::layout::integer_operand(*this, op, output.name, kGatherIndices,
                                                         "indices");
  // TensorFlow Lite fails on an index outside the axis; none is wrapped.
  for (const std::int64_t index : values) {
    if (index < 0 || index >= shape[axis])
      refuse(*this, op, output.name,
             "index " + std::to_string(index) + " lies outside [0, " +
                 std::to_string(shape[axis]) + ") of axis " + std::to_string(axis) + " of '" +
                 params_name + "'");
  }
  const Ints index_shape = declared_operand_shape(*this, op, kGatherIndices, indices);
  Ints output_shape(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(axis));
  output_shape.insert(output_shape.end(), index_shape.begin(), index_shape.end());
  output_shape.insert(output_shape.end(), shape.begin() + static_cast<std::ptrdiff_t>(axis) + 1,
                      shape.end());
  // The indices' values along the axis, before their own shape is put in.
  Ints gathered_shape = shape;
  gathered_shape[axis] = static_cast<std::int64_t>(values.size());

  NodeAttributes quantised{{"datatype", output.datatype}};
  copy_quantization(output.index, quantised);
  // The gather copies stored values, which stand for the output's real
  // values only when both are quantised alike.
  if (!same_quantization(params, quantised))
    refuse(*this, op, output.name,
           "its output is quantised otherwise than its data, and the gather copies stored values");

  const std::vector<IndexRun> runs = consecutive_runs(values);
  if (const Tensor* stored = foldable_value(params, quantised)) {
    std::vector<Tensor> parts;
    for (const IndexRun& run : runs)
      parts.push_back(slice_value(*stored, piece_along(shape, axis, run.start, run.size)));
    const Tensor joined = parts.size() == 1
                              ? parts.front()
                              : Tensor::concatenate(parts, static_cast<std::int64_t>(axis));
    NodeAttributes record{{"op", std::string(ops::kConstant)},
                          {"datatype", output.datatype},
                          {"output_shape", output_shape},
                          {"np_tensor", joined.reshape(output_shape)}};
    copy_quantization(output.index, record);
    nxgraph.add_node(output.name, record);
    tensor_map[output.index] = output.name;
    return;
  }

  // One slice per run, a concatenation of several, and a reshape where the
  // indices' own shape differs from one axis of their count.
  std::set<std::string> planned;
  const bool reshaped = gathered_shape != output_shape;
  const bool joined = runs.size() > 1;
  std::vector<std::pair<std::string, NodeAttributes>> nodes;
  NodeRefs pieces;
  for (const IndexRun& run : runs) {
    const std::string piece = joined || reshaped
                                  ? helper_name(*this, output.name + "_bd_gather_slice", planned)
                                  : output.name;
    NodeAttributes slice = slice_record(params_name, piece_along(shape, axis, run.start, run.size),
                                        false, output.datatype);
    copy_quantization(output.index, slice);
    nodes.emplace_back(piece, std::move(slice));
    pieces.push_back(NodeRef{piece});
  }
  std::string last = nodes.back().first;
  if (joined) {
    last = reshaped ? helper_name(*this, output.name + "_bd_gather_concat", planned) : output.name;
    NodeAttributes concat{{"op", std::string(ops::kConcat)},
                          {"values", pieces},
                          {"axis", static_cast<std::int64_t>(axis)},
                          {"activation", std::string(ops::kNoActivation)},
                          {"datatype", output.datatype},
                          {"output_shape", gathered_shape}};
    copy_quantization(output.index, concat);
    nodes.emplace_back(last, std::move(concat));
  }
  if (reshaped) {
    NodeAttributes reshape = reshape_record(last, output.datatype, output_shape);
    copy_quantization(output.index, reshape);
    nodes.emplace_back(output.name, std::move(reshape));
  }
  for (auto& [name, record] : nodes) {
    std::vector<std::string> operands;
    if (const Value* input = record.find("input"))
      operands.push_back(std::get<NodeRef>(*input).name);
    if (const Value* list = record.find("values"))
      operands = operand_names(std::get<NodeRefs>(*list));
    add_node_reading(nxgraph, name, record, operands);
  }
  tensor_map[output.index] = output.name;
}

void FlatgraphLoader::import_LESS(const tflite::Operator& op) {
  fold_comparison(*this, op, [](const Tensor& x, const Tensor& y) { return less(x, y); });
}

void FlatgraphLoader::import_LESS_EQUAL(const tflite::Operator& op) {
  fold_comparison(*this, op, [](const Tensor& x, const Tensor& y) { return less_equal(x, y); });
}

void FlatgraphLoader::import_GREATER_EQUAL(const tflite::Operator& op) {
  fold_comparison(*this, op, [](const Tensor& x, const Tensor& y) { return less_equal(y, x); });
}

// x > y is y < x. A comparison that only selu's selections read makes no
// node: they compute selu from x.
void FlatgraphLoader::import_GREATER(const tflite::Operator& op) {
  const Tensor* x = plain_constant(nxgraph.node(input_node(op, kLessX)));
  const Tensor* y = plain_constant(nxgraph.node(input_node(op, kLessY)));
  if (!(x && y) && flatgraph::read_only_by_selu(*this, op)) return;
  fold_comparison(*this, op, [](const Tensor& a, const Tensor& b) { return less(b, a); });
}

void FlatgraphLoader::import_LOGICAL_AND(const tflite::Operator& op) {
  fold_comparison(*this, op, [](const Tensor& x, const Tensor& y) {
    return multiply(x.astype(DType::boolean), y.astype(DType::boolean)).astype(DType::boolean);
  });
}

void FlatgraphLoader::import_SELECT_V2(const tflite::Operator& op) { import_selection(*this, op, true); }

void FlatgraphLoader::import_SELECT(const tflite::Operator& op) { import_selection(*this, op, false); }

}  // namespace bryndal
