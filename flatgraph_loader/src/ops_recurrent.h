#pragma once

// Recurrent sequence operators over a sequence whose length is known at
// import, unrolled into the file's linear, add, mul, slice, sigmoid and tanh
// layers: one chain of nodes a step, every step reading the state the one
// before made.
//
// The input projection of every step is one linear node over the whole
// sequence, and each step slices its rows; each step then multiplies the
// state by all gates' recurrent weights at once and slices the gates out of
// the sum. The number of nodes grows by a fixed count a step, so the import
// stays linear in the sequence length.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bryndal/attributes.h"
#include "bryndal/tensor.h"
#include "loader_support.h"

namespace bryndal::flatgraph {

// The function a recurrent kernel applies for its fused-activation code.
enum class StepActivation { none, relu, relu_n1_to_1, relu6, tanh };

// The layout of a sequence: [steps, batch, features] when time-major, else
// [batch, steps, features]; every extent known.
struct SequenceShape {
  std::int64_t steps = 0;
  std::int64_t batch = 0;
  std::int64_t features = 0;
  bool time_major = false;

  Ints dims(std::int64_t last) const {
    return time_major ? Ints{steps, batch, last} : Ints{batch, steps, last};
  }
};

// Makes the nodes of one recurrent operator. Every generated name is the
// prefix, "_bd_" and a role; the prefix is chosen once so that no node made
// so far and no tensor of the model starts so, which keeps every generated
// name free without a search of the graph for each.
class RecurrentNodes {
 public:
  RecurrentNodes(FlatgraphLoader& loader, const std::string& base);

  std::string made(const std::string& role) const { return prefix_ + "_bd_" + role; }
  std::string constant(const std::string& name, const Tensor& value);
  // A node of `op` reading x (and y unless empty), shaped `shape`.
  std::string step(const std::string& name, const char* op, const std::string& x,
                   const std::string& y, const Ints& shape);
  // a x b^T + bias, with b stored [units, depth] as the model stores it.
  std::string linear(const std::string& name, const std::string& a, const std::string& b,
                     const std::string& bias, const Ints& shape);
  std::string reshape(const std::string& name, const std::string& input, const Ints& shape);
  // The columns [begin, end) of a [rows, columns] value.
  std::string columns(const std::string& name, const std::string& input, std::int64_t rows,
                      std::int64_t begin, std::int64_t end);
  std::string concat(const std::string& name, const std::vector<std::string>& values,
                     std::int64_t axis, const Ints& shape);
  // min(max(x, -limit), limit), exact wherever x lies within twice the
  // limit of it and otherwise within one rounding of x.
  std::string clamp(const std::string& name, const std::string& x, double limit,
                    const Ints& shape);
  // The activation of x, or x itself for none.
  std::string activate(const std::string& name, StepActivation activation, const std::string& x,
                       const Ints& shape);

  // The sequence as [steps x batch, features] rows, made once for every
  // direction that reads it.
  std::string flat_input(const std::string& x, const SequenceShape& shape);
  // The projection of every step's input by `weights` ([units, features])
  // plus `bias`, in the sequence's layout.
  std::string input_projection(const std::string& tag, const std::string& x,
                               const SequenceShape& shape, const Tensor& weights,
                               const Tensor& bias);
  // Step t of a value laid out as the sequence, as [batch, units].
  std::string step_rows(const std::string& name, const std::string& projected,
                        const SequenceShape& shape, std::int64_t step, std::int64_t units);
  // The mean of each row of a [batch, n] value, as [batch, 1].
  std::string row_mean(const std::string& name, const std::string& input, std::int64_t batch);
  // The per-step [batch, units] values, in time order, laid out as the
  // sequence: joined as `joined_name`, then the node `name`.
  std::string stack(const std::string& name, const std::string& joined_name,
                    const std::vector<std::string>& states, const SequenceShape& shape,
                    std::int64_t units);

 private:
  void add(const std::string& name, NodeAttributes record,
           const std::vector<std::string>& operands);

  FlatgraphLoader& loader_;
  std::string prefix_;
  std::string flat_input_;
  // The constants of each clamp's bound and its negation.
  std::map<double, std::pair<std::string, std::string>> limits_;
};

// One direction of an LSTM, every weight float32 and of checked shape.
// Gates stand in the order input, forget, cell, output; an absent input
// gate (its weights omitted) couples it to the forget gate.
struct LstmDirection {
  std::string tag;
  bool reverse = false;
  std::array<std::optional<Tensor>, 4> input_weights;      // [cells, features]
  std::array<std::optional<Tensor>, 4> recurrent_weights;  // [cells, outputs]
  std::array<std::optional<Tensor>, 3> peepholes;          // input, forget, output: [cells]
  std::array<std::optional<Tensor>, 4> biases;             // [cells]
  std::optional<Tensor> projection;                        // [outputs, cells]
  std::optional<Tensor> projection_bias;                   // [outputs]
  std::array<std::optional<Tensor>, 4> layer_norm;         // [cells]
  std::optional<std::string> initial_output;               // [batch, outputs]
  std::optional<std::string> initial_cell;                 // [batch, cells]
  std::int64_t cells = 0;
  std::int64_t outputs = 0;
};

struct LstmCell {
  StepActivation activation = StepActivation::tanh;
  double cell_clip = 0.0;
  double proj_clip = 0.0;
};

// Unrolls one direction over the sequence x; the output, laid out as the
// sequence, is the node `name`.
void unroll_lstm(RecurrentNodes& nodes, const std::string& name, const std::string& x,
                 const SequenceShape& shape, const LstmDirection& direction,
                 const LstmCell& cell);

// One direction of a fully connected recurrent layer: h = act(W x + R h + b).
struct RnnDirection {
  std::string tag;
  bool reverse = false;
  Tensor weights;    // [units, features]
  Tensor recurrent;  // [units, units]
  Tensor bias;       // [units]
  std::optional<std::string> initial;  // [batch, units]
  std::int64_t units = 0;
};

void unroll_rnn(RecurrentNodes& nodes, const std::string& name, const std::string& x,
                const SequenceShape& shape, const RnnDirection& direction,
                StepActivation activation);

}  // namespace bryndal::flatgraph
