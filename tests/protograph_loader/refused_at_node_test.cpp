// What no layer computes is refused with one line that names the node of
// the model that asks for it: a 3-D convolution (not its filter), a pool of
// a five-dimensional computed value (not a later reader of the pool), and
// operators whose results no layer makes.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "onnx_conversion_checks.h"

namespace bryndal::onnx_test {
namespace refused_at_node_test {

// Each case is a callback that fills an empty builder, paired with the whole refusal text. The
// loop declares 'y' as the output itself, so a new case must produce a value of that name. Whole
// strings are compared, so a change to the wording, the printed shape or the named node fails the
// case.
TEST(OnnxRefusedAtNode, EachRefusalNamesTheNodeThatAsksForIt) {
  const struct {
    const char* label;
    std::function<void(OnnxBuilder&)> build;
    std::string message;
  } cases[] = {
      {"a 3-D convolution",
       [](OnnxBuilder& b) {
         // Batch, channels and three spatial dimensions. The filter's 2 input channels match the
         // input's, so the number of spatial dimensions is what stands in the way. The message
         // quotes the filter's shape but names the Conv.
         b.input("x", {2, 2, 4, 8, 8});
         b.weights("w", {4, 2, 3, 3, 3});
         b.node("Conv", {"x", "w"}, {"y"});
       },
       "model bytes: Conv node 'y': the filter 'w' has shape [4, 2, 3, 3, 3]; only inputs with two "
       "spatial dimensions (N, C, H, W) are supported"},
      {"a 3-D pool of a computed value",
       [](OnnxBuilder& b) {
         // The Relu makes 'r' a computed value, so the shape in the message has to be carried
         // through a node rather than read from a graph input.
         b.input("x", {1, 2, 4, 8, 8});
         b.node("Relu", {"x"}, {"r"});
         // Three kernel entries agree with the three spatial dimensions, which keeps the attribute
         // itself from being the reason for a refusal.
         set_attribute(b.node("MaxPool", {"r"}, {"y"}), "kernel_shape",
                       std::vector<std::int64_t>{2, 2, 2});
       },
       "model bytes: MaxPool node 'y': the data input has shape [1, 2, 4, 8, 8]; only inputs with "
       "two spatial dimensions (N, C, H, W) are supported"},
      {"a global pool of a five-dimensional computed value",
       [](OnnxBuilder& b) {
         b.input("x", {1, 2, 4, 8, 8});
         b.node("Relu", {"x"}, {"r"});
         // The pool's result is not the graph output here. The message must name 'p', so a refusal
         // raised only at the Relu that reads it would fail.
         b.node("GlobalAveragePool", {"r"}, {"p"});
         b.node("Relu", {"p"}, {"y"});
       },
       "model bytes: GlobalAveragePool node 'p': the data input has shape [1, 2, 4, 8, 8]; only "
       "inputs with two spatial dimensions (N, C, H, W) are supported"},
      {"TopK",
       [](OnnxBuilder& b) {
         b.input("x", {1, 10}).initializer(int64_tensor("k", {1}, {3}));
         // With two outputs the node goes by the first, 'v', although the model's output is the
         // later 'y'.
         b.node("TopK", {"x", "k"}, {"v", "i"});
         b.node("Relu", {"v"}, {"y"});
       },
       "model bytes: 1 operator type has no converter here: TopK (1 node, 'v': no "
       "layer sorts values); --subgraph-outputs can end the model before it "
       "(--list-operators lists what converts)"},
      {"NonMaxSuppression",
       [](OnnxBuilder& b) {
         b.input("x", {1, 6, 4}).input("s", {1, 1, 6});
         b.node("NonMaxSuppression", {"x", "s"}, {"y"});
       },
       "model bytes: 1 operator type has no converter here: NonMaxSuppression (1 node, "
       "'y': the number of boxes it selects depends on the data); --subgraph-outputs "
       "can end the model before it (--list-operators lists what converts)"},
      {"NonZero",
       [](OnnxBuilder& b) {
         b.input("x", {1, 10});
         b.node("NonZero", {"x"}, {"y"});
       },
       "model bytes: 1 operator type has no converter here: NonZero (1 node, 'y': the "
       "shape of its output depends on the data); --subgraph-outputs can end the model "
       "before it (--list-operators lists what converts)"},
      {"GatherND",
       [](OnnxBuilder& b) {
         // The indices are constant, one tuple (0, 1) that picks a single element, and the
         // operator is refused all the same.
         b.input("x", {2, 10}).initializer(int64_tensor("i", {1, 2}, {0, 1}));
         b.node("GatherND", {"x", "i"}, {"y"});
       },
       "model bytes: 1 operator type has no converter here: GatherND (1 node, 'y': no "
       "layer gathers by tuples of indices); --subgraph-outputs can end the model "
       "before it (--list-operators lists what converts)"},
      {"GridSample",
       [](OnnxBuilder& b) {
         b.input("x", {1, 1, 4, 4}).input("g", {1, 4, 4, 2});
         b.node("GridSample", {"x", "g"}, {"y"});
       },
       "model bytes: 1 operator type has no converter here: GridSample (1 node, 'y': "
       "no layer samples an image at computed positions); --subgraph-outputs can end "
       "the model before it (--list-operators lists what converts)"},
      {"a folded ReduceMax of no elements",
       [](OnnxBuilder& b) {
         // Shape [0, 3] holds no elements, hence the empty value list. The operand is constant, so
         // the reduction is evaluated during conversion and the error comes from there, still
         // under the node's name.
         b.input("x", {1, 3}).initializer(float_tensor("e", {0, 3}, {}));
         onnx::NodeProto& reduce = b.node("ReduceMax", {"e"}, {"r"});
         // Reducing axis 0 without keeping it would leave shape [3], which broadcasts with 'x' in
         // the Add; the missing maximum is thus the sole obstacle.
         set_attribute(reduce, "axes", std::vector<std::int64_t>{0});
         set_attribute(reduce, "keepdims", std::int64_t{0});
         b.node("Add", {"x", "r"}, {"y"});
       },
       "model bytes: ReduceMax node 'r': max: zero-size reduction over axes [0] of shape [0, 3] "
       "has no identity"},
      {"If",
       [](OnnxBuilder& b) {
         // The condition is a graph input, so its value is unknown at conversion and no branch can
         // be picked in advance.
         b.input("x", {1, 4}).input("c", {1}, P::BOOL);
         b.node("If", {"c"}, {"y"});
       },
       "model bytes: 1 operator type has no converter here: If (1 node, 'y': no layer "
       "chooses between subgraphs); --subgraph-outputs can end the model before it "
       "(--list-operators lists what converts)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new builder per case lets the cases reuse names such as 'x' and 'y'.
    OnnxBuilder b;
    c.build(b);
    b.output("y");
    EXPECT_EQ(refusal_of(b), c.message);
  }
}

// A node is named by its own name, with its output where the two differ; a
// node without a name, by its first output.
TEST(OnnxRefusedAtNode, TheNodeIsNamedByItsOwnName) {
  const struct {
    std::string name;
    std::string named;
  } cases[] = {
      {"rz", "Resize node 'rz' (output 'y')"},
      {"y", "Resize node 'y'"},
      {"", "Resize node 'y'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnnxBuilder b;
    b.input("x", {1, 1, 4, 4});
    b.initializer(float_tensor("s", {4}, {1, 1, 2, 2}));
    // The empty second name omits the optional region input, which keeps the scales in third
    // place.
    onnx::NodeProto& resize = b.node("Resize", {"x", "", "s"}, {"y"});
    // This runs for the empty string too, which gives the case of a node without a name.
    resize.set_name(c.name);
    // This mode is what gets refused; the scales merely double height and width.
    set_attribute(resize, "coordinate_transformation_mode", "tf_crop_and_resize");
    b.output("y");
    EXPECT_EQ(refusal_of(b), "model bytes: " + c.named + ": We do not currently support crop "
                                                         "and resize.");
  }
}

}  // namespace refused_at_node_test
}  // namespace bryndal::onnx_test
