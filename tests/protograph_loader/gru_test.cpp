// GRU unrolling: the shared constants cut from W, R and B, the per-step
// node chains, and the unrolled graph's numbers against the GRU equations.

#include <cmath>
#include <map>

#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace {

// Checks the unrolled GRU in two ways: by reading the generated constants and links directly, and
// by running the imported graph against an independent computation. GruCase gives both sides the
// same weights; gru_model turns them into an ONNX model, reference_states computes the hidden
// states, and evaluate walks the imported nodes in double precision. Both result vectors run by
// step, then batch row, then hidden unit, so they compare element by element. Further tests cover
// refused attributes and the names of two GRUs in one graph.
constexpr std::int64_t kSteps = 3;
constexpr std::int64_t kBatch = 2;
constexpr std::int64_t kInput = 3;
constexpr std::int64_t kHidden = 2;

// Since 7 and 11 share no factor, i * 7 % 11 runs through 0, 7, 3, 10, 6, 2, 9, 5, 1, 8, 4 before
// repeating, so neighbouring weights differ and a swapped index tends to show. With scale 0.1 and
// offset -0.4 the values begin -0.4, 0.3, -0.1.
std::vector<float> ramp(std::size_t count, float scale, float offset) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i)
    values[i] = scale * static_cast<float>((i * 7) % 11) + offset;
  return values;
}

// Flat row-major weights for one direction. W and R stack three gate blocks, so unit j of a gate
// is row gate * kHidden + j. B holds six blocks of kHidden: three input biases, then three
// recurrent ones.
struct GruCase {
  std::vector<float> w = ramp(3 * kHidden * kInput, 0.1f, -0.4f);
  std::vector<float> r = ramp(3 * kHidden * kHidden, 0.15f, -0.5f);
  std::vector<float> b = ramp(6 * kHidden, 0.05f, -0.2f);
  std::vector<float> h0 = ramp(kBatch * kHidden, 0.2f, -0.3f);
};

// X is a graph input; W, R, B and initial_h are initialisers.
OnnxBuilder gru_model(const GruCase& c, bool with_bias_and_state,
                      std::function<void(onnx::NodeProto&)> attributes = {}) {
  OnnxBuilder b;
  b.input("X", dims_of({kSteps, kBatch, kInput}));
  b.initializer(float_tensor("W", {1, 3 * kHidden, kInput}, c.w));
  b.initializer(float_tensor("R", {1, 3 * kHidden, kHidden}, c.r));
  Names inputs{"X", "W", "R"};
  if (with_bias_and_state) {
    b.initializer(float_tensor("B", {1, 6 * kHidden}, c.b));
    b.initializer(float_tensor("h0", {1, kBatch, kHidden}, c.h0));
    // ONNX takes initial_h as the sixth GRU input, after B and sequence_lens, so h0 has to keep
    // that position.
    inputs = {"X", "W", "R", "B", "", "h0"};
  }
  onnx::NodeProto& node = b.node("GRU", inputs, {"Y", "Yh"});
  set_attribute(node, "hidden_size", kHidden);
  // Runs after hidden_size is set, so a test can add one attribute to an otherwise complete node.
  if (attributes) attributes(node);
  b.output("Y").output("Yh");
  return b;
}

using Values = std::map<std::string, std::vector<double>>;

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// The ONNX GRU equations for one direction, gates in the order z, r, h.
std::vector<double> reference_states(const GruCase& c, const std::vector<double>& x,
                                     bool linear_before_reset, bool with_bias_and_state) {
  const auto H = static_cast<std::size_t>(kHidden);
  const auto I = static_cast<std::size_t>(kInput);
  std::vector<double> h(kBatch * H, 0.0);
  if (with_bias_and_state) h.assign(c.h0.begin(), c.h0.end());
  const auto bias = [&](std::size_t k) { return with_bias_and_state ? c.b[k] : 0.0; };
  std::vector<double> states;
  for (std::size_t t = 0; t < kSteps; ++t) {
    std::vector<double> next(h.size());
    for (std::size_t n = 0; n < kBatch; ++n) {
      // Dot product of batch row n at step t with row gate * H + j of W. For t = 1, n = 0, gate =
      // 2, j = 1 it pairs x[6..8] with w[15..17].
      const auto xw = [&](std::size_t gate, std::size_t j) {
        double sum = 0;
        for (std::size_t i = 0; i < I; ++i)
          sum += x[(t * kBatch + n) * I + i] * c.w[(gate * H + j) * I + i];
        return sum;
      };
      // The state is a parameter because the candidate may need the reset-scaled state instead of
      // h.
      const auto hr = [&](std::size_t gate, std::size_t j, const std::vector<double>& state) {
        double sum = 0;
        for (std::size_t i = 0; i < H; ++i) sum += state[n * H + i] * c.r[(gate * H + j) * H + i];
        return sum;
      };
      std::vector<double> z(H), r(H), gated(h.size());
      for (std::size_t j = 0; j < H; ++j) {
        z[j] = sigmoid(xw(0, j) + hr(0, j, h) + bias(j) + bias(3 * H + j));
        r[j] = sigmoid(xw(1, j) + hr(1, j, h) + bias(H + j) + bias(4 * H + j));
      }
      // Has to finish before the candidate loop: hr sums over the H units of row n, so unit 0
      // already needs gated[n * H + 1].
      for (std::size_t j = 0; j < H; ++j) gated[n * H + j] = r[j] * h[n * H + j];
      for (std::size_t j = 0; j < H; ++j) {
        // With linear_before_reset the reset gate multiplies the finished recurrent term, bias
        // included; otherwise it scales the state before the matrix product and the bias is added
        // unscaled.
        const double recurrent = linear_before_reset
                                     ? r[j] * (hr(2, j, h) + bias(5 * H + j))
                                     : hr(2, j, gated) + bias(5 * H + j);
        const double candidate = std::tanh(xw(2, j) + recurrent + bias(2 * H + j));
        // z weighs the old state: z = 0.75 keeps three quarters of h and takes a quarter of the
        // candidate.
        next[n * H + j] = (1 - z[j]) * candidate + z[j] * h[n * H + j];
      }
    }
    // Replaced after the batch loop, because units of a row still read the previous h while next
    // is being filled. The last kBatch * H values appended to states are the final state.
    h = next;
    states.insert(states.end(), h.begin(), h.end());
  }
  return states;
}

// Evaluates the nodes the handler added, in graph order, with numpy-style
// broadcasting for the element-wise ones.
std::vector<double> evaluate(const ModelGraph& graph, const std::string& output,
                             const std::vector<double>& x) {
  std::map<std::string, Tensor> values;
  // Seeded here because the external branch below computes nothing.
  values["X"] = Tensor::from_vector(std::vector<double>(x), Shape{kSteps, kBatch, kInput});
  // Relies on producers preceding their consumers: reading a value not yet computed makes
  // values.at throw std::out_of_range.
  for (const auto& [name, record_ptr] : graph.nodes()) {
    const NodeAttributes& record = *record_ptr;
    const std::string& op = record.op();
    const auto in = [&](const char* key) -> const Tensor& { return values.at(record.ref(key)); };
    const Shape shape(record.output_shape().begin(), record.output_shape().end());
    if (op == "constant") {
      // Widened to double so that the arithmetic here adds no single-precision rounding before the
      // comparison with reference_states.
      values[name] = record.tensor("np_tensor").astype(DType::float64);
    } else if (op == "external") {
      continue;
    } else if (op == "slice") {
      std::vector<SliceSpec> specs;
      for (std::size_t k = 0; k < record.ints("begin").size(); ++k)
        specs.push_back(SliceSpec{record.ints("begin")[k], record.ints("end")[k], 1});
      values[name] = in("input").slice(specs);
    } else if (op == "reshape") {
      values[name] = in("input").reshape(shape);
    } else if (op == "dense") {
      // A plain product with no transpose, so weight constants must already be laid out as [input,
      // hidden]: a step's [2, 3] input times a [3, 2] constant gives [2, 2].
      const Tensor& a = in("A");
      const Tensor& b = in("B");
      const auto rows = a.shape()[0], inner = a.shape()[1], cols = b.shape()[1];
      const auto av = a.as_doubles(), bv = b.as_doubles();
      std::vector<double> out(static_cast<std::size_t>(rows * cols), 0.0);
      for (std::int64_t i = 0; i < rows; ++i)
        for (std::int64_t j = 0; j < cols; ++j)
          for (std::int64_t k = 0; k < inner; ++k)
            out[static_cast<std::size_t>(i * cols + j)] +=
                av[static_cast<std::size_t>(i * inner + k)] * bv[static_cast<std::size_t>(k * cols + j)];
      values[name] = Tensor::from_vector(std::move(out), Shape{rows, cols});
    } else if (op == "add") {
      values[name] = add(in("x"), in("y"));
    } else if (op == "sub") {
      values[name] = subtract(in("x"), in("y"));
    } else if (op == "mul") {
      values[name] = multiply(in("x"), in("y"));
    } else if (op == "sigmoid") {
      values[name] = in("x").sigmoid();
    } else if (op == "tanh") {
      values[name] = in("x").tanh();
    } else if (op == "concat") {
      std::vector<Tensor> parts;
      for (const auto& ref : record.refs("values")) parts.push_back(values.at(ref.name));
      values[name] = Tensor::concatenate(parts, record.integer("axis"));
    } else {
      ADD_FAILURE() << "unexpected op " << op << " in " << name;
    }
    // Compares the computed shape with the recorded one. After an unknown op, values[name] inserts
    // a default-constructed Tensor, so the walk still reaches this check.
    EXPECT_EQ(values[name].shape(), shape) << name;
  }
  return values.at(output).as_doubles();
}

TEST(ProtographGru, GateConstantsAreCutFromWRAndB) {
  const GruCase c;
  const auto loader = imported_nodes(gru_model(c, true));
  const ModelGraph& graph = loader->nxgraph;
  const auto H = static_cast<std::size_t>(kHidden);
  const auto I = static_cast<std::size_t>(kInput);
  // _bd_wz[i, j] = W[0, j, i] for the first H rows; the blocks run z, r, h.
  const char* w_names[] = {"Yh_bd_wz", "Yh_bd_wr", "Yh_bd_wh"};
  const char* r_names[] = {"Yh_bd_rz", "Yh_bd_rr", "Yh_bd_rh"};
  for (std::size_t gate = 0; gate < 3; ++gate) {
    const Tensor& w = graph.node(w_names[gate]).tensor("np_tensor");
    ASSERT_EQ(w.shape(), (Shape{kInput, kHidden})) << w_names[gate];
    const Tensor& r = graph.node(r_names[gate]).tensor("np_tensor");
    ASSERT_EQ(r.shape(), (Shape{kHidden, kHidden})) << r_names[gate];
    // The stored matrix is the transpose of the ONNX block, hence the swapped indices: for gate 1,
    // i = 2, j = 0, item 4 has to equal c.w[8], about -0.3.
    for (std::size_t i = 0; i < I; ++i)
      for (std::size_t j = 0; j < H; ++j)
        EXPECT_FLOAT_EQ(static_cast<float>(w.item_double(static_cast<std::int64_t>(i * H + j))),
                        c.w[(gate * H + j) * I + i]);
    for (std::size_t i = 0; i < H; ++i)
      for (std::size_t j = 0; j < H; ++j)
        EXPECT_FLOAT_EQ(static_cast<float>(r.item_double(static_cast<std::int64_t>(i * H + j))),
                        c.r[(gate * H + j) * H + i]);
  }
  const auto bias = [&](const char* name) {
    const Tensor& t = graph.node(name).tensor("np_tensor");
    EXPECT_EQ(t.shape(), (Shape{kHidden})) << name;
    return t.as_doubles();
  };
  // The first three constants fold input and recurrent bias together: for j = 0, bz is b[0] + b[6]
  // = -0.2 + 0.25 = 0.05. The last two keep the halves of the h bias apart, since under
  // linear_before_reset the reset gate scales the recurrent half alone.
  for (std::size_t j = 0; j < H; ++j) {
    EXPECT_FLOAT_EQ(static_cast<float>(bias("Yh_bd_bz")[j]), c.b[j] + c.b[3 * H + j]);
    EXPECT_FLOAT_EQ(static_cast<float>(bias("Yh_bd_br")[j]), c.b[H + j] + c.b[4 * H + j]);
    EXPECT_FLOAT_EQ(static_cast<float>(bias("Yh_bd_bh")[j]), c.b[2 * H + j] + c.b[5 * H + j]);
    EXPECT_FLOAT_EQ(static_cast<float>(bias("Yh_bd_bwh")[j]), c.b[2 * H + j]);
    EXPECT_FLOAT_EQ(static_cast<float>(bias("Yh_bd_brh")[j]), c.b[5 * H + j]);
  }
  // The five operands, 13 shared nodes, 23 per step, and Y_h, the
  // concatenation and Y.
  EXPECT_EQ(graph.node_count(), 5 + 13 + 23 * kSteps + 3);
  EXPECT_EQ(graph.node("Yh_bd_gru_ones").tensor("np_tensor").dtype(), DType::float32);
  // Step 1 has to read the state of step 0, and step 0 the initial state; a wrong link here would
  // break the recurrence.
  EXPECT_EQ(graph.node("Yh_bd_gru_zt2_1").ref("A"), "Yh_bd_gru_Ht_0");
  EXPECT_EQ(graph.node("Yh_bd_gru_zt2_0").ref("A"), "Yh_bd_gru_init_h");
  EXPECT_EQ(graph.node("Yh").output_shape(), (Ints{1, kBatch, kHidden}));
  EXPECT_EQ(graph.node("Y").output_shape(), (Ints{kSteps, 1, kBatch, kHidden}));
  // With two batch rows per step the stacked states hold steps x batch rows.
  EXPECT_EQ(graph.node("Y_bd_gru_concat").output_shape(), (Ints{kSteps * kBatch, kHidden}));
}

// Runs the four combinations of optional inputs and reset order on one X, evaluating Y and Y_h by
// separate walks of the graph.
TEST(ProtographGru, UnrolledStepsComputeTheGruEquations) {
  const GruCase c;
  std::vector<double> x;
  for (const float v : ramp(kSteps * kBatch * kInput, 0.3f, -1.0f)) x.push_back(v);
  for (const bool with_bias_and_state : {true, false}) {
    for (const std::int64_t linear_before_reset : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "bias and state " << with_bias_and_state
                                      << ", linear_before_reset " << linear_before_reset);
      const auto loader = imported_nodes(gru_model(c, with_bias_and_state, [&](auto& node) {
        set_attribute(node, "linear_before_reset", linear_before_reset);
      }));
      const std::vector<double> expected =
          reference_states(c, x, linear_before_reset != 0, with_bias_and_state);
      const std::vector<double> y = evaluate(loader->nxgraph, "Y", x);
      ASSERT_EQ(y.size(), expected.size());
      // The two sides group their sums differently, for instance with biases folded in advance, so
      // exact equality cannot be expected.
      for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], expected[i], 1e-5) << i;
      const std::vector<double> y_h = evaluate(loader->nxgraph, "Yh", x);
      // Y_h is the last step of the expected states: with 4 values against 12, y_h[0] is compared
      // with expected[8].
      for (std::size_t i = 0; i < y_h.size(); ++i)
        EXPECT_NEAR(y_h[i], expected[expected.size() - y_h.size() + i], 1e-5) << i;
    }
  }
}

TEST(ProtographGru, SettingsTheStepsCannotComputeAreRefused) {
  const GruCase c;
  const auto strings = [](const char* name, std::vector<const char*> values) {
    // Captures by copy, since the callback runs after strings has returned and its parameters are
    // gone.
    return [name, values](onnx::NodeProto& n) {
      auto* a = n.add_attribute();
      a->set_name(name);
      a->set_type(onnx::AttributeProto::STRINGS);
      for (const char* v : values) a->add_strings(v);
    };
  };
  const struct {
    const char* label;
    std::function<void(onnx::NodeProto&)> attributes;
    const char* message;
  } cases[] = {
      {"no such direction", [](auto& n) { set_attribute(n, "direction", "sideways"); },
       "direction 'sideways' is not an ONNX direction"},
      {"no such layout", [](auto& n) { set_attribute(n, "layout", std::int64_t{2}); },
       "layout 2 is not an ONNX layout"},
      {"an activation ONNX does not list", strings("activations", {"Gelu", "Tanh"}),
       "the GRU activation 'Gelu' has no layers that compute it"},
      {"activations of two directions on one",
       strings("activations", {"Sigmoid", "Tanh", "Sigmoid", "Tanh"}),
       "a forward GRU takes 2 activations, not 4"},
      {"a clip of 0", [](auto& n) { set_attribute(n, "clip", 0.0f); }, "is not positive"},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.label);
    const Error error = error_of([&] { imported_nodes(gru_model(c, true, c2.attributes)); });
    EXPECT_NE(std::string(error.what()).find(c2.message), std::string::npos) << error.what();
    // The node is identified by its first output, Y, whichever attribute was refused.
    EXPECT_NE(std::string(error.what()).find("GRU node 'Y'"), std::string::npos) << error.what();
  }
}

// Neither node names its Y, so the prefixes have to come from h1 and h2; a shared prefix would
// make the generated names collide.
TEST(ProtographGru, TwoGrusWithoutYhNamesKeepTheirNodesApart) {
  const GruCase c;
  OnnxBuilder b;
  b.input("X", dims_of({1, 1, kInput}));
  b.initializer(float_tensor("W", {1, 3 * kHidden, kInput}, c.w));
  b.initializer(float_tensor("R", {1, 3 * kHidden, kHidden}, c.r));
  set_attribute(b.node("GRU", {"X", "W", "R"}, {"", "h1"}), "hidden_size", kHidden);
  // One direction's Y_h is [1, batch, hidden], here [1, 1, 2]. Read as an X, that is one step, one
  // batch row and an input size of 2.
  b.node("Reshape", {"h1", "shape"}, {"x2"});
  b.initializer(int64_tensor("shape", {3}, {1, 1, kHidden}));
  // One graph cannot have both write h1: a name has one producer.
  set_attribute(b.node("GRU", {"x2", "R2", "R"}, {"", "h2"}), "hidden_size", kHidden);
  // With an input size of kHidden, the second GRU needs a W of shape [1, 6, 2]. R has the same
  // shape, so the 12 values of c.r fit.
  b.initializer(float_tensor("R2", {1, 3 * kHidden, kHidden}, c.r));
  const auto loader = imported_nodes(b);
  // Each GRU's generated nodes take the prefix of its own Y_h.
  EXPECT_TRUE(loader->nxgraph.has_node("h1_bd_gru_ones"));
  EXPECT_TRUE(loader->nxgraph.has_node("h2_bd_gru_ones"));
  EXPECT_EQ(loader->nxgraph.node("h1_bd_gru_inp_slice_0").ref("input"), "X");
  EXPECT_EQ(loader->nxgraph.node("h2_bd_gru_inp_slice_0").ref("input"), "x2");
}

}  // namespace
}  // namespace bryndal::onnx_test
