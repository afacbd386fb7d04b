#pragma once

// What the unrolled ONNX recurrent layers (GRU, LSTM, RNN) share: their
// operands and attributes, one direction's weights, the input of each time
// step, the initial states and the outputs Y, Y_h (and Y_c) stacked from
// the steps' states in either layout.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bryndal/recurrent_unroll.h"
#include "shape_ops.h"

namespace bryndal::protograph {

// Operand positions every recurrent operator shares.
constexpr std::size_t kRecurrentX = 0;
constexpr std::size_t kRecurrentW = 1;
constexpr std::size_t kRecurrentR = 2;
constexpr std::size_t kRecurrentB = 3;
constexpr std::size_t kRecurrentSequenceLens = 4;
constexpr std::size_t kRecurrentInitialH = 5;
constexpr int kRecurrentY = 0;
constexpr int kRecurrentYh = 1;

// What tells one recurrent operator from another.
struct RecurrentFamily {
  const char* op;     // "GRU"
  const char* tag;    // names its nodes "_bd_<tag>_..."
  std::int64_t gates;  // weight blocks of W and R
  // The activations of one direction when the node lists none.
  std::vector<GateActivation> activations;
};

// One direction of the layer as it is unrolled.
struct RecurrentDirection {
  std::int64_t index = 0;  // into the direction axis of W, R, B and the states
  bool reverse = false;
  std::string prefix;  // every node of the direction starts with it
  std::vector<GateActivation> activations;
  std::string h;  // the state entering the next step
  std::string c;  // the cell state, for an LSTM
  // The states after the step of each time, in time order.
  std::vector<std::string> states;
  std::vector<std::string> cells;
};

class RecurrentUnroller {
 public:
  RecurrentUnroller(ProtographLoader& loader, const onnx::NodeProto& node, RecurrentFamily family);
  virtual ~RecurrentUnroller() = default;

  void run();

 protected:
  // The constants of one direction, and its initial state(s) into d.h/d.c.
  virtual void add_constants(RecurrentDirection& d) = 0;
  // The step at time `t`: reads d.h (and d.c), leaves the new ones there.
  virtual void add_step(RecurrentDirection& d, std::int64_t t, const std::string& x_t) = 0;
  // The LSTM's cell-state output.
  virtual void add_extra_outputs() {}

  std::string out_name(int position) const {
    return node_.output_size() > position ? node_.output(position) : std::string();
  }
  std::string step_name(const RecurrentDirection& d, const std::string& role,
                        std::int64_t t) const {
    return d.prefix + "_bd_" + family_.tag + "_" + role + std::to_string(t);
  }
  // The names of a gate's steps: role + part + "_" + t.
  StepNames gate_names(const RecurrentDirection& d, const std::string& role,
                       std::int64_t t) const;
  // Rows [0, rows) of the direction's block of the constant operand at
  // `position`, a [directions, rows, n] tensor, as [rows, n].
  Tensor weight(std::size_t position, const RecurrentDirection& d, std::int64_t rows,
                const char* what);
  // The direction's `count` values of the optional constant vector operand
  // at `position` ([directions, count]); zeros when it is absent.
  Tensor vector_operand(std::size_t position, const RecurrentDirection& d, std::int64_t count,
                        const char* what);
  // Rows [block * hidden, (block + 1) * hidden) of `t`.
  Tensor block(const Tensor& t, std::int64_t index) const;
  // The direction's initial state from the operand at `position` as [batch,
  // hidden] under `name`, or zeros when the operand is absent.
  std::string initial_state(std::size_t position, const RecurrentDirection& d,
                            const std::string& name, const char* what);
  // One stacked output of the steps' states: Y from every state (`all`),
  // else Y_h from each direction's last.
  void add_stacked_output(const std::string& name, const std::string& concat_base,
                          const std::vector<std::vector<std::string>>& states, bool all);

  ProtographLoader& loader_;
  const onnx::NodeProto& node_;
  const RecurrentFamily family_;
  const std::string where_;
  std::string prefix_;
  std::string error_subject_;
  DType datatype_ = DType::float32;
  Ints input_shape_;
  std::int64_t hidden_ = 0;
  std::int64_t batch_ = 0;
  std::int64_t seq_len_ = 0;
  std::int64_t input_size_ = 0;
  bool batch_first_ = false;
  std::int64_t directions_ = 1;
  std::vector<RecurrentDirection> sides_;
  std::optional<RecurrentCell> cell_;

 private:
  void read_attributes();
  std::string unique_prefix() const;
  std::string x_step(std::int64_t t);
  // A slice of the three-dimensional `input` from `begin` to `end`.
  void add_slice(const std::string& name, const std::string& input, const Ints& begin,
                 const Ints& end, const Ints& shape);
  // The state `shape` of the graph input `state` with X's batch at
  // `batch_axis`, given to the input; refused when it cannot be.
  Ints give_state_the_batch(const std::string& state, Ints shape, std::size_t batch_axis,
                            const char* what);
  void refuse_open_batch_of_x(std::int64_t state_batch, const char* what);
  // --default-shape's entries for X's graph input, `given` at X's axes.
  std::string default_shape_example(const std::map<std::size_t, std::string>& given) const;

  std::map<std::int64_t, std::string> x_steps_;
};

}  // namespace bryndal::protograph
