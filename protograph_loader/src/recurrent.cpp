#include "recurrent.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "bryndal/checked_size.h"
#include "bryndal/option_names.h"
#include "bryndal/output_lines.h"

namespace bryndal::protograph {
namespace recurrent_detail {

std::string lower_case(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

// An activation an ONNX recurrent operator names, with the defaults its
// operator of the same name has; which of alpha and beta it takes. Where
// runtimes give a parameter left out different values (ONNX Runtime
// computes Affine, ScaledTanh and ThresholdedRelu of 0), it must be given.
struct NamedActivation {
  const char* name;  // lower case
  GateFunction function;
  bool takes_alpha;
  bool takes_beta;
  double alpha;
  double beta;
  bool defaults_agreed = true;
};

constexpr NamedActivation kActivations[] = {
    {"sigmoid", GateFunction::sigmoid, false, false, 0.0, 0.0},
    {"tanh", GateFunction::tanh, false, false, 0.0, 0.0},
    {"relu", GateFunction::relu, false, false, 0.0, 0.0},
    {"hardsigmoid", GateFunction::hard_sigmoid, true, true, 0.2, 0.5},
    {"affine", GateFunction::affine, true, true, 1.0, 0.0, false},
    {"leakyrelu", GateFunction::leaky_relu, true, false, 0.01, 0.0},
    {"thresholdedrelu", GateFunction::thresholded_relu, true, false, 1.0, 0.0, false},
    {"scaledtanh", GateFunction::scaled_tanh, true, true, 1.0, 1.0, false},
    {"elu", GateFunction::elu, true, false, 1.0, 0.0},
    {"softsign", GateFunction::softsign, false, false, 0.0, 0.0},
    {"softplus", GateFunction::softplus, false, false, 0.0, 0.0},
};

// Every sequence must run the whole length: a shorter one stops early in
// ONNX, which unrolled steps cannot.
void require_full_lengths(const Ints& lengths, std::int64_t seq_len, const std::string& where,
                          const std::string& subject) {
  for (const std::int64_t length : lengths) {
    if (length != seq_len) {
      throw Error(ErrorKind::unsupported,
                  where + ": sequence_lens " + shape_to_string(lengths) +
                      " differ from the sequence length " + std::to_string(seq_len),
                  subject);
    }
  }
}

}  // namespace recurrent_detail

using namespace recurrent_detail;

RecurrentUnroller::RecurrentUnroller(ProtographLoader& loader, const onnx::NodeProto& node,
                                     RecurrentFamily family)
    : loader_(loader), node_(node), family_(std::move(family)), where_(loader.node_label(node)) {}

StepNames RecurrentUnroller::gate_names(const RecurrentDirection& d, const std::string& role,
                                        std::int64_t t) const {
  return [this, &d, role, t](std::string_view part) {
    return step_name(d, role + std::string(part) + "_", t);
  };
}

std::string RecurrentUnroller::unique_prefix() const {
  std::string base = out_name(kRecurrentYh);
  if (base.empty()) base = out_name(kRecurrentY);
  if (base.empty()) base = node_.name();
  if (base.empty()) base = family_.tag;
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

// The steps compute the operator's definition for every attribute read
// here; an attribute value they cannot compute is refused.
void RecurrentUnroller::read_attributes() {
  const auto refuse = [&](const std::string& why) {
    throw Error(ErrorKind::unsupported, where_ + ": " + why, error_subject_);
  };
  const std::string op = family_.op;
  const std::string direction = string_attribute(node_, "direction", "forward");
  if (direction != "forward" && direction != "reverse" && direction != "bidirectional")
    refuse("a " + op + " of direction '" + direction + "' is not an ONNX direction");
  directions_ = direction == "bidirectional" ? 2 : 1;
  const std::int64_t layout = int_attribute(node_, "layout", 0);
  if (layout != 0 && layout != 1)
    refuse("a " + op + " of layout " + std::to_string(layout) + " is not an ONNX layout");
  batch_first_ = layout == 1;

  const std::size_t per_direction = family_.activations.size();
  std::vector<GateActivation> activations;
  if (const auto* listed = find_attribute(node_, "activations")) {
    const auto count = static_cast<std::size_t>(listed->strings_size());
    if (count != per_direction * static_cast<std::size_t>(directions_))
      refuse("a " + direction + " " + op + " takes " +
             std::to_string(per_direction * static_cast<std::size_t>(directions_)) +
             " activations, not " + std::to_string(count));
    const auto floats = [&](const char* name) {
      std::vector<float> values;
      if (const auto* a = find_attribute(node_, name))
        values.assign(a->floats().begin(), a->floats().end());
      return values;
    };
    const std::vector<float> alphas = floats("activation_alpha");
    const std::vector<float> betas = floats("activation_beta");
    std::size_t next_alpha = 0;
    std::size_t next_beta = 0;
    for (int k = 0; k < listed->strings_size(); ++k) {
      const std::string& name = listed->strings(k);
      const std::string lowered = lower_case(name);
      const auto* known = std::find_if(std::begin(kActivations), std::end(kActivations),
                                       [&](const NamedActivation& a) { return lowered == a.name; });
      if (known == std::end(kActivations))
        refuse("the " + op + " activation '" + name + "' has no layers that compute it");
      GateActivation a{known->function, known->alpha, known->beta};
      // The parameters are taken in the order of the activations that
      // have them; one not given keeps its operator's default.
      const bool alpha_left_out = known->takes_alpha && next_alpha >= alphas.size();
      const bool beta_left_out = known->takes_beta && next_beta >= betas.size();
      if (!known->defaults_agreed && (alpha_left_out || beta_left_out))
        refuse("the " + op + " activation '" + name + "' needs its " +
               (alpha_left_out ? "activation_alpha" : "activation_beta") +
               " given: runtimes compute it left out differently");
      if (known->takes_alpha && !alpha_left_out) a.alpha = alphas[next_alpha++];
      if (known->takes_beta && !beta_left_out) a.beta = betas[next_beta++];
      if (a.function == GateFunction::thresholded_relu && !thresholded_relu_computed(a.alpha))
        refuse("a ThresholdedRelu of alpha " + std::to_string(a.alpha) +
               " is not supported (0 or at least 2^-100 from it is)");
      activations.push_back(a);
    }
  } else {
    for (std::int64_t k = 0; k < directions_; ++k)
      activations.insert(activations.end(), family_.activations.begin(),
                         family_.activations.end());
  }
  for (std::int64_t k = 0; k < directions_; ++k) {
    RecurrentDirection d;
    d.index = k;
    d.reverse = direction == "reverse" || k == 1;
    const auto first = activations.begin() + static_cast<std::ptrdiff_t>(k * per_direction);
    d.activations.assign(first, first + static_cast<std::ptrdiff_t>(per_direction));
    sides_.push_back(std::move(d));
  }
}

void RecurrentUnroller::add_slice(const std::string& name, const std::string& input,
                                  const Ints& begin, const Ints& end, const Ints& shape) {
  add_node_reading(loader_.nxgraph, name, {{"op", text(ops::kSlice)},
                                           {"input", NodeRef{input}},
                                           {"axes", Ints{0, 1, 2}},
                                           {"begin", begin},
                                           {"end", end},
                                           {"strides", Ints{1, 1, 1}},
                                           {"datatype", datatype_},
                                           {"format", text("none")},
                                           {"output_shape", shape}},
                   {input});
}

std::string RecurrentUnroller::x_step(std::int64_t t) {
  if (const auto found = x_steps_.find(t); found != x_steps_.end()) return found->second;
  // The steps of both directions read one slice of each time.
  const RecurrentDirection& first = sides_.front();
  const std::string slice = step_name(first, "inp_slice_", t);
  const std::string x_t = step_name(first, "inp_reshape_", t);
  const std::string& x_name = loader_.input_name(node_, kRecurrentX);
  const Ints begin = batch_first_ ? Ints{0, t, 0} : Ints{t, 0, 0};
  const Ints end =
      batch_first_ ? Ints{batch_, t + 1, input_size_} : Ints{t + 1, batch_, input_size_};
  const Ints shape = batch_first_ ? Ints{batch_, 1, input_size_} : Ints{1, batch_, input_size_};
  add_slice(slice, x_name, begin, end, shape);
  cell_->node(x_t, ops::kReshape, {{"input", slice}}, {batch_, input_size_});
  x_steps_.emplace(t, x_t);
  return x_t;
}

Tensor RecurrentUnroller::weight(std::size_t position, const RecurrentDirection& d,
                                 std::int64_t rows, const char* what) {
  const NodeAttributes& record = loader_.operand(node_, position);
  const std::optional<Tensor> value = full_value(record);
  if (!value) {
    raise_value_error(where_ + ": the " + std::string(what) +
                          " weights are computed at run time; they must be constants",
                      error_subject_);
  }
  const std::int64_t columns = position == kRecurrentW ? input_size_ : hidden_;
  const Ints wanted{directions_, rows, columns};
  if (Ints(value->shape()) != wanted) {
    raise_value_error(where_ + ": the " + std::string(what) + " weights have shape " +
                          shape_to_string(Ints(value->shape())) + ", not " +
                          shape_to_string(wanted) + " for X " + shape_to_string(input_shape_) +
                          " and a hidden size of " + std::to_string(hidden_),
                      error_subject_);
  }
  return value->slice({SliceSpec{d.index, d.index + 1, 1}}).reshape(Shape{rows, columns});
}

Tensor RecurrentUnroller::vector_operand(std::size_t position, const RecurrentDirection& d,
                                         std::int64_t count, const char* what) {
  if (!loader_.has_input(node_, position)) return Tensor::zeros(datatype_, Shape{count});
  const std::optional<Tensor> given = full_value(loader_.operand(node_, position));
  if (!given)
    raise_value_error(where_ + ": the " + std::string(what) +
                          " are computed at run time; they must be constants",
                      error_subject_);
  if (given->size() != directions_ * count)
    raise_value_error(where_ + ": " + loader_.input_name(node_, position) + " has shape " +
                          shape_to_string(Ints(given->shape())) + ", not [" +
                          std::to_string(directions_) + ", " + std::to_string(count) + "]",
                      error_subject_);
  return given->reshape(Shape{directions_, count})
      .slice({SliceSpec{d.index, d.index + 1, 1}})
      .reshape(Shape{count});
}

Tensor RecurrentUnroller::block(const Tensor& t, std::int64_t index) const {
  return t.slice({SliceSpec{index * hidden_, (index + 1) * hidden_, 1}});
}

std::string RecurrentUnroller::initial_state(std::size_t position, const RecurrentDirection& d,
                                             const std::string& name, const char* what) {
  if (!loader_.has_input(node_, position)) {
    // ONNX starts from a zero state when the operand is omitted.
    const std::int64_t rows = batch_ < 0 ? loader_.batch : batch_;
    return cell_->constant(name, Tensor::zeros(datatype_, Shape{rows, hidden_}));
  }
  const std::string& state = loader_.input_name(node_, position);
  Ints shape = full_shape(loader_.operand(node_, position));
  const Ints wanted = batch_first_ ? Ints{batch_, directions_, hidden_}
                                   : Ints{directions_, batch_, hidden_};
  const std::size_t axis = batch_first_ ? 1 : 0;
  bool fits = shape.size() == 3 && shape[axis] == directions_ && shape[2] == hidden_;
  if (fits && batch_ >= 0) fits = shape[1 - axis] == batch_ || shape[1 - axis] < 0;
  if (!fits) {
    raise_value_error(where_ + ": " + what + " has shape " + shape_to_string(shape) + ", not " +
                          shape_to_string(wanted),
                      error_subject_);
  }
  // The runtime runs the node with one batch: a state open in its batch
  // takes X's, and X open in its batch would take the state's, which the
  // file, whose open batch becomes the loader's, gives it only where the
  // two agree.
  if (shape[1 - axis] < 0 && batch_ > 0) shape = give_state_the_batch(state, shape, 1 - axis, what);
  if (shape[1 - axis] > 0 && batch_ < 0 && shape[1 - axis] != loader_.batch)
    refuse_open_batch_of_x(shape[1 - axis], what);
  const std::int64_t rows = shape[1 - axis];
  if (directions_ == 1)
    return cell_->node(name, ops::kReshape, {{"input", state}}, {shape[0] * shape[1], shape[2]});
  Ints begin{0, 0, 0};
  Ints end = shape;
  begin[axis] = d.index;
  end[axis] = d.index + 1;
  Ints sliced = shape;
  sliced[axis] = 1;
  const std::string slice = name + "_slice";
  add_slice(slice, state, begin, end, sliced);
  return cell_->node(name, ops::kReshape, {{"input", slice}}, {rows, hidden_});
}

// A state that is a graph input open in its batch is given X's batch in
// the file. One read through other layers, made with the open extent, or
// already read by another node, cannot be given it here.
Ints RecurrentUnroller::give_state_the_batch(const std::string& state, Ints shape,
                                             std::size_t batch_axis, const char* what) {
  NodeAttributes& record = loader_.nxgraph.node(state);
  const std::string given = shape_to_string(shape);
  shape[batch_axis] = batch_;
  if (op_of(record) != ops::kExternal || record.has("base_shape") ||
      loader_.nxgraph.out_degree(state) > 0) {
    raise_value_error(where_ + ": " + what + " '" + state + "' " + given +
                          " is open in its batch, which must be X's " + std::to_string(batch_) +
                          ", and layers before the " + family_.op +
                          " read it open; declare its batch in the model",
                      error_subject_);
  }
  record.set("output_shape", shape);
  print_line("input '" + state + "': its open batch is " + std::to_string(batch_) +
             ", that of X of the " + node_text(node_) + ": " + shape_to_string(shape));
  return shape;
}

// X's open batch becomes the loader's batch in the file, which a state of
// another batch contradicts; the default shape fills X's graph input.
void RecurrentUnroller::refuse_open_batch_of_x(std::int64_t state_batch, const char* what) {
  const std::size_t batch_axis = batch_first_ ? 0 : 1;
  std::map<std::size_t, std::string> given{{batch_axis, std::to_string(state_batch)}};
  raise_value_error(where_ + ": X " + shape_to_string(input_shape_) +
                        " is open in its batch, which " + what + " gives as " +
                        std::to_string(state_batch) + "; " +
                        option_named(Option::default_shape) +
                        " fills the open extents of a graph input (" +
                        option_named(Option::default_shape, default_shape_example(given)) + ")",
                    error_subject_);
}

void RecurrentUnroller::add_stacked_output(const std::string& name, const std::string& concat_base,
                                           const std::vector<std::vector<std::string>>& states,
                                           bool all) {
  // The values in the order of the output's dimensions: time (for Y), then
  // direction, each [batch, hidden]. Stacked on the rows they give Y in the
  // sequence-first layout; side by side on the columns, in the batch-first.
  NodeRefs values;
  const std::int64_t times = all ? seq_len_ : 1;
  for (std::int64_t t = 0; t < times; ++t) {
    for (std::size_t k = 0; k < states.size(); ++k) {
      const std::vector<std::string>& side = states[k];
      const std::size_t last = sides_[k].reverse ? 0 : side.size() - 1;
      values.push_back(NodeRef{all ? side[static_cast<std::size_t>(t)] : side[last]});
    }
  }
  Ints shape = batch_first_ ? Ints{batch_, directions_, hidden_}
                            : Ints{directions_, batch_, hidden_};
  if (all) shape.insert(shape.begin() + (batch_first_ ? 1 : 0), seq_len_);
  if (values.size() == 1) {
    cell_->node(name, ops::kReshape, {{"input", values.front().name}}, shape);
    return;
  }
  const auto count = static_cast<std::int64_t>(values.size());
  // An open batch counts as the batch the import will set.
  const std::int64_t rows = batch_ < 0 ? loader_.batch : batch_;
  const Ints stacked = batch_first_ ? Ints{batch_, count * hidden_} : Ints{count * rows, hidden_};
  const std::string concat =
      add_made_node(loader_.nxgraph, concat_base + "_bd_" + family_.tag + "_concat",
                    {{"op", text(ops::kConcat)},
                     {"values", values},
                     {"axis", std::int64_t{batch_first_ ? 1 : 0}},
                     {"datatype", datatype_},
                     {"format", text("none")},
                     {"output_shape", stacked}},
                    operand_names(values), loader_.model_names());
  cell_->node(name, ops::kReshape, {{"input", concat}}, shape);
}

// The option's entries for X: `given` at their axes, X's known extents,
// 1 where open; in the order of the graph input, which X may transpose, as
// a batch-first export gives it.
std::string RecurrentUnroller::default_shape_example(
    const std::map<std::size_t, std::string>& given) const {
  std::vector<std::string> entries;
  for (std::size_t d = 0; d < input_shape_.size(); ++d) {
    const auto chosen = given.find(d);
    entries.push_back(chosen != given.end() ? chosen->second
                      : input_shape_[d] < 0 ? "1"
                                            : std::to_string(input_shape_[d]));
  }
  const NodeAttributes& x = loader_.operand(node_, kRecurrentX);
  if (op_of(x) == ops::kTranspose && x.has("axes")) {
    const Ints& axes = x.ints("axes");
    std::vector<std::string> moved(entries.size());
    for (std::size_t d = 0; d < axes.size() && d < entries.size(); ++d)
      if (axes[d] >= 0 && static_cast<std::size_t>(axes[d]) < moved.size())
        moved[static_cast<std::size_t>(axes[d])] = entries[d];
    if (std::none_of(moved.begin(), moved.end(), [](const std::string& e) { return e.empty(); }))
      entries = std::move(moved);
  }
  std::string example;
  for (std::size_t d = 0; d < entries.size(); ++d) example += (d ? "," : "") + entries[d];
  return example;
}

void RecurrentUnroller::run() {
  const std::string op = family_.op;
  error_subject_ = out_name(kRecurrentYh).empty() ? out_name(kRecurrentY) : out_name(kRecurrentYh);
  if (error_subject_.empty()) {
    for (int k = 0; k < node_.output_size(); ++k)
      if (!node_.output(k).empty()) error_subject_ = node_.output(k);
  }
  if (error_subject_.empty())
    raise_value_error(where_ + ": a " + op + " with no output has nothing to import",
                      node_.name());
  read_attributes();
  const NodeAttributes& x = loader_.operand(node_, kRecurrentX);
  input_shape_ = full_shape(x);
  datatype_ = x.datatype();
  if (input_shape_.size() != 3) {
    raise_value_error(where_ + ": X has shape " + shape_to_string(input_shape_) + ", not " +
                          (batch_first_ ? "[batch, seq_length, input_size]"
                                        : "[seq_length, batch, input_size]"),
                      error_subject_);
  }
  seq_len_ = input_shape_[batch_first_ ? 1 : 0];
  batch_ = input_shape_[batch_first_ ? 0 : 1];
  input_size_ = input_shape_[2];
  if (seq_len_ <= 0) {
    raise_value_error(where_ + ": the sequence length of X " + shape_to_string(input_shape_) +
                          " must be known at import to unroll the " + op +
                          "; " + option_named(Option::default_shape) +
                          " fills the open extents of a graph input (" +
                          option_named(Option::default_shape,
                                       default_shape_example({{batch_first_ ? 1u : 0u, "T"}})) +
                          " for T steps)",
                      error_subject_);
  }
  // The hidden size: the attribute, else R's last extent.
  const Ints r_shape = full_shape(loader_.operand(node_, kRecurrentR));
  hidden_ = int_attribute(node_, "hidden_size", r_shape.empty() ? 0 : r_shape.back());
  if (hidden_ <= 0) raise_value_error(where_ + ": the hidden size is not positive", error_subject_);
  // The gate weights hold several hidden sizes of rows; a size no weight
  // can have would overflow that count.
  if (hidden_ > std::numeric_limits<std::int32_t>::max())
    raise_value_error(where_ + ": the hidden size " + std::to_string(hidden_) + " is too large",
                      error_subject_);
  if (loader_.has_input(node_, kRecurrentSequenceLens)) {
    require_full_lengths(
        constant_operand_ints(loader_, node_, kRecurrentSequenceLens, "sequence_lens"), seq_len_,
        where_, error_subject_);
  }
  // The zero states and every step's state hold [batch, hidden], and Y
  // stacks the steps: each is bounded before the first node is made, so an
  // open batch set huge is refused rather than allocated.
  const std::int64_t state_rows = batch_ < 0 ? loader_.batch : batch_;
  checked_allocation(Shape{state_rows, hidden_}, datatype_, where_, error_subject_);
  if (!out_name(kRecurrentY).empty())
    checked_allocation(Shape{seq_len_ * directions_, state_rows, hidden_}, datatype_, where_,
                       error_subject_);
  prefix_ = unique_prefix();
  cell_.emplace(loader_.nxgraph, datatype_, Ints{batch_, hidden_}, loader_.model_names());
  for (RecurrentDirection& d : sides_) {
    // The second direction's names start "<prefix>_bd_reverse", which no
    // node of the model starts with either.
    d.prefix = d.index == 0 ? prefix_ : prefix_ + "_bd_reverse";
    d.states.resize(static_cast<std::size_t>(seq_len_));
    d.cells.resize(static_cast<std::size_t>(seq_len_));
  }
  if (const auto* clip = find_attribute(node_, "clip")) {
    const double bound = clip->f();
    if (!(bound > 0))
      raise_value_error(where_ + ": the clip " + std::to_string(bound) + " is not positive",
                        error_subject_);
    cell_->clip_gates(bound, prefix_);
  }
  for (RecurrentDirection& d : sides_) add_constants(d);

  // Every step becomes the nodes counted at the first, and the converter's
  // time and memory grow in step with their number (about 3.5 KB of peak
  // memory a node; at the bound about 230 MB): a longer sequence, which a
  // damaged or hostile shape asks for at no cost, is refused rather than
  // left to fill the memory. The directions run side by side, so the count
  // covers a step of each.
  constexpr std::int64_t kMaxUnrolledNodes = std::int64_t{1} << 16;
  for (std::int64_t step = 0; step < seq_len_; ++step) {
    const std::size_t before = loader_.nxgraph.node_count();
    for (RecurrentDirection& d : sides_) {
      const std::int64_t t = d.reverse ? seq_len_ - 1 - step : step;
      add_step(d, t, x_step(t));
    }
    if (step > 0) continue;
    const auto per_step = static_cast<std::int64_t>(loader_.nxgraph.node_count() - before);
    const std::int64_t bound = kMaxUnrolledNodes / std::max<std::int64_t>(per_step, 1);
    if (seq_len_ > bound) {
      throw Error(ErrorKind::unsupported,
                  where_ + ": the sequence length " + std::to_string(seq_len_) +
                      " is longer than the " + std::to_string(bound) +
                      " steps the importer unrolls",
                  error_subject_);
    }
  }
  std::vector<std::vector<std::string>> states;
  for (const RecurrentDirection& d : sides_) states.push_back(d.states);
  if (!out_name(kRecurrentYh).empty())
    add_stacked_output(out_name(kRecurrentYh), out_name(kRecurrentYh), states, false);
  if (!out_name(kRecurrentY).empty())
    add_stacked_output(out_name(kRecurrentY), out_name(kRecurrentY), states, true);
  add_extra_outputs();
}

}  // namespace bryndal::protograph
