// Compute layers: Conv, ConvTranspose, pooling, BatchNormalization, Gemm,
// MatMul and Pad, each checked on the node its handler makes.

#include <functional>

#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace {

// Imports the handlers' graph and returns a copy of one node's record.
NodeAttributes node_of(const OnnxBuilder& b, const std::string& name) {
  // The loader is a temporary here, so the record is returned by value; a reference into its graph
  // would outlive it. Tests that also read predecessors or several nodes keep the loader in a
  // local instead.
  return imported_nodes(b)->nxgraph.node(name);
}

// Shared by the Conv and ConvTranspose tables. Conv reads the filter as [out, in / group, h, w],
// ConvTranspose as [in, out / group, h, w], so the same four numbers give a different channel
// count in each.
struct ConvCase {
  const char* label;
  Ints input;
  Ints filter;
  // Runs on the node after its inputs and output are set; an empty lambda leaves the operator's
  // defaults in force.
  std::function<void(onnx::NodeProto&)> attributes;
  // Expected padding before (head) and after (tail) the data, each as {height, width}.
  Ints head;
  Ints tail;
  Ints shape;
};

TEST(ProtographConv, WindowRulesAndOutputShape) {
  const ConvCase cases[] = {
      {"stem", {1, 3, 224, 224}, {64, 3, 7, 7},
       [](auto& n) {
         // Floor rule: (224 + 3 + 3 - 7) / 2 = 111 whole steps, plus the first window, gives 112.
         set_attribute(n, "strides", Ints{2, 2});
         set_attribute(n, "pads", Ints{3, 3, 3, 3});
       },
       {3, 3}, {3, 3}, {1, 64, 112, 112}},
      {"depthwise same upper", {1, 32, 112, 112}, {32, 1, 3, 3},
       [](auto& n) {
         // SAME gives ceil(112 / 2) = 56 outputs, which need (56 - 1) * 2 + 3 = 113 inputs. The
         // one missing element goes to the end for SAME_UPPER, hence head 0 and tail 1.
         set_attribute(n, "group", std::int64_t{32});
         set_attribute(n, "strides", Ints{2, 2});
         set_attribute(n, "auto_pad", "SAME_UPPER");
       },
       {0, 0}, {1, 1}, {1, 32, 56, 56}},
      {"same lower", {1, 1, 6, 6}, {1, 1, 4, 4},
       [](auto& n) { set_attribute(n, "auto_pad", "SAME_LOWER"); }, {2, 2}, {1, 1}, {1, 1, 6, 6}},
      {"dilated same", {1, 1, 7, 7}, {1, 1, 3, 3},
       [](auto& n) {
         // Dilation 2 stretches the 3-wide window to (3 - 1) * 2 + 1 = 5, so keeping 7 outputs at
         // stride 1 takes 4 elements of padding, split 2 and 2.
         set_attribute(n, "dilations", Ints{2, 2});
         set_attribute(n, "auto_pad", "SAME_UPPER");
       },
       {2, 2}, {2, 2}, {1, 1, 7, 7}},
      {"explicit pads survive t<=0", {1, 1, 4, 4}, {1, 1, 1, 1},
       [](auto& n) {
         // SAME would need (2 - 1) * 2 + 1 - 4 = -1 elements, which is no padding at all, and in
         // that case the listed pads are kept: (4 + 1 + 1 - 1) / 2 + 1 = 3 outputs.
         set_attribute(n, "strides", Ints{2, 2});
         set_attribute(n, "auto_pad", "SAME_UPPER");
         set_attribute(n, "pads", Ints{1, 1, 1, 1});
       },
       {1, 1}, {1, 1}, {1, 1, 3, 3}},
      {"asymmetric pads", {1, 1, 8, 8}, {2, 1, 3, 3},
       [](auto& n) { set_attribute(n, "pads", Ints{1, 2, 3, 4}); }, {1, 2}, {3, 4},
       {1, 2, 10, 12}},
      {"open batch", {-1, 3, 8, 8}, {4, 3, 3, 3}, [](auto&) {}, {0, 0}, {0, 0}, {-1, 4, 6, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    b.input("x", dims_of(c.input)).weights("w", c.filter);
    c.attributes(b.node("Conv", {"x", "w"}, {"y"}));
    // Held for the whole iteration, because y below is a reference into this loader's graph.
    const auto loader = imported_nodes(b);
    const NodeAttributes& y = loader->nxgraph.node("y");
    EXPECT_EQ(y.op(), "conv");
    // ONNX lists the pads of all axes' beginnings first, then all ends, so {1, 2, 3, 4} must
    // arrive as head {1, 2} and tail {3, 4}, not as pairs per axis.
    EXPECT_EQ(y.ints("head"), c.head);
    EXPECT_EQ(y.ints("tail"), c.tail);
    // In the open batch case the -1 passes through untouched while the spatial sizes are still
    // computed: 8 - 3 + 1 = 6.
    EXPECT_EQ(y.output_shape(), c.shape);
    EXPECT_EQ(y.text("format"), "nchw");
    EXPECT_FALSE(y.has("bias"));
    EXPECT_EQ(loader->nxgraph.predecessors("y"), (Names{"x", "w"}));
  }
}

TEST(ProtographConv, BiasAndItsOmission) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 3, 8, 8})).weights("w", {4, 3, 3, 3}).weights("bias", {4});
  b.node("Conv", {"x", "w", "bias"}, {"y"});
  b.node("Conv", {"x", "w", ""}, {"z"});
  const auto loader = imported_nodes(b);
  const NodeAttributes& y = loader->nxgraph.node("y");
  // The bias key is added after the others, so a node without one has the same keys in the same
  // order, less the last.
  EXPECT_EQ(y.keys().back(), "bias");
  EXPECT_EQ(y.ref("bias"), "bias");
  // The bias is an edge as well as an attribute, and it comes third, after the data and the
  // filter.
  EXPECT_EQ(loader->nxgraph.predecessors("y"), (Names{"x", "w", "bias"}));
  // An empty third name is an omitted bias, not a producer called "".
  EXPECT_FALSE(loader->nxgraph.node("z").has("bias"));
  EXPECT_EQ(loader->nxgraph.predecessors("z"), (Names{"x", "w"}));
}

// The too-large window has stride 2 on purpose: (2 - 3) / 2 truncates to 0 in C++, so a plain
// division would report 0 + 1 = 1 output instead of refusing.
TEST(ProtographConv, RefusedWindows) {
  const struct {
    const char* label;
    Ints input;
    Ints filter;
    std::function<void(onnx::NodeProto&)> attributes;
    const char* message;
  } cases[] = {
      {"three spatial dims", {1, 3, 8, 8, 8}, {1, 3, 3, 3, 3}, [](auto&) {},
       "two spatial dimensions"},
      {"stride 0", {1, 3, 8, 8}, {4, 3, 3, 3}, [](auto& n) { set_attribute(n, "strides", Ints{0, 1}); },
       "strides must be at least 1"},
      {"three strides", {1, 3, 8, 8}, {4, 3, 3, 3},
       [](auto& n) { set_attribute(n, "strides", Ints{1, 1, 1}); }, "only two spatial"},
      {"window too large", {1, 3, 2, 2}, {4, 3, 3, 3},
       [](auto& n) { set_attribute(n, "strides", Ints{2, 2}); }, "larger than the padded input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    b.input("x", dims_of(c.input)).weights("w", c.filter);
    c.attributes(b.node("Conv", {"x", "w"}, {"y"}));
    const Error error = error_of([&] { imported_nodes(b); });
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    // The message has to lead back to the model, so it must give the operator type and the node's
    // output name as well as the reason.
    EXPECT_NE(std::string(error.what()).find("Conv node 'y'"), std::string::npos) << error.what();
  }
}

// The sizes follow (in - 1) * stride + (k - 1) * dilation + 1 + output_padding - head - tail. The
// dilated case, for example, gives 9 + 5 = 14.
TEST(ProtographConvTranspose, OutputSizeChannelsAndOutputPadding) {
  const ConvCase cases[] = {
      {"pads", {1, 64, 16, 16}, {64, 32, 3, 3},
       [](auto& n) {
         // 15 * 2 + 3 - 1 - 1 = 31, one short of doubling.
         set_attribute(n, "strides", Ints{2, 2});
         set_attribute(n, "pads", Ints{1, 1, 1, 1});
       },
       {1, 1}, {1, 1}, {1, 32, 31, 31}},
      // The common k3 s2 p1 output_padding 1 upsampling doubles the size.
      {"output padding", {1, 64, 16, 16}, {64, 32, 3, 3},
       [](auto& n) {
         // Output padding has no attribute of its own in the node: it is taken off the end
         // padding, so tail becomes 1 - 1 = 0 and the size 15 * 2 + 3 - 1 = 32.
         set_attribute(n, "strides", Ints{2, 2});
         set_attribute(n, "pads", Ints{1, 1, 1, 1});
         set_attribute(n, "output_padding", Ints{1, 1});
       },
       {1, 1}, {0, 0}, {1, 32, 32, 32}},
      {"k4", {1, 64, 16, 16}, {64, 32, 4, 4},
       [](auto& n) {
         // The fourth filter element supplies what output_padding does above: 15 * 2 + 4 - 2 = 32,
         // with the tail left at 1.
         set_attribute(n, "strides", Ints{2, 2});
         set_attribute(n, "pads", Ints{1, 1, 1, 1});
       },
       {1, 1}, {1, 1}, {1, 32, 32, 32}},
      {"dilated", {1, 1, 10, 10}, {1, 1, 3, 3},
       [](auto& n) { set_attribute(n, "dilations", Ints{2, 2}); }, {0, 0}, {0, 0},
       {1, 1, 14, 14}},
      // SAME gives in x stride outputs.
      {"same upper", {1, 1, 7, 7}, {1, 1, 3, 3},
       [](auto& n) {
         // The unpadded result is 6 * 2 + 3 = 15 and SAME wants 14, so one element is cut, at the
         // end for SAME_UPPER.
         set_attribute(n, "strides", Ints{2, 2});
         set_attribute(n, "auto_pad", "SAME_UPPER");
       },
       {0, 0}, {1, 1}, {1, 1, 14, 14}},
      {"same lower", {1, 1, 7, 7}, {1, 1, 3, 3},
       [](auto& n) {
         // The same single element is cut at the beginning for SAME_LOWER.
         set_attribute(n, "strides", Ints{2, 2});
         set_attribute(n, "auto_pad", "SAME_LOWER");
       },
       {1, 1}, {0, 0}, {1, 1, 14, 14}},
      {"output shape", {1, 1, 3, 3}, {1, 2, 3, 3},
       [](auto& n) {
         // The padding is worked back from the requested size. Here 2 * 3 + 3 = 9 and 2 * 2 + 3 =
         // 7 are already the full sizes, so none is left to cut.
         set_attribute(n, "strides", Ints{3, 2});
         set_attribute(n, "output_shape", Ints{9, 7});
       },
       {0, 0}, {0, 0}, {1, 2, 9, 7}},
      // Output channels are the filter's second extent times the groups.
      {"groups", {1, 64, 8, 8}, {64, 16, 3, 3},
       [](auto& n) { set_attribute(n, "group", std::int64_t{2}); }, {0, 0}, {0, 0},
       {1, 32, 10, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    b.input("x", dims_of(c.input)).weights("w", c.filter);
    c.attributes(b.node("ConvTranspose", {"x", "w"}, {"y"}));
    const NodeAttributes y = node_of(b, "y");
    EXPECT_EQ(y.op(), "transpose_conv");
    EXPECT_EQ(y.ints("head"), c.head);
    EXPECT_EQ(y.ints("tail"), c.tail);
    EXPECT_EQ(y.output_shape(), c.shape);
  }

  OnnxBuilder refused;
  refused.input("x", dims_of({1, 1, 3, 3})).weights("w", {1, 1, 3, 3});
  // With no pads the end padding is 0, and taking the output padding off it would leave -1, so the
  // node is refused.
  set_attribute(refused.node("ConvTranspose", {"x", "w"}, {"y"}), "output_padding", Ints{1, 1});
  EXPECT_NE(std::string(error_of([&] { imported_nodes(refused); }).what())
                .find("output_padding 1 exceeds the end padding"),
            std::string::npos);
}

TEST(ProtographPool, WindowsCeilModeAndRefusals) {
  const struct {
    const char* label;
    const char* op_type;
    Ints input;
    std::function<void(onnx::NodeProto&)> attributes;
    Ints size;
    Ints head;
    Ints tail;
    Ints shape;
  } cases[] = {
      {"defaults", "MaxPool", {1, 8, 5, 5}, [](auto&) {}, {1, 1}, {0, 0}, {0, 0}, {1, 8, 5, 5}},
      {"floor", "AveragePool", {1, 32, 112, 112},
       [](auto& n) {
         // (112 + 2 - 3) / 2 = 55.5 rounds down to 55, giving 56 windows.
         set_attribute(n, "kernel_shape", Ints{3, 3});
         set_attribute(n, "strides", Ints{2, 2});
         set_attribute(n, "pads", Ints{1, 1, 1, 1});
       },
       {3, 3}, {1, 1}, {1, 1}, {1, 32, 56, 56}},
      {"asymmetric pads", "MaxPool", {1, 3, 10, 10},
       [](auto& n) {
         set_attribute(n, "kernel_shape", Ints{3, 3});
         set_attribute(n, "pads", Ints{0, 1, 2, 3});
       },
       {3, 3}, {0, 1}, {2, 3}, {1, 3, 10, 12}},
      // ceil_mode: the extra window reaches into added end padding.
      {"ceil mode", "MaxPool", {1, 96, 54, 54},
       [](auto& n) {
         // (54 - 3) / 2 = 25.5 rounds up to 26, giving 27 windows. They reach 26 * 2 + 3 = 55
         // elements, one past the data, and that one becomes the tail.
         set_attribute(n, "kernel_shape", Ints{3, 3});
         set_attribute(n, "strides", Ints{2, 2});
         set_attribute(n, "ceil_mode", std::int64_t{1});
       },
       {3, 3}, {0, 0}, {1, 1}, {1, 96, 27, 27}},
      // Rounding up would add a window that starts in the end padding and
      // holds no data: ONNX leaves it out.
      {"ceil mode, last window in the padding", "MaxPool", {1, 2, 4, 4},
       [](auto& n) {
         // Rounding up (4 + 1 - 2) / 2 gives 2 steps and so 3 windows, but the third would start
         // at 4, where the data has ended. Two remain, and the given tail of 1 is kept.
         set_attribute(n, "kernel_shape", Ints{2, 2});
         set_attribute(n, "strides", Ints{2, 2});
         set_attribute(n, "pads", Ints{0, 0, 1, 1});
         set_attribute(n, "ceil_mode", std::int64_t{1});
       },
       {2, 2}, {0, 0}, {1, 1}, {1, 2, 2, 2}},
      {"same upper", "AveragePool", {1, 4, 5, 5},
       [](auto& n) {
         // ceil(5 / 2) = 3 windows need 2 * 2 + 2 = 6 elements, so one is added at the end.
         set_attribute(n, "kernel_shape", Ints{2, 2});
         set_attribute(n, "strides", Ints{2, 2});
         set_attribute(n, "auto_pad", "SAME_UPPER");
       },
       {2, 2}, {0, 0}, {1, 1}, {1, 4, 3, 3}},
      {"open batch", "MaxPool", {-1, 16, 28, 28},
       [](auto& n) {
         set_attribute(n, "kernel_shape", Ints{2, 2});
         set_attribute(n, "strides", Ints{2, 2});
       },
       {2, 2}, {0, 0}, {0, 0}, {-1, 16, 14, 14}},
      {"global", "GlobalAveragePool", {1, 1280, 7, 7}, [](auto&) {}, {7, 7}, {0, 0}, {0, 0},
       {1, 1280, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    b.input("x", dims_of(c.input));
    c.attributes(b.node(c.op_type, {"x"}, {"y"}));
    const auto loader = imported_nodes(b, {.input_format = "nchw"});
    const NodeAttributes& y = loader->nxgraph.node("y");
    // The global case sets no kernel_shape; its window must come from the input's own 7 x 7
    // extent.
    EXPECT_EQ(y.ints("size"), c.size);
    EXPECT_EQ(y.ints("head"), c.head);
    EXPECT_EQ(y.ints("tail"), c.tail);
    EXPECT_EQ(y.output_shape(), c.shape);
    EXPECT_EQ(y.text("format"), "nchw");
    // The input must keep the shape it was declared with, so a layout change made while importing
    // the pool would show here.
    EXPECT_EQ(loader->nxgraph.node("x").output_shape(), c.input);
  }

  const struct {
    const char* label;
    std::function<void(onnx::NodeProto&)> attributes;
    const char* message;
  } refusals[] = {
      {"dilations", [](auto& n) {
         // This window would not fit the 1 x 1 input either, so matching "dilated" checks that the
         // dilation is the reason reported.
         set_attribute(n, "kernel_shape", Ints{2, 2});
         set_attribute(n, "dilations", Ints{2, 2});
       }, "dilated"},
      {"window too large", [](auto& n) {
         set_attribute(n, "kernel_shape", Ints{4, 4});
         set_attribute(n, "strides", Ints{2, 2});
       }, "larger than the padded input"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.label);
    OnnxBuilder b;
    b.input("x", dims_of({1, 8, 1, 1}));
    c.attributes(b.node("AveragePool", {"x"}, {"y"}));
    EXPECT_NE(std::string(error_of([&] { imported_nodes(b); }).what()).find(c.message),
              std::string::npos);
  }
}

TEST(ProtographBatchNormalization, EpsilonConstantAndSixEdges) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 32, 112, 112}));
  // One value per channel, matching the 32 channels of x.
  for (const char* p : {"s", "o", "m", "v"}) b.weights(p, {32});
  b.node("BatchNormalization", {"x", "s", "o", "m", "v"}, {"y"});
  set_attribute(b.node("BatchNormalization", {"y", "s", "o", "m", "v"}, {"z"}), "epsilon", 0.001f);
  const auto loader = imported_nodes(b, {.input_format = "nchw"});
  // Epsilon becomes a constant node named after its layer, which keeps the two layers' values
  // apart: y takes the ONNX default of 1e-05, z its own 0.001.
  const NodeAttributes& epsilon = loader->nxgraph.node("y_bn_epsilon_bd");
  EXPECT_TRUE(epsilon.tensor("np_tensor").equal(Tensor::from_vector<float>({1e-05f}, {1})));
  EXPECT_TRUE(loader->nxgraph.node("z_bn_epsilon_bd")
                  .tensor("np_tensor")
                  .equal(Tensor::from_vector<float>({0.001f}, {1})));
  const NodeAttributes& y = loader->nxgraph.node("y");
  // Compares the order of the keys as well as their names.
  EXPECT_EQ(y.keys(), (Names{"op", "input", "scale", "offset", "mean", "variance", "epsilon",
                             "datatype", "format", "output_shape"}));
  EXPECT_EQ(y.output_shape(), (Ints{1, 32, 112, 112}));
  EXPECT_EQ(loader->nxgraph.predecessors("y"), (Names{"x", "s", "o", "m", "v", "y_bn_epsilon_bd"}));

  // Works on a copy, so the model behind the loader above is not changed by the extra node.
  OnnxBuilder training = b;
  set_attribute(training.node("BatchNormalization", {"x", "s", "o", "m", "v"}, {"t"}),
                "training_mode", std::int64_t{1});
  EXPECT_EQ(error_of([&] { imported_nodes(training); }).kind(), ErrorKind::value);
}

TEST(ProtographMatrix, GemmAndMatMul) {
  OnnxBuilder b;
  // Both filters map 512 features to 1000; wt is stored transposed and needs transB, w is not.
  b.input("a", dims_of({-1, 512})).weights("wt", {1000, 512}).weights("w", {512, 1000});
  b.weights("c", {1000});
  set_attribute(b.node("Gemm", {"a", "wt", "c"}, {"linear"}), "transB", std::int64_t{1});
  b.node("Gemm", {"a", "w"}, {"dense"});
  b.node("Gemm", {"a", "w", ""}, {"no_bias"});
  const auto loader = imported_nodes(b);
  const NodeAttributes& linear = loader->nxgraph.node("linear");
  EXPECT_EQ(linear.op(), "linear");
  // The transposition stays a flag on a linear node, and the filter is not reordered; without
  // transB the same product becomes a dense node.
  EXPECT_TRUE(linear.boolean("transposeB"));
  EXPECT_EQ(linear.output_shape(), (Ints{-1, 1000}));
  EXPECT_EQ(linear.ref("bias"), "c");
  EXPECT_EQ(loader->nxgraph.predecessors("linear"), (Names{"a", "wt", "c"}));
  EXPECT_EQ(loader->nxgraph.node("dense").op(), "dense");
  EXPECT_EQ(loader->nxgraph.node("dense").output_shape(), (Ints{-1, 1000}));
  EXPECT_FALSE(loader->nxgraph.node("no_bias").has("bias"));

  // A transposed A would be lost by the dense layer, and so would a scale
  // of an operand computed at run time, which no constant can take.
  const struct {
    const char* name;
    std::function<void(onnx::NodeProto&)> attributes;
    // Makes the operand a graph input instead of a constant, so that alpha has no constant filter,
    // or beta no constant bias, to be multiplied into.
    bool computed_b;
    bool computed_c;
  } refused[] = {{"alpha", [](auto& n) { set_attribute(n, "alpha", 0.5f); }, true, false},
                 {"beta", [](auto& n) { set_attribute(n, "beta", 2.0f); }, false, true},
                 {"transA", [](auto& n) { set_attribute(n, "transA", std::int64_t{1}); }, false,
                  false}};
  for (const auto& c : refused) {
    OnnxBuilder g;
    g.input("a", dims_of({4, 512}));
    if (c.computed_b) g.input("w", dims_of({512, 10}));
    else g.weights("w", {512, 10});
    if (c.computed_c) g.input("c", dims_of({10}));
    else g.weights("c", {10});
    c.attributes(g.node("Gemm", {"a", "w", "c"}, {"y"}));
    EXPECT_NE(std::string(error_of([&] { imported_nodes(g); }).what()).find(c.name),
              std::string::npos);
  }

  // The shapes follow NumPy's matmul: a one-dimensional operand gains an axis of 1 that is dropped
  // again, so {64} x {64, 10} gives {10}, and leading axes broadcast, so {8, 64} x {2, 64, 16}
  // gives {2, 8, 16}.
  const struct {
    Ints a;
    Ints b;
    Ints shape;
  } products[] = {{{1, 8, 64}, {64, 32}, {1, 8, 32}},
                  {{64}, {64, 10}, {10}},
                  {{4, 64}, {64}, {4}},
                  {{8, 64}, {2, 64, 16}, {2, 8, 16}}};
  for (const auto& c : products) {
    OnnxBuilder m;
    m.input("a", dims_of(c.a)).weights("b", c.b);
    m.node("MatMul", {"a", "b"}, {"y"});
    const NodeAttributes y = node_of(m, "y");
    EXPECT_EQ(y.op(), "matmul");
    EXPECT_EQ(y.output_shape(), c.shape) << shape_to_string(c.a) << " x " << shape_to_string(c.b);
  }
}

TEST(ProtographPad, PadsValueAndAxes) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 3, 224, 224}));
  b.initializer(int64_tensor("pads", {8}, {0, 0, 1, 1, 0, 0, 1, 1}));
  b.initializer(float_tensor("half", {}, {0.5f}));
  // Begins then ends for the listed axes: height takes 1 and 3 (224 + 4 = 228), width 2 and 4 (224
  // + 6 = 230). The negative axes count from the back, and unlisted ones get 0.
  b.initializer(int64_tensor("hw_pads", {4}, {1, 2, 3, 4}));
  b.initializer(int64_tensor("axes", {2}, {-2, -1}));
  set_attribute(b.node("Pad", {"x"}, {"attribute_form"}), "pads", Ints{0, 0, 1, 1, 0, 0, 1, 1});
  b.node("Pad", {"x", "pads", "half"}, {"filled"});
  b.node("Pad", {"x", "hw_pads", "half", "axes"}, {"on_axes"});
  b.node("Pad", {"x", "pads", ""}, {"omitted_value"});
  const auto loader = imported_nodes(b);
  const NodeAttributes& attribute_form = loader->nxgraph.node("attribute_form");
  EXPECT_EQ(attribute_form.ints("head"), (Ints{0, 0, 1, 1}));
  EXPECT_EQ(attribute_form.ints("tail"), (Ints{0, 0, 1, 1}));
  EXPECT_EQ(attribute_form.output_shape(), (Ints{1, 3, 226, 226}));
  EXPECT_EQ(loader->nxgraph.node("filled").number("value"), 0.5);
  // Pads and fill value are read at import and stored as attributes, so the constants that held
  // them do not become edges.
  EXPECT_EQ(loader->nxgraph.predecessors("filled"), (Names{"x"}));
  const NodeAttributes& on_axes = loader->nxgraph.node("on_axes");
  EXPECT_EQ(on_axes.ints("head"), (Ints{0, 0, 1, 2}));
  EXPECT_EQ(on_axes.ints("tail"), (Ints{0, 0, 3, 4}));
  EXPECT_EQ(on_axes.number("value"), 0.5);
  EXPECT_EQ(on_axes.output_shape(), (Ints{1, 3, 228, 230}));
  EXPECT_EQ(loader->nxgraph.node("omitted_value").number("value"), 0.0);

  const struct {
    const char* label;
    std::function<void(OnnxBuilder&)> build;
    std::string message;
  } refused[] = {
      {"edge", [](OnnxBuilder& g) { set_attribute(g.node("Pad", {"x"}, {"y"}), "mode", "edge"); },
       "Pad node 'y': Unable to support pad type edge."},
      {"computed pads", [](OnnxBuilder& g) {
         g.node("Shape", {"x"}, {"s"});
         g.node("Relu", {"x"}, {"r"});
         g.node("Pad", {"x", "r"}, {"y"});
       }, "Cannot get pad shapes for node y: its pads 'r' are computed at run time; they must be "
          "known at import"},
      {"too many pads", [](OnnxBuilder& g) {
         // Ten pads would describe five axes, a begin and an end for each, but x has four.
         set_attribute(g.node("Pad", {"x"}, {"y"}), "pads", Ints(10, 1));
       }, "10 pads do not fit 4 padded dimensions"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    OnnxBuilder g;
    g.input("x", dims_of({1, 3, 4, 4}));
    c.build(g);
    EXPECT_NE(std::string(error_of([&] { imported_nodes(g); }).what()).find(c.message),
              std::string::npos);
  }
}

}  // namespace
}  // namespace bryndal::onnx_test
