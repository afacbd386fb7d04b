// Mean to average pooling, the two concat chains to resize, transpose to
// reshape and reshape chains.

#include <algorithm>
#include <ctime>
#include <numeric>
#include <random>

#include "pass_fixtures.h"

namespace bryndal::passes_test::layout_test {
namespace {

// Builds small graphs with a fixture, hands them to an optimizer driver, runs one layout pass by
// name and checks the records, readers and shapes it leaves. Fixed graphs pin down what a rewrite
// produces and what must stop it. For the concat and reshape rewrites, random graphs are also
// built twice from one seed: one copy goes through the pass, the other through a slow reference
// that starts over after each edit, and both must end equal. Another test bounds the processor
// time on a very long chain. Nodes and outputs go into the fixture before the driver is made.
constexpr const char* kMean = "mean_reduce_to_avg_pool_optimization";
// The run of spaces belongs to the expected text, because captured output is compared as a whole;
// the line end is added where the text is used.
const char* const kWarning =
    "WARNING: Unable to change mean_reduce to avg_pool                     for an output layer.";

// GoogleTest allows one capture of standard output at a time, so a body must not call this again.
// A failed expectation inside the body prints to standard output too and so shows up in the
// returned text.
std::string captured(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

// The record carries no flag for whether the reduced axes are kept; the length of output_shape is
// the only sign of it. Tests that need another datatype or quantisation entries set them on the
// returned record.
NodeAttributes mean(const char* input, Ints axes, Ints shape) {
  return op("mean_reduce", {{"input", operand(input)}, {"axes", std::move(axes)},
                            {"output_shape", std::move(shape)}, {"datatype", DType::float32}});
}

// --- mean over H and W -> avg_pool + reshape -------------------------------

TEST(MeanToAvgPool, AClassifierHeadBecomesPoolingAndReshape) {
  GraphFixture f;
  // The results derive from this shape: H and W of 7 give the window {1, 7, 7, 1}, while N and C
  // give [1, 1, 1, 1280] for the pooling and [1, 1280] for the reshape. The 1000 in the mean's own
  // shape must appear in neither.
  f.input("feat", {1, 7, 7, 1280});
  f.node("pool", mean("feat", {1, 2}, {1, 1000}));  // the old shape is read only for its length
  f.node("fc", op("neg", {{"x", operand("pool")}, {"output_shape", Ints{1, 1280}}}));
  // Names the mean twice, so both entries of the list have to be redirected, yet it is expected
  // only once among the consumers below.
  f.node("cat", op("concat", {{"values", refs({"pool", "pool"})}, {"axis", std::int64_t{1}}}));
  f.output("fc").output("cat");
  auto d = f.driver();
  EXPECT_EQ(captured([&] { EXPECT_TRUE(d->run_pass(kMean)); }), "");
  const NodeAttributes& pool = rec(*d, "pool");
  EXPECT_EQ(pool.op(), "avg_pool");
  EXPECT_FALSE(pool.has("axes"));
  EXPECT_EQ(pool.ints("size"), (Ints{1, 7, 7, 1}));
  EXPECT_EQ(pool.ints("stride"), (Ints{1, 1, 1, 1}));
  EXPECT_EQ(pool.ints("dilation"), (Ints{1, 1, 1, 1}));
  EXPECT_EQ(pool.output_shape(), (Ints{1, 1, 1, 1280}));
  const NodeAttributes& reshape = rec(*d, "pool_bd_avg_reshape");
  // The key list is compared whole: a mean without quantisation entries must not leave any on the
  // reshape.
  EXPECT_EQ(reshape.keys(), (Names{"op", "input", "output_shape", "datatype"}));
  EXPECT_EQ(reshape.ref("input"), "pool");
  EXPECT_EQ(reshape.output_shape(), (Ints{1, 1280}));
  EXPECT_EQ(consumers(*d, "pool"), (Names{"pool_bd_avg_reshape"}));
  EXPECT_EQ(consumers(*d, "pool_bd_avg_reshape"), (Names{"fc", "cat"}));
  EXPECT_EQ(rec(*d, "cat").refs("values"), refs({"pool_bd_avg_reshape", "pool_bd_avg_reshape"}));
  expect_consistent(*d);
}

TEST(MeanToAvgPool, QuantisationGoesToTheReshapeAndNamesDoNotClash) {
  GraphFixture f;
  f.input("feat", {2, 3, 3, 8});
  NodeAttributes q = mean("feat", {1, 2}, {2, 8});
  q.set("datatype", DType::int8);
  q.set("quant_scale", scale_of(0.25f));
  q.set("zero_point", zero_of(-3));
  q.set("quant_axis", std::int64_t{0});
  f.node("m", q);
  f.input("m_bd_avg_reshape", {1});  // the generated name is taken
  f.node("use", op("neg", {{"x", operand("m")}}));
  auto d = f.driver();
  d->run_pass(kMean);
  // The node that already held the name must still be the graph input; the new reshape steps aside
  // with the suffix _1 instead of replacing it.
  EXPECT_EQ(rec(*d, "m_bd_avg_reshape").op(), "external");
  const NodeAttributes& reshape = rec(*d, "m_bd_avg_reshape_1");
  // The quantisation entries come after the reshape's own four keys, because the reshape now
  // delivers the value that the mean's consumers read.
  EXPECT_EQ(reshape.keys(),
            (Names{"op", "input", "output_shape", "datatype", "quant_scale", "zero_point", "quant_axis"}));
  EXPECT_EQ(reshape.output_shape(), (Ints{2, 8}));
  EXPECT_TRUE(reshape.tensor("quant_scale").equal(scale_of(0.25f)));
  EXPECT_EQ(rec(*d, "use").ref("x"), "m_bd_avg_reshape_1");
  EXPECT_EQ(rec(*d, "m").dtype("datatype"), DType::int8);
  expect_consistent(*d);
}

// Scales along the channels of the mean's [N, C] run along the pooling's
// last axis, and along the reshape's channels again; along the batch, the
// batch of both.
TEST(MeanToAvgPool, PerChannelScalesFollowTheirAxis) {
  // Each shape puts 8 entries on the quantised axis, to fit the 8 scales and zero points set
  // below. Axis 1 of [2, 8] is C, which is axis 3 of the pooling's [2, 1, 1, 8]. An axis of -1
  // counts from the end of the two-entry shape, so it means axis 1 as well and has to come out as
  // 3 and 1.
  const struct {
    std::int64_t axis;
    Ints shape;
    std::int64_t pool_axis;
    std::int64_t reshape_axis;
  } cases[] = {{1, {2, 8}, 3, 1}, {-1, {2, 8}, 3, 1}, {0, {8, 2}, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.axis);
    GraphFixture f;
    f.input("feat", {c.shape[0], 3, 3, c.shape[1]});
    NodeAttributes q = mean("feat", {1, 2}, c.shape);
    q.set("datatype", DType::int8);
    q.set("quant_scale", Tensor::from_vector<float>(std::vector<float>(8, 0.25f), {8}));
    q.set("zero_point", Tensor::from_vector<std::int64_t>(std::vector<std::int64_t>(8, 0), {8}));
    q.set("quant_axis", c.axis);
    f.node("m", q);
    f.node("use", op("neg", {{"x", operand("m")}}));
    auto d = f.driver();
    d->run_pass(kMean);
    EXPECT_EQ(rec(*d, "m").integer("quant_axis"), c.pool_axis);
    EXPECT_EQ(rec(*d, "m_bd_avg_reshape").integer("quant_axis"), c.reshape_axis);
    expect_consistent(*d);
  }
}

// An output mean keeps its name and its [N, C] shape: the reshape now
// produces it and takes the name, and the pooling is renamed.
TEST(MeanToAvgPool, AnOutputWithConsumersKeepsItsNameAndShape) {
  GraphFixture f;
  f.input("feat", {1, 4, 4, 6});
  f.node("pool", mean("feat", {1, 2}, {1, 6}));
  f.node("fc", op("neg", {{"x", operand("pool")}, {"output_shape", Ints{1, 6}}}));
  // The mean is an output and also has a reader, so it is rewritten, unlike the outputs without
  // readers in the next test. As its name passes to the reshape, neither the reference in "fc" nor
  // the list of outputs has to change.
  f.output("pool").output("fc");
  auto d = f.driver();
  d->run_pass(kMean);
  EXPECT_EQ(rec(*d, "pool").op(), "reshape");
  EXPECT_EQ(rec(*d, "pool").output_shape(), (Ints{1, 6}));
  EXPECT_EQ(rec(*d, "pool").ref("input"), "pool_bd_avg_pool");
  EXPECT_EQ(rec(*d, "pool_bd_avg_pool").op(), "avg_pool");
  EXPECT_EQ(rec(*d, "fc").ref("x"), "pool");
  EXPECT_EQ(d->orig_outputs, (Names{"pool", "fc"}));
  expect_consistent(*d);
}

TEST(MeanToAvgPool, MustNotFireAndTheWarningLine) {
  GraphFixture f;
  f.input("x", {1, 4, 4, 6});
  // This node and the next three each break one part of the match: the axes in the other order,
  // one axis only, a third axis, and reduced axes that are kept in the shape.
  f.node("a", mean("x", {2, 1}, {1, 6}));
  f.node("b", mean("x", {1}, {1, 4, 6}));
  f.node("c", mean("x", {1, 2, 3}, {1}));
  f.node("d", mean("x", {1, 2}, {1, 1, 1, 6}));
  // These two fit in axes and shape but are outputs that nothing reads, so they stay as they are
  // and each brings one warning.
  f.node("lone1", mean("x", {1, 2}, {1, 6}));
  f.node("lone2", mean("x", {1, 2}, {1, 6}));
  f.output("a").output("b").output("c").output("d").output("lone1").output("lone2");
  auto d = f.driver();
  // Starts as true, so the check below can pass only if run_pass really returned false.
  bool changed = true;
  // Six outputs have no reader but only two warnings may appear: "a" to "d" already fail on their
  // axes or shape and must stay silent.
  EXPECT_EQ(captured([&] { changed = d->run_pass(kMean); }),
            std::string(kWarning) + "\n" + kWarning + "\n");
  EXPECT_FALSE(changed);
  for (const char* name : {"a", "b", "c", "d", "lone1", "lone2"})
    EXPECT_EQ(rec(*d, name).op(), "mean_reduce") << name;
}

// --- concat chains -> resize ------------------------------------------------

// Form 1: x -> concat(x, x; 3) -> concat(c1, c1; 2) -> reshape [N, 2H, 2W, C].
void form1(GraphFixture& f, const std::string& p, Ints last_shape = {1, 4, 6, 3}) {
  // The prefix keeps node names apart when several chains share one graph. Only the last shape can
  // be varied, so that a test can spoil the end of an otherwise whole chain.
  const std::string x = p + "x", c1 = p + "c1", c2 = p + "c2";
  f.input(x, {1, 2, 3, 3});
  // A pixel abc becomes abcabc, so reading the row again with three channels gives each pixel
  // twice, side by side.
  f.node(c1, op("concat", {{"values", NodeRefs{operand(x), operand(x)}}, {"axis", std::int64_t{3}},
                           {"output_shape", Ints{1, 2, 3, 6}}}));
  // Each doubled row of 3 x 6 = 18 values is laid after itself, which the last reshape reads as
  // two equal rows of 6 pixels. The 1 x 2 x 6 x 6 = 72 values are just those of [1, 4, 6, 3].
  f.node(c2, op("concat", {{"values", NodeRefs{operand(c1), operand(c1)}}, {"axis", std::int64_t{2}},
                           {"output_shape", Ints{1, 2, 6, 6}}}));
  f.node(p + "up", op("reshape", {{"input", operand(c2)}, {"output_shape", std::move(last_shape)},
                                  {"datatype", DType::float32}}));
}

// Form 2: reshape [N,H,W,1,C] -> concat 3 -> reshape [N,H,1,W,2,C] -> concat
// 2 -> reshape [N, 2H, 2W, C].
void form2(GraphFixture& f, const std::string& p) {
  const std::string x = p + "x";
  f.input(x, {1, 2, 3, 3});
  // The unit axis after W is where the concat puts the second copy of each pixel: [1, 2, 3, 1, 3]
  // becomes [1, 2, 3, 2, 3].
  f.node(p + "r1", op("reshape", {{"input", operand(x)}, {"output_shape", Ints{1, 2, 3, 1, 3}}}));
  f.node(p + "c1", op("concat", {{"values", NodeRefs{operand(p + "r1"), operand(p + "r1")}},
                                 {"axis", std::int64_t{3}}, {"output_shape", Ints{1, 2, 3, 2, 3}}}));
  // The unit axis after H does the same for whole rows: [1, 2, 1, 3, 2, 3] becomes [1, 2, 2, 3, 2,
  // 3]. The last reshape then merges 2 x 2 into a height of 4 and 3 x 2 into a width of 6.
  f.node(p + "r2", op("reshape", {{"input", operand(p + "c1")}, {"output_shape", Ints{1, 2, 1, 3, 2, 3}}}));
  f.node(p + "c2", op("concat", {{"values", NodeRefs{operand(p + "r2"), operand(p + "r2")}},
                                 {"axis", std::int64_t{2}}, {"output_shape", Ints{1, 2, 2, 3, 2, 3}}}));
  f.node(p + "up", op("reshape", {{"input", operand(p + "c2")}, {"output_shape", Ints{1, 4, 6, 3}}}));
}

// The chains really are nearest-neighbour x2: computed with the tensor
// operations the runtime's layers mirror.
TEST(ConcatToResize, BothChainsComputeNearestNeighbourUpscaling) {
  // All 18 values differ, so a pixel or channel in the wrong place cannot match by chance.
  std::vector<float> data(18);
  std::iota(data.begin(), data.end(), 1.0f);
  const Tensor in = floats(data, {1, 2, 3, 3});
  const Tensor c1 = Tensor::concatenate({in, in}, 3);
  const Tensor one = Tensor::concatenate({c1, c1}, 2).reshape({1, 4, 6, 3});
  const Tensor r1 = in.reshape({1, 2, 3, 1, 3});
  const Tensor r2 = Tensor::concatenate({r1, r1}, 3).reshape({1, 2, 1, 3, 2, 3});
  const Tensor two = Tensor::concatenate({r2, r2}, 2).reshape({1, 4, 6, 3});
  // Worked out from indices alone, independently of the concats. Integer division leads back to
  // the source pixel: y = 3, x = 5, c = 2 reads index (1 * 3 + 2) * 3 + 2 = 17, the last value,
  // 18.
  std::vector<float> nearest;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x)
      for (int c = 0; c < 3; ++c) nearest.push_back(data[((y / 2) * 3 + x / 2) * 3 + c]);
  EXPECT_EQ(one.values<float>(), nearest);
  EXPECT_EQ(two.values<float>(), nearest);
}

TEST(ConcatToResize, EachFormRewritesItsOwnChainsOnly) {
  for (const bool first : {true, false}) {
    GraphFixture f;
    // Both forms are in the graph whichever pass runs, so each round also shows that a pass leaves
    // the other form's chains alone.
    form1(f, "a_");
    form1(f, "b_");
    form2(f, "c_");
    f.node("use", op("neg", {{"x", operand("a_up")}}));
    // The end of a chain may be an output, because it turns into the resize under its own name;
    // only the nodes before it are removed.
    f.output("use").output("b_up").output("c_up");
    auto d = f.driver();
    const char* pass = first ? "concat_to_resize_optimization_form1" : "concat_to_resize_optimization_form2";
    EXPECT_TRUE(d->run_pass(pass));
    const Names rewritten = first ? Names{"a_", "b_"} : Names{"c_"};
    const Names untouched = first ? Names{"c_"} : Names{"a_", "b_"};
    for (const std::string& p : rewritten) {
      const NodeAttributes& up = rec(*d, p + "up");
      EXPECT_EQ(up.op(), "resize") << p;
      EXPECT_EQ(up.ref("input"), p + "x");
      EXPECT_EQ(up.integer("mode"), 0);
      EXPECT_FALSE(up.boolean("align_corners"));
      EXPECT_FALSE(up.boolean("half_pixel_centers"));
      EXPECT_EQ(up.output_shape(), (Ints{1, 4, 6, 3}));
      // The input must have lost its edge to the first node of the chain and gained one to the
      // resize.
      EXPECT_EQ(consumers(*d, p + "x"), (Names{p + "up"}));
      EXPECT_FALSE(has(*d, p + "c1") || has(*d, p + "c2"));
    }
    for (const std::string& p : untouched) EXPECT_EQ(rec(*d, p + "up").op(), "reshape") << p;
    // No chain of this form is left, so a second run has to report that it changed nothing.
    EXPECT_FALSE(d->run_pass(pass));
    expect_consistent(*d);
  }
}

TEST(ConcatToResize, MustNotFire) {
  // Each change gives something outside the chain a claim on a node that the rewrite would remove:
  // another reader, or the list of outputs.
  const struct {
    const char* what;
    std::function<void(GraphFixture&)> change;
  } cases[] = {
      {"a second consumer of the first concat",
       [](GraphFixture& f) { f.node("z", op("neg", {{"x", operand("c1")}})); }},
      {"the first concat is a model output", [](GraphFixture& f) { f.output("c1"); }},
      {"the second concat is a model output", [](GraphFixture& f) { f.output("c2"); }},
  };
  for (const auto& c : cases) {
    GraphFixture f;
    form1(f, "");
    c.change(f);
    auto d = f.driver();
    EXPECT_FALSE(d->run_pass("concat_to_resize_optimization_form1")) << c.what;
  }
  // The input is [1, 2, 3, 3], so only [1, 4, 6, 3] would match. The shape with five entries holds
  // the same 72 values as that one, so its length alone has to rule it out.
  const struct {
    const char* what;
    Ints last;
  } shapes[] = {
      {"batch differs", {2, 4, 6, 3}},
      {"height not doubled", {1, 3, 6, 3}},
      {"channels differ", {1, 4, 6, 1}},
      // Its leading entries pass; no fourth entry may be read.
      {"three entries", {1, 4, 6}},
      {"five entries", {1, 4, 6, 3, 1}},
  };
  for (const auto& c : shapes) {
    GraphFixture f;
    form1(f, "", c.last);
    auto d = f.driver();
    EXPECT_FALSE(d->run_pass("concat_to_resize_optimization_form1")) << c.what;
  }
}

// The two chain rewrites as a scan started again from the beginning after
// each one, through the graph's public operations and the shared edits: the
// reference for the passes' one walk.
struct ReferenceChain {
  // `input` and `last` survive the rewrite, and `removed` lists the nodes between them in data
  // order. The names are held as own strings, so they stay valid while the graph is edited.
  std::string input;
  std::string last;
  Names removed;
};

// Gives nothing for a node with no reader or with several. A concat that names the node twice has
// to count as one reader here, otherwise no concat of a node with itself could be found.
std::optional<std::string> only_reader(const ModelGraph& g, const std::string& name) {
  if (g.out_degree(name) != 1) return std::nullopt;
  return g.successors(name).front();
}

// Accepts exactly two entries with the same name, since three copies would not be a doubling. The
// name is returned so that callers can compare it with the node they came from.
std::optional<std::string> self_concat_input(const NodeAttributes& record) {
  if (record.op() != "concat") return std::nullopt;
  const NodeRefs& values = record.refs("values");
  if (values.size() != 2 || values[0].name != values[1].name) return std::nullopt;
  return values[0].name;
}

// The concat of `node` with itself along `axis`, its only reader and no
// output.
std::optional<std::string> reference_concat_after(const BryndalOptimizer& d,
                                                  const std::string& node, std::int64_t axis) {
  const auto concat = only_reader(d.qz_nx_graph, node);
  if (!concat || is_model_output(d, *concat)) return std::nullopt;
  const NodeAttributes& record = d.qz_nx_graph.node(*concat);
  // An empty result is unequal to `node`, so a record that is no such concat is turned away before
  // its axis is read.
  if (self_concat_input(record) != node || record.integer("axis") != axis) return std::nullopt;
  return concat;
}

// Does not ask whether the reshape is a model output. That is left to the callers: the middle
// reshape of form 2 may not be one because it is removed, while the last reshape of either form
// may.
std::optional<std::string> reference_reshape_after(const BryndalOptimizer& d,
                                                   const std::string& node) {
  const auto reshape = only_reader(d.qz_nx_graph, node);
  if (!reshape) return std::nullopt;
  const NodeAttributes& record = d.qz_nx_graph.node(*reshape);
  // A reader can hold the node under another key than `input`, and then it is not this node that
  // it reshapes.
  if (record.op() != "reshape" || record.ref("input") != node) return std::nullopt;
  return reshape;
}

// Both lengths are tested before any entry is read, so shapes of other ranks give false. For
// example, [1, 2, 3, 3] and [1, 4, 6, 3] pass.
bool doubles(const Ints& in, const Ints& out) {
  return in.size() == 4 && out.size() == 4 && out[0] == in[0] && out[1] == 2 * in[1] &&
         out[2] == 2 * in[2] && out[3] == in[3];
}

// Needs `at` to be no larger than the number of entries. [1, 2, 3, 3] with `at` 3 gives [1, 2, 3,
// 1, 3]; the caller's shape stays as it was, because the parameter is a copy.
Ints unit_at(Ints shape, std::size_t at) {
  shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(at), 1);
  return shape;
}

// `name` is tried as the first concat, and the chain is followed downwards through single readers.
// Neither concat may be an output: the first is tested here, the second in reference_concat_after.
std::optional<ReferenceChain> reference_form1(const BryndalOptimizer& d, const std::string& name) {
  const ModelGraph& g = d.qz_nx_graph;
  const NodeAttributes& record = g.node(name);
  const auto input = self_concat_input(record);
  if (!input || record.output_shape().size() != 4 || record.integer("axis") != 3 ||
      is_model_output(d, name))
    return std::nullopt;
  const auto second = reference_concat_after(d, name, 2);
  if (!second) return std::nullopt;
  const auto last = reference_reshape_after(d, *second);
  if (!last || !doubles(g.node(*input).output_shape(), g.node(*last).output_shape()))
    return std::nullopt;
  return ReferenceChain{*input, *last, {name, *second}};
}

// `name` is tried as the first of the three reshapes. Any link that does not fit ends the search
// with no result, so a chain is reported only when it is whole.
std::optional<ReferenceChain> reference_form2(const BryndalOptimizer& d, const std::string& name) {
  const ModelGraph& g = d.qz_nx_graph;
  const NodeAttributes& record = g.node(name);
  if (record.op() != "reshape" || is_model_output(d, name)) return std::nullopt;
  const std::string input = record.ref("input");
  const Ints& in = g.node(input).output_shape();
  // The rank is tested first, because a 1 can go to position 3 only in a shape of at least three
  // entries.
  if (in.size() != 4 || record.output_shape() != unit_at(in, 3)) return std::nullopt;
  const auto first = reference_concat_after(d, name, 3);
  if (!first) return std::nullopt;
  const auto middle = reference_reshape_after(d, *first);
  if (!middle || is_model_output(d, *middle)) return std::nullopt;
  const Ints& first_shape = g.node(*first).output_shape();
  // The length test keeps unit_at within the shape. In the fixture, [1, 2, 3, 2, 3] has to be
  // followed by [1, 2, 1, 3, 2, 3].
  if (first_shape.size() < 2 || g.node(*middle).output_shape() != unit_at(first_shape, 2))
    return std::nullopt;
  const auto second = reference_concat_after(d, *middle, 2);
  if (!second) return std::nullopt;
  const auto last = reference_reshape_after(d, *second);
  if (!last || !doubles(in, g.node(*last).output_shape())) return std::nullopt;
  return ReferenceChain{input, *last, {name, *first, *middle, *second}};
}

// Rewrites the first chain found in node order and starts over, until a whole scan finds none.
// This costs a scan for each rewrite but carries no state from one rewrite to the next, which
// makes it easy to trust as a yardstick for the pass.
void resize_by_rescanning(BryndalOptimizer& d, bool form1) {
  ModelGraph& g = d.qz_nx_graph;
  for (bool again = true; again;) {
    again = false;
    for (const auto& [name, record] : g.nodes()) {
      const auto chain = form1 ? reference_form1(d, name) : reference_form2(d, name);
      if (!chain) continue;
      NodeAttributes& last = g.node(chain->last);
      // The keys and values set here have to agree with what the pass writes, since the resulting
      // graphs are compared record by record.
      last.set("op", std::string("resize"));
      last.set("input", NodeRef{chain->input});
      last.set("mode", std::int64_t{0});
      last.set("align_corners", false);
      last.set("half_pixel_centers", false);
      // The reference in the record and the edge in the graph are separate, so changing `input`
      // above is not enough.
      g.add_edge(chain->input, chain->last);
      PendingEdits edits(d);
      for (const std::string& node : chain->removed) edits.remove_node(node);
      edits.apply();
      again = true;
      // `name` and `record` refer into the node container that was just edited, so the loop is
      // left at once instead of stepping on.
      break;
    }
  }
}

// Random graphs of both chain forms, whole and cut short, on the input and
// on reshapes of earlier chains' ends, with other readers of random nodes
// and outputs, added in a shuffled order: each pass's one walk leaves the graph a scan started again after
// each rewrite leaves, node for node and record for record.
TEST(ConcatToResize, OneWalkRewritesWhatRescanningWould) {
  std::size_t rewritten = 0;
  for (unsigned seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    // The generator is created anew from the seed in each call, so repeated calls yield the same
    // graph. That is what lets the pass and the reference start from equal copies.
    const auto build = [seed] {
      std::mt19937 random(seed);
      std::vector<std::pair<std::string, NodeAttributes>> nodes;
      Names small{"x"};  // nodes of shape [1, 2, 3, 3]
      Names made{"x"};
      Names outputs;
      int count = 0;
      const auto add = [&](NodeAttributes record) {
        const std::string name = "n" + std::to_string(count++);
        // About one node in twelve becomes an output, which blocks a chain when it falls on one of
        // its inner nodes.
        if (random() % 12 == 0) outputs.push_back(name);
        nodes.emplace_back(name, std::move(record));
        made.push_back(name);
        return name;
      };
      const auto self_concat = [&](const std::string& of, std::int64_t axis, Ints shape) {
        return add(op("concat", {{"values", NodeRefs{operand(of), operand(of)}},
                                 {"axis", axis}, {"output_shape", std::move(shape)}}));
      };
      const auto reshape = [&](const std::string& of, Ints shape) {
        return add(op("reshape", {{"input", operand(of)}, {"output_shape", std::move(shape)}}));
      };
      const int pieces = 3 + static_cast<int>(random() % 12);
      for (int piece = 0; piece < pieces; ++piece) {
        // Mostly the newest small node, so that chains follow one another.
        const std::string in = random() % 3 == 0 ? small[random() % small.size()] : small.back();
        // The form with two concats is already whole at 3 links, so lengths 3 to 5 give it
        // complete; the form with three reshapes is complete only at 5.
        const unsigned length = 1 + random() % 5;  // links made; 5 is whole
        std::string at;
        if (random() % 2 == 0) {
          at = self_concat(in, 3, {1, 2, 3, 6});
          if (length > 1) at = self_concat(at, 2, {1, 2, 6, 6});
          if (length > 2) at = reshape(at, {1, 4, 6, 3});
        } else {
          at = reshape(in, {1, 2, 3, 1, 3});
          if (length > 1) at = self_concat(at, 3, {1, 2, 3, 2, 3});
          if (length > 2) at = reshape(at, {1, 2, 1, 3, 2, 3});
          if (length > 3) at = self_concat(at, 2, {1, 2, 2, 3, 2, 3});
          if (length > 4) at = reshape(at, {1, 4, 6, 3});
        }
        // Two times in three the piece is led back to the small shape, so later pieces can build
        // on it. The number of values need not agree, as with 72 values going to 18: only records
        // are compared and nothing is computed.
        if (random() % 3 != 0) small.push_back(reshape(at, {1, 2, 3, 3}));
        // The index starts at 1 to pass over "x". At least one link has been made by now, so the
        // divisor is not zero.
        if (random() % 4 == 0)
          add(op("neg", {{"x", operand(made[1 + random() % (made.size() - 1)])}}));
      }
      // A reader may now be added before the node it reads, so the walk cannot count on meeting a
      // chain from its start to its end.
      std::shuffle(nodes.begin(), nodes.end(), random);
      GraphFixture f;
      f.input("x", {1, 2, 3, 3});
      for (auto& [name, record] : nodes) f.node(name, std::move(record));
      // Ensures at least one output. The node may already have been drawn as one, in which case it
      // is named twice.
      outputs.push_back(made.back());
      for (const auto& name : outputs) f.output(name);
      return f.driver();
    };
    for (const bool form1 : {true, false}) {
      auto walked = build();
      auto rescanned = build();
      if (walked->run_pass(form1 ? "concat_to_resize_optimization_form1"
                                 : "concat_to_resize_optimization_form2"))
        ++rewritten;
      resize_by_rescanning(*rescanned, form1);
      // A fatal failure ends the test at the first seed that differs, and the trace names that
      // seed.
      ASSERT_NO_FATAL_FAILURE(expect_same_graph(walked->qz_nx_graph, rescanned->qz_nx_graph));
    }
  }
  // Guards against a generator that rarely makes whole chains, which would let the comparison pass
  // with nothing tested. There are 600 runs, 300 seeds for each of the two passes.
  EXPECT_GT(rewritten, 200u);
}

// Thousands of upscalings in a row, each chain reading a reshape of the end
// of the one before, of both forms in turn: each pass rewrites its chains in
// one walk, where a scan started again after each rewrite grew with the
// square of their number.
TEST(ConcatToResize, AChainOfThousandsIsRewrittenInOneWalk) {
  constexpr int kCount = 6000;  // chains of each form
  GraphFixture f;
  f.input("x", {1, 2, 3, 3});
  std::string previous = "x";
  for (int i = 0; i < 2 * kCount; ++i) {
    const std::string p = "u" + std::to_string(i) + "_";
    // Even numbers build the form with two concats, odd ones the form with three reshapes, so each
    // chain's neighbours are of the other form.
    if (i % 2 == 0) {
      f.node(p + "c1", op("concat", {{"values", NodeRefs{operand(previous), operand(previous)}},
                                     {"axis", std::int64_t{3}}, {"output_shape", Ints{1, 2, 3, 6}}}));
      f.node(p + "c2", op("concat", {{"values", NodeRefs{operand(p + "c1"), operand(p + "c1")}},
                                     {"axis", std::int64_t{2}}, {"output_shape", Ints{1, 2, 6, 6}}}));
    } else {
      f.node(p + "r1", op("reshape", {{"input", operand(previous)}, {"output_shape", Ints{1, 2, 3, 1, 3}}}));
      f.node(p + "c1", op("concat", {{"values", NodeRefs{operand(p + "r1"), operand(p + "r1")}},
                                     {"axis", std::int64_t{3}}, {"output_shape", Ints{1, 2, 3, 2, 3}}}));
      f.node(p + "r2", op("reshape", {{"input", operand(p + "c1")}, {"output_shape", Ints{1, 2, 1, 3, 2, 3}}}));
      f.node(p + "c2", op("concat", {{"values", NodeRefs{operand(p + "r2"), operand(p + "r2")}},
                                     {"axis", std::int64_t{2}}, {"output_shape", Ints{1, 2, 2, 3, 2, 3}}}));
    }
    f.node(p + "up", op("reshape", {{"input", operand(p + "c2")}, {"output_shape", Ints{1, 4, 6, 3}}}));
    // Brings the shape back to [1, 2, 3, 3], which the fixed shapes of the next chain start from.
    f.node(p + "down", op("reshape", {{"input", operand(p + "up")}, {"output_shape", Ints{1, 2, 3, 3}}}));
    previous = p + "down";
  }
  f.output(previous);
  auto d = f.driver();
  // Processor time, so that a busy machine does not count.
  const std::clock_t began = std::clock();
  ASSERT_TRUE(d->run_pass("concat_to_resize_optimization_form1"));
  ASSERT_TRUE(d->run_pass("concat_to_resize_optimization_form2"));
  const double seconds = double(std::clock() - began) / CLOCKS_PER_SEC;
  // The input plus a resize and a "down" reshape for each of the 12000 chains: 1 + 2 * 12000 =
  // 24001. Before the passes there were 1 + 6000 * (4 + 6) = 60001 nodes.
  EXPECT_EQ(d->qz_nx_graph.node_count(), 1u + 4u * kCount);
  for (int i = 0; i < 2 * kCount; ++i) {
    const std::string p = "u" + std::to_string(i) + "_";
    // Stops at the first wrong link, as one break could otherwise print thousands of failures.
    ASSERT_EQ(rec(*d, p + "up").op(), "resize") << p;
    ASSERT_EQ(rec(*d, p + "up").ref("input"), i == 0 ? "x" : "u" + std::to_string(i - 1) + "_down");
  }
  expect_consistent(*d);
  // One walk each takes a fraction of a second here, a scan per rewrite many.
  EXPECT_LT(seconds, 4.0);
}

// --- transpose -> reshape ---------------------------------------------------

TEST(TransposeToReshape, WorkedCases) {
  // `shape` is the output shape, and its entry k is the input's entry axes[k]. So {0, 2, 1} with
  // {9, 4, 1} comes from [9, 1, 4], where 9 and 4 keep their order; {0, 2, 1, 3} with {1, 5, 3, 7}
  // comes from [1, 3, 5, 7], where 3 and 5 change places. An entry of -1 is not known to be 1, so
  // that transpose has to stay.
  const struct {
    Ints axes;
    Ints shape;
    bool reshaped;
  } cases[] = {
      {{0, 1, 2, 3}, {1, 5, 3, 7}, true},
      {{0, 2, 3, 1}, {1, 1, 1, 1000}, true},
      {{0, 2, 1, 3}, {1, 5, 3, 7}, false},
      {{0, 2, 1}, {9, 4, 1}, true},
      {{0, 2, 1, 3}, {1, -1, 6, 1}, false},
      // One moved non-unit dimension, yet 5 and 7 swap places.
      {{0, 3, 2, 1}, {1, 5, 7, 1}, false},
  };
  GraphFixture f;
  // This shape does not fit the axes of the transposes, so the decision has to come from `axes`
  // and `output_shape`.
  f.input("x", {1});
  for (std::size_t i = 0; i < std::size(cases); ++i)
    f.node("t" + std::to_string(i), op("transpose", {{"input", operand("x")}, {"axes", cases[i].axes},
                                                      {"output_shape", cases[i].shape},
                                                      {"quant_scale", scale_of(0.5f)}}));
  // A transpose that is an output can still be rewritten, because the node keeps its name and
  // shape and only its operation changes.
  f.output("t0");
  auto d = f.driver();
  d->run_pass("replace_transpose_reshape_optimization");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const NodeAttributes& t = rec(*d, "t" + std::to_string(i));
    EXPECT_EQ(t.op(), cases[i].reshaped ? "reshape" : "transpose") << i;
    EXPECT_EQ(t.has("axes"), !cases[i].reshaped) << i;
    EXPECT_EQ(t.output_shape(), cases[i].shape);
    EXPECT_TRUE(t.has("quant_scale"));
  }
}

// Every permutation of four axes over every shape of sizes 1 and 2: a
// transpose becomes a reshape only where the data order is the same.
TEST(TransposeToReshape, OnlyTransposesThatKeepTheDataOrderBecomeReshapes) {
  // Has to start in ascending order, since next_permutation stops after the last arrangement and
  // would miss those before the start. This way all 24 are visited.
  Ints perm{0, 1, 2, 3};
  std::vector<std::pair<Ints, Shape>> cases;  // axes, input shape
  do {
    // The four base-3 digits of `bits` choose the sizes, each from 1 to 3: 5 has the digits 2, 1,
    // 0, 0, lowest first, and gives [3, 2, 1, 1]. With 81 shapes for each permutation there are
    // 1944 cases.
    for (int bits = 0; bits < 81; ++bits) {
      Shape in;
      for (int k = 0, b = bits; k < 4; ++k, b /= 3) in.push_back(1 + b % 3);
      cases.emplace_back(perm, in);
    }
  } while (std::next_permutation(perm.begin(), perm.end()));

  GraphFixture f;
  f.input("x", {1});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [axes, in] = cases[i];
    Ints out;
    for (const std::int64_t a : axes) out.push_back(in[a]);
    f.node("t" + std::to_string(i),
           op("transpose", {{"input", operand("x")}, {"axes", axes}, {"output_shape", out}}));
  }
  auto d = f.driver();
  d->run_pass("replace_transpose_reshape_optimization");
  int reshaped = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [axes, in] = cases[i];
    // The values are 0, 1, 2 and so on, all different, so equal contents after the real transpose
    // mean that the data order was kept.
    const Tensor data = Tensor::from_vector<std::int32_t>(
        [&] {
          std::vector<std::int32_t> v(static_cast<std::size_t>(shape_size(in)));
          std::iota(v.begin(), v.end(), 0);
          return v;
        }(),
        in);
    const Tensor moved = data.transpose(std::vector<std::int64_t>(axes.begin(), axes.end()));
    const bool same_order = moved.values<std::int32_t>() == data.values<std::int32_t>();
    const bool became_reshape = rec(*d, "t" + std::to_string(i)).op() == "reshape";
    // Checked in one direction only: a reshape must keep the data order, but a transpose that
    // would also have kept it may stay a transpose.
    if (became_reshape) {
      ++reshaped;
      EXPECT_TRUE(same_order) << "axes " << shape_to_string(axes) << " input " << shape_to_string(in);
    }
  }
  // Keeps the test from passing when the pass does nothing. The shape of all ones gives 24
  // harmless cases, one for each permutation, so the pass has to find more than those.
  EXPECT_GT(reshaped, 24);
}

// --- reshape chains ---------------------------------------------------------

TEST(ReshapeCollapse, RunsShrinkToTheirLastReshape) {
  GraphFixture f;
  f.input("x", {1, 6});
  // Only the last shape of a run matters, as a reshape leaves the data order alone: "r3" can read
  // "x" directly and still give [3, 2].
  f.node("r1", op("reshape", {{"input", operand("x")}, {"output_shape", Ints{6}}}));
  f.node("r2", op("reshape", {{"input", operand("r1")}, {"output_shape", Ints{2, 3}}}));
  f.node("r3", op("reshape", {{"input", operand("r2")}, {"output_shape", Ints{3, 2}},
                              {"quant_scale", scale_of(1)}}));
  // A reshape with two reshape consumers stays; each consumer is its own run.
  f.node("b", op("reshape", {{"input", operand("x")}, {"output_shape", Ints{6}}}));
  f.node("b1", op("reshape", {{"input", operand("b")}, {"output_shape", Ints{2, 3}}}));
  f.node("b2", op("reshape", {{"input", operand("b")}, {"output_shape", Ints{3, 2}}}));
  // "b2" has this node as its only reader and can go, but the run stops at "b", which "b1" reads
  // too.
  f.node("b2n", op("reshape", {{"input", operand("b2")}, {"output_shape", Ints{1, 6}}}));
  // Not merged: the consumer is no reshape; the first reshape is an output.
  f.node("t", op("reshape", {{"input", operand("x")}, {"output_shape", Ints{6}}}));
  f.node("tn", op("neg", {{"x", operand("t")}}));
  f.node("o", op("reshape", {{"input", operand("x")}, {"output_shape", Ints{6}}}));
  f.node("on", op("reshape", {{"input", operand("o")}, {"output_shape", Ints{2, 3}}}));
  f.output("r3").output("b1").output("b2n").output("tn").output("o").output("on");
  auto d = f.driver();
  EXPECT_TRUE(d->run_pass("remove_additional_reshape_optimization"));
  EXPECT_FALSE(has(*d, "r1") || has(*d, "r2"));
  EXPECT_EQ(rec(*d, "r3").ref("input"), "x");
  EXPECT_EQ(rec(*d, "r3").output_shape(), (Ints{3, 2}));
  EXPECT_TRUE(rec(*d, "r3").has("quant_scale"));
  EXPECT_TRUE(has(*d, "b"));
  EXPECT_FALSE(has(*d, "b2"));
  EXPECT_EQ(rec(*d, "b2n").ref("input"), "b");
  EXPECT_TRUE(has(*d, "t") && has(*d, "o"));
  EXPECT_EQ(rec(*d, "on").ref("input"), "o");
  // Everything that could be merged is gone after one run, so a second one has to report no
  // change.
  EXPECT_FALSE(d->run_pass("remove_additional_reshape_optimization"));
  expect_consistent(*d);
}

// The collapse as a scan started again from the beginning after each one,
// through the graph's public operations: the reference for the pass's one
// walk.
void collapse_by_rescanning(BryndalOptimizer& d) {
  ModelGraph& g = d.qz_nx_graph;
  for (bool again = true; again;) {
    again = false;
    for (const auto& [name, record] : g.nodes()) {
      // An output has to keep its name, and a reshape with several readers is still needed by the
      // others, so neither is removed.
      if (record->op() != "reshape" || is_model_output(d, name) || g.out_degree(name) != 1)
        continue;
      // The names are copied here and below, because the node they are read from is removed before
      // the scan ends.
      const std::string consumer = g.successors(name).front();
      const NodeAttributes& next = g.node(consumer);
      // The reader may refer to this reshape under another key, such as the "shape" entry of the
      // random graphs; then its input is a different node and there is nothing to merge.
      if (next.op() != "reshape" || next.ref("input") != name) continue;
      const std::string input = record->ref("input");
      g.node(consumer).set("input", NodeRef{input});
      g.add_edge(input, consumer);
      g.remove_node(name);
      again = true;
      // The node that `name` and `record` refer to is gone, so the scan starts over instead of
      // going on.
      break;
    }
  }
}

// Random runs and trees of reshapes, with other readers, second references
// (a reshape's producer that its consumer also reads, which can collapse
// only after the reshape between them has) and outputs, added in a shuffled
// order: the one walk leaves the graph a scan started again after each
// collapse leaves, node for node and record for record.
TEST(ReshapeCollapse, OneWalkCollapsesWhatRescanningWould) {
  for (unsigned seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    const auto build = [seed] {
      std::mt19937 random(seed);
      const int count = 5 + static_cast<int>(random() % 60);
      std::vector<std::pair<std::string, NodeAttributes>> nodes;
      Names made{"x"};
      Names outputs;
      for (int i = 0; i < count; ++i) {
        const std::string name = "n" + std::to_string(i);
        // Any earlier node can be the input, so the graphs branch into trees as well as running in
        // a line.
        const std::string input = made[random() % made.size()];
        NodeAttributes record = random() % 10 < 7
                                    ? op("reshape", {{"input", operand(input)},
                                                     {"output_shape", Ints{6}}})
                                    : op("neg", {{"x", operand(input)}});
        // Makes collapses depend on each other. If n1 reads n0, and n2 reads n1 but also n0
        // through "shape", then n0 has two readers until n1 is removed; after that it has one and
        // can be collapsed in turn.
        if (random() % 10 == 0) record.set("shape", operand(made[random() % made.size()]));
        if (random() % 8 == 0) outputs.push_back(name);
        nodes.emplace_back(name, std::move(record));
        made.push_back(name);
      }
      std::shuffle(nodes.begin(), nodes.end(), random);
      GraphFixture f;
      f.input("x", {1, 6});
      for (auto& [name, record] : nodes) f.node(name, std::move(record));
      outputs.push_back(made.back());
      for (const auto& name : outputs) f.output(name);
      return f.driver();
    };
    auto walked = build();
    auto rescanned = build();
    // The result is not checked, since a seed may give a graph with nothing to collapse; the
    // comparison below covers that case as well.
    walked->run_pass("remove_additional_reshape_optimization");
    collapse_by_rescanning(*rescanned);
    ASSERT_NO_FATAL_FAILURE(expect_same_graph(walked->qz_nx_graph, rescanned->qz_nx_graph));
  }
}

}  // namespace
}  // namespace bryndal::passes_test::layout_test
