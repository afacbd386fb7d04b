// GRU: a forward layer unrolled over its time steps into dense, add,
// sigmoid, tanh, mul and sub nodes that share constant gate weights.

#include <algorithm>
#include <cctype>
#include <limits>

#include "bryndal/operation_names.h"
#include "shape_ops.h"

namespace bryndal {
namespace {

using namespace protograph;

constexpr std::size_t kGruX = 0;
constexpr std::size_t kGruW = 1;
constexpr std::size_t kGruR = 2;
constexpr std::size_t kGruB = 3;
constexpr std::size_t kGruSequenceLens = 4;
constexpr std::size_t kGruInitialH = 5;
constexpr int kGruY = 0;
constexpr int kGruYh = 1;

bool same_name_ignoring_case(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char l, char r) {
           return std::tolower(static_cast<unsigned char>(l)) ==
                  std::tolower(static_cast<unsigned char>(r));
         });
}

// The unrolled steps compute the forward layer with sigmoid gates and a
// tanh candidate, X laid out [seq, batch, input]; anything else would be
// imported with a different result.
void refuse_unsupported_gru(const onnx::NodeProto& node, const std::string& where,
                            const std::string& name) {
  const auto refuse = [&](const std::string& why) {
    throw Error(ErrorKind::unsupported, where + ": " + why, name);
  };
  const std::string direction = string_attribute(node, "direction", "forward");
  if (direction != "forward")
    refuse("a GRU of direction '" + direction + "' is not supported (only forward is)");
  if (const auto* activations = find_attribute(node, "activations")) {
    const char* expected[] = {"Sigmoid", "Tanh"};
    bool standard = activations->strings_size() == 2;
    for (int i = 0; standard && i < 2; ++i)
      standard = same_name_ignoring_case(activations->strings(i), expected[i]);
    if (!standard) refuse("GRU activations other than Sigmoid and Tanh are not supported");
  }
  if (find_attribute(node, "clip")) refuse("a GRU with clip is not supported");
  if (int_attribute(node, "layout", 0) != 0)
    refuse("a GRU with layout 1 (batch first) is not supported");
}

// Builds the nodes of one GRU call. Names start with the Y_h output's name
// (or Y's, or the node's), made unique against the graph so that two GRUs
// never share a generated node.
class GruUnroller {
 public:
  GruUnroller(ProtographLoader& loader, const onnx::NodeProto& node)
      : loader_(loader), node_(node), where_(loader.node_label(node)) {}

  void run();

 private:
  std::string out_name(int position) const {
    return node_.output_size() > position ? node_.output(position) : std::string();
  }
  std::string unique_prefix() const;
  std::string step_name(const char* role, std::int64_t step) const {
    return prefix_ + role + std::to_string(step);
  }
  // A gate constant in X's element type.
  void add_constant(const std::string& name, const Tensor& value);
  void add_op(const std::string& name, const char* op,
              std::vector<std::pair<const char*, std::string>> operands, const Ints& shape);
  Tensor weight(std::size_t position, std::int64_t rows, const char* what);
  void add_initial_state();
  void add_gate(std::int64_t step, const char* role, const std::string& x_t,
                const std::string& w, const std::string& r, const std::string& b);
  void add_candidate(std::int64_t step, const std::string& x_t);
  void add_state_update(std::int64_t step);
  void add_outputs();

  ProtographLoader& loader_;
  const onnx::NodeProto& node_;
  const std::string where_;
  std::string prefix_;
  std::string error_subject_;
  DType datatype_ = DType::float32;
  Ints input_shape_;
  std::int64_t hidden_ = 0;
  std::int64_t batch_ = 0;
  std::int64_t seq_len_ = 0;
  bool linear_before_reset_ = false;
  std::vector<std::string> h_list_;
};

std::string GruUnroller::unique_prefix() const {
  std::string base = out_name(kGruYh);
  if (base.empty()) base = out_name(kGruY);
  if (base.empty()) base = node_.name();
  if (base.empty()) base = "gru";
  // Every generated name starts with the prefix and "_bd_": a prefix is
  // taken when a node made so far or a tensor of the model starts so.
  const auto starts_a_name = [](const std::vector<std::string>& names, std::string_view head) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return name.starts_with(head); });
  };
  const std::vector<std::string> made = loader_.nxgraph.node_names();
  const std::vector<std::string> model = loader_.import_nxgraph.node_names();
  return first_free_name(base, [&](std::string_view candidate) {
    const std::string head = std::string(candidate) + "_bd_";
    return starts_a_name(made, head) || starts_a_name(model, head);
  });
}

void GruUnroller::add_constant(const std::string& name, const Tensor& value) {
  const Tensor typed = value.astype(datatype_);
  loader_.nxgraph.add_node(name, {{"op", text(ops::kConstant)},
                                  {"datatype", datatype_},
                                  {"format", text("none")},
                                  {"output_shape", Ints(typed.shape())},
                                  {"np_tensor", typed}});
}

void GruUnroller::add_op(const std::string& name, const char* op,
                         std::vector<std::pair<const char*, std::string>> operands,
                         const Ints& shape) {
  NodeAttributes record{{"op", text(op)}};
  std::vector<std::string> producers;
  for (const auto& [key, producer] : operands) {
    record.set(key, NodeRef{producer});
    producers.push_back(producer);
  }
  record.set("datatype", datatype_);
  record.set("format", text("none"));
  record.set("output_shape", shape);
  add_node_reading(loader_.nxgraph, name, std::move(record), producers);
}

// W or R as [rows, columns] for the one direction.
Tensor GruUnroller::weight(std::size_t position, std::int64_t rows, const char* what) {
  const NodeAttributes& record = loader_.operand(node_, position);
  const std::optional<Tensor> value = full_value(record);
  if (!value) {
    raise_value_error(where_ + ": the " + std::string(what) +
                          " weights are computed at run time; they must be constants",
                      error_subject_);
  }
  if (value->rank() != 3 || value->shape()[0] != 1 || value->shape()[1] != rows) {
    raise_value_error(where_ + ": the " + std::string(what) + " weights have shape " +
                          shape_to_string(Ints(value->shape())) + ", not [1, " +
                          std::to_string(rows) + ", n]",
                      error_subject_);
  }
  return value->reshape(Shape{value->shape()[1], value->shape()[2]});
}

void GruUnroller::add_initial_state() {
  const std::string init = prefix_ + "_bd_gru_init_h";
  const Ints state{batch_, hidden_};
  if (loader_.has_input(node_, kGruInitialH)) {
    const std::string& h_name = loader_.input_name(node_, kGruInitialH);
    const Ints h_shape = full_shape(loader_.operand(node_, kGruInitialH));
    if (h_shape.size() != 3 || h_shape[0] != 1 || h_shape[2] != hidden_) {
      raise_value_error(where_ + ": initial_h has shape " + shape_to_string(h_shape) +
                            ", not [1, batch, " + std::to_string(hidden_) + "]",
                        error_subject_);
    }
    add_op(init, ops::kReshape, {{"input", h_name}}, {h_shape[0] * h_shape[1], h_shape[2]});
  } else {
    // ONNX starts from a zero state when initial_h is omitted.
    const std::int64_t rows = batch_ < 0 ? loader_.batch : batch_;
    add_constant(init, Tensor::zeros(datatype_, Shape{rows, hidden_}));
  }
  h_list_ = {init};
}

void GruUnroller::add_gate(std::int64_t step, const char* role, const std::string& x_t,
                           const std::string& w, const std::string& r, const std::string& b) {
  const Ints shape{batch_, hidden_};
  const std::string base = std::string("_bd_gru_") + role;
  const std::string t1 = step_name((base + "1_").c_str(), step);
  const std::string t2 = step_name((base + "2_").c_str(), step);
  const std::string t3 = step_name((base + "3_").c_str(), step);
  const std::string t4 = step_name((base + "4_").c_str(), step);
  add_op(t1, ops::kDense, {{"A", x_t}, {"B", w}}, shape);
  add_op(t2, ops::kDense, {{"A", h_list_.back()}, {"B", r}}, shape);
  add_op(t3, ops::kAdd, {{"x", t1}, {"y", t2}}, shape);
  add_op(t4, ops::kAdd, {{"x", t3}, {"y", b}}, shape);
  add_op(step_name((base + "_").c_str(), step), ops::kSigmoid, {{"x", t4}}, shape);
}

void GruUnroller::add_candidate(std::int64_t step, const std::string& x_t) {
  const Ints shape{batch_, hidden_};
  const std::string ht1 = step_name("_bd_gru_ht1_", step);
  const std::string ht2 = step_name("_bd_gru_ht2_", step);
  const std::string ht3 = step_name("_bd_gru_ht3_", step);
  const std::string ht4 = step_name("_bd_gru_ht4_", step);
  const std::string ht5 = step_name("_bd_gru_ht5_", step);
  const std::string ht6 = step_name("_bd_gru_ht6_", step);
  const std::string rt = step_name("_bd_gru_rt_", step);
  const std::string& previous = h_list_.back();
  add_op(ht1, ops::kDense, {{"A", x_t}, {"B", prefix_ + "_bd_wh"}}, shape);
  if (linear_before_reset_) {
    add_op(ht2, ops::kDense, {{"A", previous}, {"B", prefix_ + "_bd_rh"}}, shape);
    add_op(ht3, ops::kAdd, {{"x", ht2}, {"y", prefix_ + "_bd_brh"}}, shape);
    add_op(ht4, ops::kMul, {{"x", rt}, {"y", ht3}}, shape);
  } else {
    add_op(ht2, ops::kMul, {{"x", rt}, {"y", previous}}, shape);
    add_op(ht3, ops::kDense, {{"A", ht2}, {"B", prefix_ + "_bd_rh"}}, shape);
    add_op(ht4, ops::kAdd, {{"x", ht3}, {"y", prefix_ + "_bd_brh"}}, shape);
  }
  add_op(ht5, ops::kAdd, {{"x", ht1}, {"y", ht4}}, shape);
  add_op(ht6, ops::kAdd, {{"x", ht5}, {"y", prefix_ + "_bd_bwh"}}, shape);
  add_op(step_name("_bd_gru_ht_", step), ops::kTanh, {{"x", ht6}}, shape);
}

void GruUnroller::add_state_update(std::int64_t step) {
  const Ints shape{batch_, hidden_};
  const std::string zt = step_name("_bd_gru_zt_", step);
  const std::string ht1 = step_name("_bd_gru_Ht1_", step);
  const std::string ht2 = step_name("_bd_gru_Ht2_", step);
  const std::string ht3 = step_name("_bd_gru_Ht3_", step);
  const std::string state = step_name("_bd_gru_Ht_", step);
  add_op(ht1, ops::kSub, {{"x", prefix_ + "_bd_gru_ones"}, {"y", zt}}, shape);
  add_op(ht2, ops::kMul, {{"x", ht1}, {"y", step_name("_bd_gru_ht_", step)}}, shape);
  add_op(ht3, ops::kMul, {{"x", zt}, {"y", h_list_.back()}}, shape);
  add_op(state, ops::kAdd, {{"x", ht2}, {"y", ht3}}, shape);
  h_list_.push_back(state);
}

void GruUnroller::add_outputs() {
  const std::string y_h = out_name(kGruYh);
  const std::string y = out_name(kGruY);
  const std::string& last = h_list_.back();
  if (!y_h.empty()) add_op(y_h, ops::kReshape, {{"input", last}}, {1, batch_, hidden_});
  if (y.empty()) return;
  const auto steps = static_cast<std::int64_t>(h_list_.size()) - 1;
  if (steps == 1) {
    add_op(y, ops::kReshape, {{"input", last}}, {1, 1, batch_, hidden_});
    return;
  }
  const NodeRefs values = [&] {
    NodeRefs refs;
    for (std::size_t i = 1; i < h_list_.size(); ++i) refs.push_back(NodeRef{h_list_[i]});
    return refs;
  }();
  // The states stack row-wise, batch rows per step; an open batch counts as
  // the batch the import will set.
  const std::int64_t rows = steps * (batch_ < 0 ? loader_.batch : batch_);
  const std::string concat = add_made_node(loader_.nxgraph, y + "_bd_gru_concat",
                                           {{"op", text(ops::kConcat)},
                                            {"values", values},
                                            {"axis", std::int64_t{0}},
                                            {"datatype", datatype_},
                                            {"format", text("none")},
                                            {"output_shape", Ints{rows, hidden_}}},
                                           operand_names(values), loader_.model_names());
  add_op(y, ops::kReshape, {{"input", concat}}, {steps, 1, batch_, hidden_});
}

void GruUnroller::run() {
  error_subject_ = out_name(kGruYh).empty() ? out_name(kGruY) : out_name(kGruYh);
  if (error_subject_.empty())
    raise_value_error(where_ + ": a GRU with neither output has nothing to import", node_.name());
  refuse_unsupported_gru(node_, where_, error_subject_);
  const std::string& x_name = loader_.input_name(node_, kGruX);
  const NodeAttributes& x = loader_.operand(node_, kGruX);
  input_shape_ = full_shape(x);
  datatype_ = x.datatype();
  if (input_shape_.size() != 3) {
    raise_value_error(where_ + ": X has shape " + shape_to_string(input_shape_) +
                          ", not [seq_length, batch, input_size]",
                      error_subject_);
  }
  seq_len_ = input_shape_[0];
  batch_ = input_shape_[1];
  if (seq_len_ <= 0) {
    raise_value_error(where_ + ": the sequence length of X " + shape_to_string(input_shape_) +
                          " must be known at import to unroll the GRU",
                      error_subject_);
  }
  // Every step becomes kNodesPerStep nodes, and the converter's time and
  // memory grow in step with their number (about 3.5 KB of peak memory a
  // node; at the bound, 2849 steps, about 230 MB and a 11 MB file): a longer
  // sequence, which a damaged or hostile shape asks for at no cost, is
  // refused rather than left to fill the memory.
  constexpr std::int64_t kNodesPerStep = 23;
  constexpr std::int64_t kMaxUnrolledNodes = std::int64_t{1} << 16;
  constexpr std::int64_t kMaxUnrolledSteps = kMaxUnrolledNodes / kNodesPerStep;
  if (seq_len_ > kMaxUnrolledSteps) {
    throw Error(ErrorKind::unsupported,
                where_ + ": the sequence length " + std::to_string(seq_len_) +
                    " is longer than the " + std::to_string(kMaxUnrolledSteps) +
                    " steps the importer unrolls",
                error_subject_);
  }
  // The hidden size: the attribute, else R's last extent.
  const NodeAttributes& r_record = loader_.operand(node_, kGruR);
  const Ints r_shape = full_shape(r_record);
  hidden_ = int_attribute(node_, "hidden_size", r_shape.empty() ? 0 : r_shape.back());
  if (hidden_ <= 0) raise_value_error(where_ + ": the hidden size is not positive", error_subject_);
  // The gate weights hold three hidden sizes of rows; a size no weight can
  // have would overflow that count.
  if (hidden_ > std::numeric_limits<std::int32_t>::max())
    raise_value_error(where_ + ": the hidden size " + std::to_string(hidden_) + " is too large",
                      error_subject_);
  linear_before_reset_ = int_attribute(node_, "linear_before_reset", 0) != 0;
  if (loader_.has_input(node_, kGruSequenceLens)) {
    // Every sequence must run the whole length: shorter ones stop early in
    // ONNX, which unrolled steps cannot.
    const Ints lengths = constant_operand_ints(loader_, node_, kGruSequenceLens, "sequence_lens");
    for (const std::int64_t length : lengths) {
      if (length != seq_len_) {
        throw Error(ErrorKind::unsupported,
                    where_ + ": sequence_lens " + shape_to_string(lengths) +
                        " differ from the sequence length " + std::to_string(seq_len_),
                    error_subject_);
      }
    }
  }
  const std::int64_t h = hidden_;
  const Tensor w = weight(kGruW, 3 * h, "input");
  const Tensor r = weight(kGruR, 3 * h, "recurrent");
  if (w.shape()[1] != input_shape_[2] || r.shape()[1] != h) {
    raise_value_error(where_ + ": W " + shape_to_string(Ints(w.shape())) + " and R " +
                          shape_to_string(Ints(r.shape())) + " do not fit X " +
                          shape_to_string(input_shape_) + " and a hidden size of " +
                          std::to_string(h),
                      error_subject_);
  }
  Tensor b = Tensor::zeros(datatype_, Shape{6 * h});
  if (loader_.has_input(node_, kGruB)) {
    const std::optional<Tensor> given = full_value(loader_.operand(node_, kGruB));
    if (!given)
      raise_value_error(where_ + ": the biases are computed at run time; they must be constants",
                        error_subject_);
    if (given->size() != 6 * h)
      raise_value_error(where_ + ": B has shape " + shape_to_string(Ints(given->shape())) +
                            ", not [1, " + std::to_string(6 * h) + "]",
                        error_subject_);
    b = given->reshape(Shape{6 * h});
  }
  // The zero state and every step's state hold [batch, hidden], and Y
  // stacks the steps: each is bounded before the first node is made, so an
  // open batch set huge is refused rather than allocated.
  const std::int64_t state_rows = batch_ < 0 ? loader_.batch : batch_;
  checked_allocation(Shape{state_rows, h}, datatype_, where_, error_subject_);
  if (!out_name(kGruY).empty())
    checked_allocation(Shape{seq_len_, state_rows, h}, datatype_, where_, error_subject_);
  prefix_ = unique_prefix();

  add_constant(prefix_ + "_bd_gru_ones", Tensor::full(datatype_, Shape{1, h}, 1.0));
  add_initial_state();
  // Gate blocks stand in the order z, r, h; a dense node takes its weights
  // input-major, so each block is transposed.
  const auto rows = [&](const Tensor& t, std::int64_t block) {
    return t.slice({SliceSpec{block * h, (block + 1) * h, 1}});
  };
  const char* w_names[] = {"_bd_wz", "_bd_wr", "_bd_wh"};
  const char* r_names[] = {"_bd_rz", "_bd_rr", "_bd_rh"};
  for (std::int64_t block = 0; block < 3; ++block)
    add_constant(prefix_ + w_names[block], rows(w, block).transpose({1, 0}));
  for (std::int64_t block = 0; block < 3; ++block)
    add_constant(prefix_ + r_names[block], rows(r, block).transpose({1, 0}));
  const auto bias = [&](std::int64_t block) { return rows(b, block); };
  add_constant(prefix_ + "_bd_bz", add(bias(0), bias(3)));
  add_constant(prefix_ + "_bd_br", add(bias(1), bias(4)));
  add_constant(prefix_ + "_bd_bh", add(bias(2), bias(5)));
  add_constant(prefix_ + "_bd_bwh", bias(2));
  add_constant(prefix_ + "_bd_brh", bias(5));

  const std::int64_t input_size = input_shape_[2];
  for (std::int64_t step = 0; step < seq_len_; ++step) {
    const std::string slice = step_name("_bd_gru_inp_slice_", step);
    const std::string x_t = step_name("_bd_gru_inp_reshape_", step);
    add_node_reading(loader_.nxgraph, slice, {{"op", text(ops::kSlice)},
                                              {"input", NodeRef{x_name}},
                                              {"axes", Ints{0, 1, 2}},
                                              {"begin", Ints{step, 0, 0}},
                                              {"end", Ints{step + 1, batch_, input_size}},
                                              {"strides", Ints{1, 1, 1}},
                                              {"datatype", datatype_},
                                              {"format", text("none")},
                                              {"output_shape", Ints{1, batch_, input_size}}},
                     {x_name});
    add_op(x_t, ops::kReshape, {{"input", slice}}, {batch_, input_size});
    add_gate(step, "zt", x_t, prefix_ + "_bd_wz", prefix_ + "_bd_rz", prefix_ + "_bd_bz");
    add_gate(step, "rt", x_t, prefix_ + "_bd_wr", prefix_ + "_bd_rr", prefix_ + "_bd_br");
    add_candidate(step, x_t);
    add_state_update(step);
  }
  add_outputs();
}

}  // namespace

void ProtographLoader::import_GRU(const onnx::NodeProto& node) { GruUnroller(*this, node).run(); }

}  // namespace bryndal
