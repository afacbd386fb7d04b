// The extents a recurrent layer leaves open: its sequence length from
// --default-shape, its batch from X or from its initial states, each
// converted and computed against the equations, or refused where X and
// its states cannot share one batch.

#include "recurrent_fixture.h"

namespace bryndal::onnx_test {
namespace recurrent_test {

TEST(OnnxRecurrent, AnOpenSequenceLengthIsFilledFromTheDefaultShape) {
  for (const bool batch_first : {false, true})
    for (const char* op : {"LSTM", "GRU", "RNN"})
      for (const std::string through : {"", "Relu", "Mul"}) {
        const Layer layer{.label = "", .op = op, .batch_first = batch_first, .states = true};
        SCOPED_TRACE(std::string(op) + (batch_first ? " batch first" : "") +
                     (through.empty() ? "" : " through " + through));
        Operands v(layer);
        OnnxBuilder b = model_of(layer, v);
        const Values fed(v.x.begin(), v.x.end());
        if (!through.empty()) {
          // X -> through -> the node, which stays the last node.
          onnx::GraphProto& graph = *b.model().mutable_graph();
          graph.mutable_node(0)->set_input(0, "E");
          if (through == "Relu") {
            b.node("Relu", {"X"}, {"E"});
          } else {
            b.initializer(float_tensor("k", {kInput}, {0.5f, -2.0f, 1.5f}));
            b.node("Mul", {"X", "k"}, {"E"});
          }
          graph.mutable_node()->SwapElements(0, graph.node_size() - 1);
          // The equations then read the element-wise result.
          for (std::size_t i = 0; i < v.x.size(); ++i)
            v.x[i] = through == "Relu" ? std::max(v.x[i], 0.0f)
                                       : v.x[i] * std::array{0.5f, -2.0f, 1.5f}[i % kInput];
        }
        onnx::ValueInfoProto& x = *b.model().mutable_graph()->mutable_input(0);
        ASSERT_EQ(x.name(), "X");
        const int axis = batch_first ? 1 : 0;
        x.mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(axis)->set_dim_param(
            "T");
        const std::vector<std::int64_t> filled =
            batch_first ? std::vector<std::int64_t>{kBatch, kSteps, kInput}
                        : std::vector<std::int64_t>{kSteps, kBatch, kInput};
        OptimizerOptions options;
        options.default_shape = filled;
        const testkit::Converted converted = testkit::convert(b.bytes(), options);
        const std::string line = std::string("input 'X': its open extents are filled from ") +
                                 "--default-shape " + (batch_first ? "2,3,3" : "3,2,3") +
                                 ": [" + (batch_first ? "2, 3, 3" : "3, 2, 3") + "], axis " +
                                 std::to_string(axis) + " the sequence length of the " + op +
                                 " node 'Y'";
        EXPECT_NE(std::find(converted.lines.begin(), converted.lines.end(), line),
                  converted.lines.end())
            << converted.printed;
        ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
        const std::map<std::string, Values> expected = reference(layer, v);
        for (const std::string name : {"Y", "Yh"}) {
          SCOPED_TRACE(name);
          const Values got = computed(converted.file, fed, name);
          const Values& want = expected.at(name);
          ASSERT_EQ(got.size(), want.size());
          for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << i;
        }

        const std::string message = refusal_of(b);
        EXPECT_NE(message.find(std::string(op) + " node 'Y': the sequence length of X " +
                               (batch_first ? "[2, -1, 3]" : "[-1, 2, 3]") +
                               " must be known at import to unroll the " + op +
                               "; --default-shape fills the open extents of a graph input "
                               "(--default-shape " + (batch_first ? "2,T,3" : "T,2,3") +
                               " for T steps)"),
                  std::string::npos)
            << message;
        auto loader = loader_for(b);
        const Lines lines = loader_test::printed_by([&] {
          loader->generate_import_graph();
          loader->import_inputs();
        });
        for (const std::string& printed : lines)
          EXPECT_EQ(printed.find("open batch"), std::string::npos) << printed;
      }
}

// The initial states leave the initialisers, to become graph inputs.
void drop_initial_states(onnx::GraphProto& graph) {
  auto& initialisers = *graph.mutable_initializer();
  for (int k = initialisers.size() - 1; k >= 0; --k)
    if (initialisers[k].name() == "h0" || initialisers[k].name() == "c0")
      initialisers.DeleteSubrange(k, 1);
}

// Y and Yh of the file computed on `inputs`, against the equations.
void expect_equations(const testkit::VynFile& file, const std::map<std::string, Values>& inputs,
                      const Layer& layer, const Operands& v) {
  const std::map<std::string, Values> expected = reference(layer, v);
  for (const std::string name : {"Y", "Yh"}) {
    SCOPED_TRACE(name);
    const std::optional<Array> got = testkit::computed_layer(file, inputs, name);
    ASSERT_TRUE(got);
    const Values& want = expected.at(name);
    ASSERT_EQ(got->v.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got->v[i], want[i], 1e-5) << i;
  }
}

// Initial states that are graph inputs of an open batch, with X's batch
// open too, as a dynamic-batch export gives them: --default-shape fills X,
// and each state takes its extents from the node, its batch X's, whatever
// the option's entries at the state's positions (its known number of
// directions stays). The file computes the equations on the states given.
TEST(OnnxRecurrent, InitialStatesOfAnOpenBatchTakeTheBatchOfX) {
  const Layer cases[] = {
      {.label = "LSTM", .op = "LSTM", .states = true},
      {.label = "bidirectional LSTM, batch first",
       .op = "LSTM",
       .direction = "bidirectional",
       .batch_first = true,
       .states = true},
      {.label = "GRU", .op = "GRU", .states = true},
      {.label = "RNN, batch first", .op = "RNN", .batch_first = true, .states = true},
  };
  for (const Layer& layer : cases) {
    SCOPED_TRACE(layer.label);
    const Operands v(layer);
    OnnxBuilder b = model_of(layer, v);
    onnx::GraphProto& graph = *b.model().mutable_graph();
    const bool lstm = std::string(layer.op) == "LSTM";
    // The states become graph inputs [directions, N, hidden] (batch first
    // [N, directions, hidden]); X [steps, N, input] ([N, steps, input]).
    drop_initial_states(graph);
    // Batch first, the steps are open too: an X open only in its first
    // extent keeps batch 1, whatever the option.
    auto& x_dims = *graph.mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape();
    x_dims.mutable_dim(layer.batch_first ? 0 : 1)->set_dim_param("N");
    if (layer.batch_first) x_dims.mutable_dim(1)->set_dim_param("T");
    std::vector<Dim> state{Dim{v.d}, Dim{"N"}, Dim{kHidden}};
    if (layer.batch_first) std::swap(state[0], state[1]);
    b.input("h0", state);
    if (lstm) b.input("c0", state);
    OptimizerOptions options;
    options.default_shape = layer.batch_first ? std::vector<std::int64_t>{kBatch, kSteps, kInput}
                                              : std::vector<std::int64_t>{kSteps, kBatch, kInput};
    const testkit::Converted converted = testkit::convert(b.bytes(), options);
    ASSERT_TRUE(converted.file.ok()) << converted.file.problem();
    const testkit::I32s state_shape =
        layer.batch_first ? testkit::I32s{kBatch, static_cast<std::int32_t>(v.d), kHidden}
                          : testkit::I32s{static_cast<std::int32_t>(v.d), kBatch, kHidden};
    EXPECT_EQ(converted.file.layer("h0").shape, state_shape);
    const std::map<std::string, Values> inputs{
        {"X", Values(v.x.begin(), v.x.end())},
        {"h0", Values(v.h0.begin(), v.h0.end())},
        {"c0", Values(v.c0.begin(), v.c0.end())}};
    expect_equations(converted.file, inputs, layer, v);
  }
}

// An initial state read through a layer that keeps its shape (a Neg of a
// graph input of an open batch) takes the state's extents from the node,
// as one read directly does; --default-shape, which is X's, is never laid
// over it.
TEST(OnnxRecurrent, AStateReadThroughAnActivationTakesTheStatesExtents) {
  for (const char* op : {"RNN", "LSTM"}) {
    SCOPED_TRACE(op);
    const Layer layer{.label = "", .op = op, .states = true};
    const Operands v(layer);
    OnnxBuilder b = model_of(layer, v);
    onnx::GraphProto& graph = *b.model().mutable_graph();
    drop_initial_states(graph);
    auto& x_dims = *graph.mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape();
    x_dims.mutable_dim(1)->set_dim_param("N");
    const std::vector<Dim> state{Dim{v.d}, Dim{"N"}, Dim{kHidden}};
    b.input("h0_given", state);
    b.node("Neg", {"h0_given"}, {"h0"});
    const bool lstm = std::string(op) == "LSTM";
    if (lstm) b.input("c0", state);
    // The recurrent node last, after the Neg it reads.
    graph.mutable_node()->SwapElements(0, graph.node_size() - 1);
    OptimizerOptions options;
    options.default_shape = std::vector<std::int64_t>{kSteps, kBatch, kInput};
    const testkit::Converted converted = testkit::convert(b.bytes(), options);
    ASSERT_TRUE(converted.file.ok()) << converted.printed;
    EXPECT_EQ(converted.file.layer("h0_given").shape,
              (testkit::I32s{static_cast<std::int32_t>(v.d), kBatch, kHidden}));
    // The Neg gives back the state the reference starts from.
    Values given;
    for (const float h : v.h0) given.push_back(-h);
    const std::map<std::string, Values> inputs{{"X", Values(v.x.begin(), v.x.end())},
                                               {"h0_given", given},
                                               {"c0", Values(v.c0.begin(), v.c0.end())}};
    expect_equations(converted.file, inputs, layer, v);
  }
}

// A batch-first export of a node in the sequence-first layout: X [N, T,
// input] is transposed to the node's [T, N, input], the batch and the steps
// open, and the initial state a graph input of an open batch, read as it
// stands or transposed from [N, 1, hidden]. --default-shape fills X in its
// own order, and the state takes X's batch from the node through the
// transposes. The file computes the equations on the values given; without
// the option, the refusal gives it in the graph input's order.
TEST(OnnxRecurrent, ABatchFirstInputTransposedToTheNodeGivesItsStatesTheBatch) {
  for (const char* op : {"LSTM", "GRU", "RNN"})
    for (const bool state_transposed : {false, true}) {
      SCOPED_TRACE(std::string(op) + (state_transposed ? ", state transposed" : ""));
      const Layer layer{.label = "", .op = op, .states = true};
      const Operands v(layer);
      OnnxBuilder b = model_of(layer, v);
      onnx::GraphProto& graph = *b.model().mutable_graph();
      drop_initial_states(graph);
      graph.mutable_input()->DeleteSubrange(0, 1);
      b.input("Xb", {Dim{"N"}, Dim{"T"}, Dim{kInput}});
      set_attribute(b.node("Transpose", {"Xb"}, {"X"}), "perm", Ints{1, 0, 2});
      const bool lstm = std::string(op) == "LSTM";
      for (const char* state : {"h0", "c0"}) {
        if (!lstm && std::string(state) == "c0") continue;
        if (!state_transposed) {
          b.input(state, {Dim{std::int64_t{1}}, Dim{"N"}, Dim{kHidden}});
          continue;
        }
        const std::string given = std::string(state) + "b";
        b.input(given, {Dim{"N"}, Dim{std::int64_t{1}}, Dim{kHidden}});
        set_attribute(b.node("Transpose", {given}, {state}), "perm", Ints{1, 0, 2});
      }
      // The recurrent node last, after the transposes it reads.
      graph.mutable_node()->SwapElements(0, graph.node_size() - 1);
      // Without the option the line gives it in the graph input's order.
      const std::string message = refusal_of(b);
      EXPECT_NE(message.find("(--default-shape 1,T,3 for T steps)"), std::string::npos) << message;
      OptimizerOptions options;
      options.default_shape = std::vector<std::int64_t>{kBatch, kSteps, kInput};
      const testkit::Converted converted = testkit::convert(b.bytes(), options);
      ASSERT_TRUE(converted.file.ok()) << converted.printed;
      // [T, N, k] values handed in [N, T, k] order.
      const auto batch_first = [](const std::vector<float>& values, std::int64_t steps,
                                  std::int64_t width) {
        Values out;
        for (std::int64_t n = 0; n < kBatch; ++n)
          for (std::int64_t t = 0; t < steps; ++t)
            for (std::int64_t k = 0; k < width; ++k)
              out.push_back(values[static_cast<std::size_t>((t * kBatch + n) * width + k)]);
        return out;
      };
      const std::string suffix = state_transposed ? "b" : "";
      std::map<std::string, Values> inputs{{"Xb", batch_first(v.x, kSteps, kInput)},
                                           {"h0" + suffix, batch_first(v.h0, 1, kHidden)},
                                           {"c0" + suffix, batch_first(v.c0, 1, kHidden)}};
      expect_equations(converted.file, inputs, layer, v);
    }
}

// X computed from the graph input by a Sub of a constant that a Cast makes,
// and the initial state a graph input of an open batch: the state takes
// X's batch, whether the input's extents are traced through the Sub (a
// constant along the last axis, with --default-shape filling the input) or
// only known once X is (a constant that broadcasts the input's batch of 1
// to X's). The file computes the equations on X = x - c.
TEST(OnnxRecurrent, AStateOfAnOpenBatchTakesTheBatchOfXMadeByASubOfACastConstant) {
  const struct {
    const char* label;
    std::vector<Dim> x;          // the graph input
    std::int64_t x_batch;        // its batch in the file
    std::vector<std::int64_t> c;  // the constant's extents
    std::optional<std::vector<std::int64_t>> default_shape;
    const char* line;  // one the conversion prints
  } cases[] = {
      {"along the last axis, the input open", {Dim{"T"}, Dim{"N"}, Dim{kInput}}, kBatch, {kInput},
       std::vector<std::int64_t>{kSteps, kBatch, kInput},
       "input 'h0': its open extents are those of the initial_h of the GRU node 'Y': [1, 2, 2]"},
      {"broadcasting the batch", {Dim{kSteps}, Dim{std::int64_t{1}}, Dim{kInput}}, 1,
       {1, kBatch, kInput}, std::vector<std::int64_t>{1, 3, 3},
       "input 'h0': its open batch is 2, that of X of the GRU node 'Y': [1, 2, 2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Layer layer{.label = "", .op = "GRU", .states = true};
    Operands v(layer);
    OnnxBuilder b = model_of(layer, v);
    onnx::GraphProto& graph = *b.model().mutable_graph();
    drop_initial_states(graph);
    graph.mutable_input()->DeleteSubrange(0, 1);
    b.input("x", c.x);
    b.input("h0", {Dim{std::int64_t{1}}, Dim{"N"}, Dim{kHidden}});
    std::int64_t count = 1;
    for (const std::int64_t extent : c.c) count *= extent;
    std::vector<std::int64_t> constant(static_cast<std::size_t>(count));
    for (std::size_t k = 0; k < constant.size(); ++k)
      constant[k] = static_cast<std::int64_t>(k % 5) - 2;
    b.initializer(int64_tensor("c", c.c, constant));
    cast(b, "c", "cf", P::FLOAT);
    b.node("Sub", {"x", "cf"}, {"X"});
    // The recurrent node last, after the nodes that make X, in their order.
    for (int k = 0; k + 1 < graph.node_size(); ++k) graph.mutable_node()->SwapElements(k, k + 1);
    // x holds X's values where its batch is X's; a batch of 1 is X's first.
    Values fed;
    for (std::int64_t t = 0; t < kSteps; ++t)
      for (std::int64_t n = 0; n < c.x_batch; ++n)
        for (std::int64_t i = 0; i < kInput; ++i)
          fed.push_back(v.x[static_cast<std::size_t>((t * kBatch + n) * kInput + i)]);
    for (std::int64_t t = 0; t < kSteps; ++t)
      for (std::int64_t n = 0; n < kBatch; ++n)
        for (std::int64_t i = 0; i < kInput; ++i) {
          const std::int64_t from = c.x_batch == 1 ? 0 : n;
          const std::int64_t at = c.c.size() == 1 ? i : n * kInput + i;
          v.x[static_cast<std::size_t>((t * kBatch + n) * kInput + i)] =
              static_cast<float>(fed[static_cast<std::size_t>((t * c.x_batch + from) * kInput + i)] -
                                 static_cast<double>(constant[static_cast<std::size_t>(at)]));
        }
    OptimizerOptions options;
    options.default_shape = c.default_shape;
    const testkit::Converted converted = testkit::convert(b.bytes(), options);
    ASSERT_TRUE(converted.file.ok()) << converted.printed;
    EXPECT_NE(std::find(converted.lines.begin(), converted.lines.end(), c.line),
              converted.lines.end())
        << converted.printed;
    EXPECT_EQ(converted.file.layer("h0").shape, (testkit::I32s{1, kBatch, kHidden}));
    expect_equations(converted.file, {{"x", fed}, {"h0", Values(v.h0.begin(), v.h0.end())}},
                     layer, v);
  }
}

// X open in its batch and the initial states graph inputs of a declared
// batch: X takes the states' batch, in either layout, whatever
// --default-shape gives at its position (the runtime runs the node with
// one batch); X's declared extents stay, its sequence length too. The file
// computes the equations on the states given.
TEST(OnnxRecurrent, AnOpenBatchOfXIsTheBatchItsStatesDeclare) {
  for (const char* op : {"RNN", "LSTM"})
    for (const bool batch_first : {false, true})
      for (const bool with_option : {false, true}) {
        SCOPED_TRACE(std::string(op) + (batch_first ? ", batch first" : "") +
                     (with_option ? ", --default-shape 3,4,3" : ""));
        const Layer layer{.label = "", .op = op, .batch_first = batch_first, .states = true};
        const Operands v(layer);
        OnnxBuilder b = model_of(layer, v);
        onnx::GraphProto& graph = *b.model().mutable_graph();
        drop_initial_states(graph);
        graph.mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(
            batch_first ? 0 : 1)->set_dim_param("N");
        const std::vector<Dim> state =
            batch_first ? std::vector<Dim>{Dim{kBatch}, Dim{std::int64_t{1}}, Dim{kHidden}}
                        : std::vector<Dim>{Dim{std::int64_t{1}}, Dim{kBatch}, Dim{kHidden}};
        b.input("h0", state);
        if (std::string(op) == "LSTM") b.input("c0", state);
        OptimizerOptions options;
        if (with_option) options.default_shape = std::vector<std::int64_t>{3, 4, kInput};
        const testkit::Converted converted = testkit::convert(b.bytes(), options);
        ASSERT_TRUE(converted.file.ok()) << converted.printed;
        const std::string filled = batch_first ? "[2, 3, 3]" : "[3, 2, 3]";
        const std::string line = "input 'X': its open batch is 2, that of the initial state of the " +
                                 std::string(op) + " node 'Y': " + filled;
        EXPECT_NE(std::find(converted.lines.begin(), converted.lines.end(), line),
                  converted.lines.end())
            << converted.printed;
        const testkit::I32s x_shape =
            batch_first ? testkit::I32s{kBatch, kSteps, kInput} : testkit::I32s{kSteps, kBatch, kInput};
        EXPECT_EQ(converted.file.layer("X").shape, x_shape);
        const std::map<std::string, Values> inputs{{"X", Values(v.x.begin(), v.x.end())},
                                                   {"h0", Values(v.h0.begin(), v.h0.end())},
                                                   {"c0", Values(v.c0.begin(), v.c0.end())}};
        expect_equations(converted.file, inputs, layer, v);
      }
}

// Where X and its state disagree on a batch the import cannot reconcile,
// one line says which: X open in its batch beside a state whose batch is
// known only once it is computed (a Reshape of a graph input), which
// --default-shape can fill; a state read open by a layer before the node,
// beside an X whose batch is known.
TEST(OnnxRecurrent, ABatchThatXAndItsStateCannotShareIsRefused) {
  const struct {
    const char* label;
    std::function<void(OnnxBuilder&, onnx::GraphProto&)> build;  // makes X and h0
    const char* line;
  } cases[] = {
      {"X open, the state a Reshape",
       [](OnnxBuilder& b, onnx::GraphProto& graph) {
         graph.mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()
             ->mutable_dim(1)->set_dim_param("N");
         b.input("h_flat", dims_of({kBatch, kHidden}));
         b.initializer(int64_tensor("state_shape", {3}, {1, kBatch, kHidden}));
         b.node("Reshape", {"h_flat", "state_shape"}, {"h0"});
       },
       "RNN node 'Y': X [3, -1, 3] is open in its batch, which initial_h gives as 2; "
       "--default-shape fills the open extents of a graph input (--default-shape 3,2,3)"},
      {"the state read open by a Neg",
       [](OnnxBuilder& b, onnx::GraphProto& graph) {
         graph.mutable_input()->DeleteSubrange(0, 1);
         b.input("x", dims_of({kSteps, 1, kInput}));
         b.initializer(float_tensor("c", {1, kBatch, kInput}, ramp(kBatch * kInput, 0.1f, 0.0f)));
         b.node("Sub", {"x", "c"}, {"X"});
         b.input("h_given", {Dim{std::int64_t{1}}, Dim{"N"}, Dim{kHidden}});
         b.node("Neg", {"h_given"}, {"h0"});
       },
       "RNN node 'Y': initial_h 'h0' [1, -1, 2] is open in its batch, which must be X's 2, and "
       "layers before the RNN read it open; declare its batch in the model"},
  };
  const Layer layer{.label = "", .op = "RNN", .states = true};
  const Operands v(layer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b = model_of(layer, v);
    onnx::GraphProto& graph = *b.model().mutable_graph();
    drop_initial_states(graph);
    c.build(b, graph);
    // The recurrent node last, after the nodes that make its operands.
    for (int k = 0; k + 1 < graph.node_size(); ++k) graph.mutable_node()->SwapElements(k, k + 1);
    const std::string message = refusal_of(b);
    EXPECT_NE(message.find(c.line), std::string::npos) << message;
  }
}

}  // namespace recurrent_test
}  // namespace bryndal::onnx_test
