// The refusals of an ONNX model that the README quotes, each the line a
// conversion of a small model with that construct prints.

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "host/readme_refusals.h"

namespace bryndal::host_test {
namespace readme_refusals {

// x [1, 2, 4, 4] and a filter W [2, 2, 3, 3].
OnnxBuilder convolution_input() {
  // W is square in its first two extents, 2 by 2, so the same constant is a valid filter for both
  // Conv and ConvTranspose on the two channels of x. The builder comes back without nodes or
  // outputs, which the caller must add before taking its bytes.
  OnnxBuilder b;
  b.input("x", {1, 2, 4, 4}).weights("W", {2, 2, 3, 3});
  return b;
}

// The cast turns run-time values into int32 and its result is the graph's output, so the
// conversion has to deal with the node itself.
RefusedModel cast_read() {
  OnnxBuilder b;
  b.input("x", {1, 4});
  onnx_test::set_attribute(b.node("Cast", {"x"}, {"c"}), "to", std::int64_t{onnx_test::P::INT32});
  b.output("c");
  return onnx_model(b);
}

// The lower bound is the constant 0, but the upper one is the graph input 'hi'. Its value is
// unknown while converting, so the node cannot be recognised as Clip(0, 6).
RefusedModel clip_to_computed() {
  OnnxBuilder b;
  b.input("x", {1, 4}).input("hi", {1}).initializer(onnx_test::float_tensor("lo", {}, {0.0f}));
  b.node("Clip", {"x", "lo", "hi"}, {"y"});
  b.output("y");
  return onnx_model(b);
}

// Both operands are the same int8 graph input, so the node is a well-formed Max whose element type
// is what the quoted line objects to.
RefusedModel max_of_integers() {
  OnnxBuilder b;
  b.input("x", {1, 4}, onnx_test::P::INT8);
  b.node("Max", {"x", "x"}, {"y"});
  b.output("y");
  return onnx_model(b);
}

// Shares its quote with clip_of_integers: two different operators over int8 values have to end in
// the same line.
RefusedModel abs_of_integers() {
  OnnxBuilder b;
  b.input("x", {1, 4}, onnx_test::P::INT8);
  b.node("Abs", {"x"}, {"y"});
  b.output("y");
  return onnx_model(b);
}

// The bounds are 0 and 6, the pair that becomes relu6 for float values, so the int8 element type
// is the only thing left to refuse. Other bounds could run into the relu6 refusal that
// clip_to_computed is there for.
RefusedModel clip_of_integers() {
  OnnxBuilder b;
  b.input("x", {1, 4}, onnx_test::P::INT8);
  // The bounds are int8 scalars because ONNX wants the bounds of Clip to have the element type of
  // its input.
  b.initializer(onnx_test::int8_tensor("lo", {}, {0}))
      .initializer(onnx_test::int8_tensor("hi", {}, {6}));
  b.node("Clip", {"x", "lo", "hi"}, {"y"});
  b.output("y");
  return onnx_model(b);
}

// The mask is the optional second output of Dropout. Making it a graph output keeps it in use, so
// the conversion cannot pass the node off as a plain copy of x.
RefusedModel dropout_mask_output() {
  OnnxBuilder b;
  b.input("x", {1, 4});
  b.node("Dropout", {"x"}, {"y", "mask"});
  b.output("y").output("mask");
  return onnx_model(b);
}

// Opset 13 matters here: since opset 12 Dropout takes the ratio and the training flag as its
// second and third inputs, where older opsets have no such flag input.
RefusedModel dropout_in_training() {
  OnnxBuilder b;
  onnx_test::set_opset(b.model(), 13);
  onnx::TensorProto training;
  // The flag is filled in by hand as a scalar, having no dims. ONNX keeps bool values in
  // int32_data, so true is stored there as 1.
  training.set_name("t");
  training.set_data_type(onnx_test::P::BOOL);
  training.add_int32_data(1);
  b.input("x", {1, 4})
      .initializer(onnx_test::float_tensor("r", {}, {0.5f}))
      .initializer(training);
  b.node("Dropout", {"x", "r", "t"}, {"y"});
  b.output("y");
  return onnx_model(b);
}

// A Gemm whose `attribute` scales the operand `computed`, a graph input.
std::function<RefusedModel()> gemm_scaling_computed(const char* attribute, const char* computed) {
  // The lambda copies the two pointers and not the text behind them, so callers must pass strings
  // that outlive it, such as literals.
  return [=] {
    OnnxBuilder b;
    b.input("x", {1, 4});
    // At most one of B and C becomes a graph input and the other stays a constant, so the refusal
    // can only come from the operand named. The shapes fit either way: [1, 4] by [4, 3] gives [1,
    // 3], to which C [3] is added.
    if (std::string(computed) == "B") b.input("B", {4, 3});
    else b.initializer(onnx_test::float_tensor("B", {4, 3}, std::vector<float>(12, 1.0f)));
    if (std::string(computed) == "C") b.input("C", {3});
    else b.initializer(onnx_test::float_tensor("C", {3}, {1, 1, 1}));
    // The factor is 2 because a factor of 1 would leave the operand as it is. In Gemm alpha scales
    // the product with B and beta scales C, so the attribute has to be paired with the matching
    // operand.
    onnx_test::set_attribute(b.node("Gemm", {"x", "B", "C"}, {"y"}), attribute, 2.0f);
    b.output("y");
    return onnx_model(b);
  };
}

// A ConvTranspose filter is laid out as input channels, output channels per group, height, width.
// With 4 groups over 4 channels, [4, 1, 3, 3] gives each group one channel in and one out, a valid
// model that is refused for its grouping.
RefusedModel grouped_transposed_convolution() {
  OnnxBuilder b;
  b.input("x", {1, 4, 4, 4}).weights("W", {4, 1, 3, 3});
  onnx_test::set_attribute(b.node("ConvTranspose", {"x", "W"}, {"y"}), "group", std::int64_t{4});
  b.output("y");
  return onnx_model(b);
}

// Two transposed convolutions read the one constant W with the same dilations. Either alone would
// not show the refusal, which is about the filter having a second reader.
RefusedModel dilated_shared_filter() {
  OnnxBuilder b = convolution_input();
  // Both results become graph outputs, so neither reader of W is dead.
  for (const char* y : {"y1", "y2"}) {
    onnx_test::set_attribute(b.node("ConvTranspose", {"x", "W"}, {y}), "dilations",
                             std::vector<std::int64_t>{2, 2});
    b.output(y);
  }
  return onnx_model(b);
}

// The filter reaches the node through DequantizeLinear with scale 0.5 and zero point 1. A stored 3
// therefore means (3 - 1) * 0.5 = 1, while a stored 0 would mean -0.5, so zeros cannot simply be
// put between the stored values of a dilated filter.
RefusedModel dilated_filter_with_zero_point() {
  OnnxBuilder b;
  // The 36 stored values fill the 2 * 2 * 3 * 3 filter exactly.
  b.input("x", {1, 2, 4, 4})
      .initializer(onnx_test::int8_tensor("Wq", {2, 2, 3, 3}, std::vector<std::int8_t>(36, 3)))
      .initializer(onnx_test::float_tensor("s", {}, {0.5f}))
      .initializer(onnx_test::int8_tensor("z", {}, {1}));
  b.node("DequantizeLinear", {"Wq", "s", "z"}, {"W"});
  onnx_test::set_attribute(b.node("ConvTranspose", {"x", "W"}, {"y"}), "dilations",
                           std::vector<std::int64_t>{2, 2});
  b.output("y");
  return onnx_model(b);
}

// The shapes are those of convolution_input, which is not reused here because it makes W a
// constant, and this refusal needs W to arrive at run time.
RefusedModel filter_from_graph_input() {
  OnnxBuilder b;
  b.input("x", {1, 2, 4, 4}).input("W", {2, 2, 3, 3});
  b.node("Conv", {"x", "W"}, {"y"});
  b.output("y");
  return onnx_model(b);
}

// One Conv and one ConvTranspose read the same W. The two operators order the channel axes of a
// filter differently, and the square W is what lets both nodes be valid at once.
RefusedModel one_filter_in_two_layouts() {
  OnnxBuilder b = convolution_input();
  b.node("Conv", {"x", "W"}, {"a"});
  b.node("ConvTranspose", {"x", "W"}, {"t"});
  b.output("a").output("t");
  return onnx_model(b);
}

// Called with 2 and -1, one value on either side of the allowed 0 and 1, so a check that only
// tests for nonzero or only for an upper bound would not pass both.
RefusedModel reduction_keeping(std::int64_t keepdims) {
  OnnxBuilder b;
  b.input("x", {1, 4});
  auto& node = b.node("ReduceMax", {"x"}, {"y"});
  // The axes are an attribute, the form ReduceMax has before opset 18; from 18 on they are an
  // input.
  onnx_test::set_attribute(node, "axes", Ints{1});
  onnx_test::set_attribute(node, "keepdims", keepdims);
  b.output("y");
  return onnx_model(b);
}

// ReduceL2 gets no axes and is told that this means no reduction, instead of the default of
// reducing over all axes. That attribute came to ReduceL2 with opset 18, hence the opset set
// below.
RefusedModel composite_reduction_of_nothing() {
  OnnxBuilder b;
  b.input("x", {1, 4});
  onnx_test::set_attribute(b.node("ReduceL2", {"x"}, {"y"}), "noop_with_empty_axes",
                           std::int64_t{1});
  b.output("y");
  onnx_test::set_opset(b.model(), 18);
  return onnx_model(b);
}

// A recurrent layer of `gates` weight blocks over 10000 steps, more than
// any of them unrolls.
RefusedModel recurrent_past_the_bound(const char* op, std::int64_t gates) {
  // X is [steps, batch, input size]. With a hidden size of 1, W is [1, gates * 1, 2] and R is [1,
  // gates * 1, 1], so the gate count has to match the operator: 3 for GRU, 4 for LSTM and 1 for
  // RNN.
  OnnxBuilder b;
  b.input("X", {10000, 1, 2}).weights("W", {1, gates, 2}).weights("R", {1, gates, 1});
  onnx_test::set_attribute(b.node(op, {"X", "W", "R"}, {"Y", "Y_h"}), "hidden_size",
                           std::int64_t{1});
  // Only the final state is an output; 'Y' is named on the node but nothing reads it.
  b.output("Y_h");
  return onnx_model(b);
}

// One ONNX node reading x [1, 2, 4, 4] (or `shape`) and the constants
// given, its output the model's.
struct OneNode {
  // The rows below fill this struct by position, as operator, shape, inputs, constants,
  // attributes, so reordering the fields or inserting one changes what those rows mean.
  std::string op_type;
  // An empty list makes x a scalar, as one of the Range rows needs.
  std::vector<Dim> shape = {1, 2, 4, 4};
  // A name other than 'x' must be that of one of the constants, since one_node declares no other
  // graph input.
  Names inputs = {"x"};
  std::vector<onnx::TensorProto> constants = {};
  // The default does nothing but is callable, so one_node can call it without a test; an empty
  // std::function would throw.
  std::function<void(onnx::NodeProto&)> attributes = [](onnx::NodeProto&) {};
  // Passed on through onnx_model and put after the output path on the converter's command line.
  std::string options = "";
};

// Graph input x is declared even where the node does not read it, as in the Range rows built from
// three constants. The node has the one output 'y', so an operator that needs more outputs has its
// own builder.
RefusedModel one_node(const OneNode& n) {
  OnnxBuilder b;
  b.input("x", n.shape);
  for (const onnx::TensorProto& constant : n.constants) b.initializer(constant);
  // The attributes are set on the node already placed in the graph, through the reference the
  // builder returns.
  n.attributes(b.node(n.op_type, n.inputs, {"y"}));
  b.output("y");
  return onnx_model(b, n.options);
}

// The lambda keeps its own copy of the description, so a temporary written in a table row may go
// away. The model is built only when expect_refusals calls the function, just before converting
// it.
std::function<RefusedModel()> node_of(OneNode n) {
  return [n] { return one_node(n); };
}

// T is deduced from the argument, so a plain 1 would arrive as int; callers write std::int64_t{1}
// to get an ONNX integer. A string literal arrives as a pointer, which is all the lambda stores,
// so the text must outlive it.
template <class T>
std::function<void(onnx::NodeProto&)> with(const char* key, T value) {
  return [key, value](onnx::NodeProto& node) { onnx_test::set_attribute(node, key, value); };
}

// The tensor is one-dimensional with one factor per dimension of the resized input, and its name
// 's' must stay the one that resize lists as third input.
onnx::TensorProto scales(const std::vector<float>& values) {
  return onnx_test::float_tensor("s", {static_cast<std::int64_t>(values.size())}, values);
}

// Builds a Resize that differs from a supported one in a single respect, chosen by the caller: the
// mode, the coordinate rule, the rounding, the factors or the dimensions they scale.
std::function<RefusedModel()> resize(const std::vector<float>& factors, const char* mode,
                                     const char* coordinates, const char* nearest = "floor",
                                     std::vector<Dim> shape = {1, 2, 4, 4}) {
  // The empty second name leaves out the optional region of interest, which keeps the scales in
  // third place. The attribute function copies the three pointers, so they must be literals or
  // live as long.
  return node_of({"Resize", shape, {"x", "", "s"}, {scales(factors)}, [=](onnx::NodeProto& node) {
                    onnx_test::set_attribute(node, "mode", mode);
                    onnx_test::set_attribute(node, "coordinate_transformation_mode", coordinates);
                    onnx_test::set_attribute(node, "nearest_mode", nearest);
                  }});
}

// A node whose operand `computed` is a graph input, not a constant.
std::function<RefusedModel()> computed_operand(const std::string& op_type, Names inputs,
                                               std::vector<std::int64_t> operand_dims,
                                               std::vector<onnx::TensorProto> constants = {}) {
  // Everything is captured by value because the function runs after the arguments are gone. The
  // int64 graph input is always called 'a', and the inputs list decides which operand it becomes:
  // for {"x", "a", "e"} on Slice it is the starts, with 'e' a constant.
  return [=] {
    OnnxBuilder b;
    b.input("x", {1, 4})
        .input("a", std::vector<Dim>(operand_dims.begin(), operand_dims.end()),
               onnx_test::P::INT64);
    for (const onnx::TensorProto& constant : constants) b.initializer(constant);
    // Split is given two outputs to match its operand of two sizes, and both are made graph
    // outputs below. The other operators have one.
    b.node(op_type, inputs, op_type == "Split" ? Names{"y", "z"} : Names{"y"});
    b.output("y");
    if (op_type == "Split") b.output("z");
    return onnx_model(b);
  };
}

// Not made with computed_operand because the operator reads only the shape. Its result goes into
// an Add with x, so the tensor of unknown shape is really needed by the graph's output.
RefusedModel constant_of_computed_shape() {
  OnnxBuilder b;
  b.input("x", {1, 4}).input("a", {2}, onnx_test::P::INT64);
  b.node("ConstantOfShape", {"a"}, {"c"});
  b.node("Add", {"x", "c"}, {"y"});
  b.output("y");
  return onnx_model(b);
}

// An initialiser of element type `code` (int4 is 22), or a graph input of a
// sequence, an optional or a bfloat16 tensor.
RefusedModel int4_weights() {
  OnnxBuilder b;
  b.input("x", {1, 4});
  onnx::TensorProto w;
  w.set_name("W");
  w.set_data_type(22);
  w.add_dims(4);
  w.add_dims(3);
  // Int4 values are packed two to a byte, so the 4 * 3 = 12 weights take 6 bytes.
  w.set_raw_data(std::string(6, '\0'));
  b.initializer(w);
  b.node("MatMul", {"x", "W"}, {"y"});
  b.output("y");
  return onnx_model(b);
}

// The input is written straight into the graph, since its type may be something other than a
// tensor, and the caller's function fills that type in. The name must be 'x', which the Relu
// reads.
RefusedModel input_of_type(const std::function<void(onnx::TypeProto&)>& make) {
  OnnxBuilder b;
  b.node("Relu", {"x"}, {"y"});
  b.output("y");
  onnx::ValueInfoProto& x = *b.model().mutable_graph()->add_input();
  x.set_name("x");
  make(*x.mutable_type());
  return onnx_model(b);
}

// Gives the tensor the shape [1, 4]. It takes the tensor part of a type, so the same code serves a
// plain tensor and one nested in a sequence or an optional.
void tensor_of(onnx::TypeProto_Tensor& tensor, std::int32_t type) {
  tensor.set_elem_type(type);
  tensor.mutable_shape()->add_dim()->set_dim_value(1);
  tensor.mutable_shape()->add_dim()->set_dim_value(4);
}

// Two nodes of one graph writing the name 'y'.
RefusedModel second_writer() {
  OnnxBuilder b;
  b.input("x", {1, 4});
  b.node("Relu", {"x"}, {"y"});
  // This node reads 'y' between its two writers, so the duplicate name makes a real difference:
  // the value could be either the first Relu's or the second's.
  b.node("Sigmoid", {"y"}, {"r"});
  b.node("Relu", {"x"}, {"y"});
  b.output("r");
  return onnx_model(b);
}

// The split axis has 4 entries, which divide evenly into 2 parts as well as 4, so the sizes are no
// problem and only the count of 4 against two named outputs is wrong. The num_outputs attribute
// exists from opset 18.
RefusedModel split_off_its_num_outputs() {
  OnnxBuilder b;
  onnx_test::set_opset(b.model(), 18);
  b.input("x", {2, 4});
  auto& split = b.node("Split", {"x"}, {"a", "b"});
  onnx_test::set_attribute(split, "axis", std::int64_t{1});
  onnx_test::set_attribute(split, "num_outputs", std::int64_t{4});
  b.output("a").output("b");
  return onnx_model(b);
}

// The transpose moves the open batch to axis 1, which the index reads.
RefusedModel index_past_the_filled_batch() {
  OnnxBuilder b;
  b.input("x", {std::string("N"), 2, 4, 5});
  // The permutation turns [N, 2, 4, 5] into [2, N, 4, 5]. An open batch counts as 1 in the file,
  // so index 1 on axis 1 lies past its single entry 0.
  onnx_test::set_attribute(b.node("Transpose", {"x"}, {"t"}), "perm",
                           std::vector<std::int64_t>{1, 0, 2, 3});
  b.initializer(onnx_test::int64_tensor("index", {}, {1}));
  onnx_test::set_attribute(b.node("Gather", {"t", "index"}, {"y"}), "axis", std::int64_t{1});
  b.output("y");
  return onnx_model(b);
}

// y = Relu(a) listed before a = Relu(x), which makes its input.
RefusedModel nodes_out_of_order() {
  OnnxBuilder b;
  b.input("x", {1, 4});
  b.node("Relu", {"a"}, {"y"});
  b.node("Relu", {"x"}, {"a"});
  b.output("y");
  return onnx_model(b);
}

// The rows must stand in the order of the README block 'refusals-onnx', since expect_refusals
// compares the list of quotes with it as a whole. A row added, removed or reworded here needs the
// same change there.
TEST_F(ReadmeLines, OnnxRefusalsQuotedAreTheLinesTheirConversionsPrint) {
  const auto at = [this](const std::string& name) { return path(name); };
  // The call is qualified because the plain name would mean the variable being declared, whose
  // type is not yet known at that point.
  const auto run = [this](const std::string& arguments) { return HostTest::run(arguments); };
  // In the Range row from 3 to -0.5, the float32 nearest to -0.7 is slightly smaller in size,
  // about 0.69999999. In float64 3.5 divided by it is just above 5 and rounds up to 6 entries,
  // while in float32 the quotient is exactly 5.
  expect_refusals(
      "onnx",
      {
          {"each value of an ONNX graph has one producer", {second_writer}},
          {"the nodes are not in topological order", {nodes_out_of_order}},
          {"cast has no layer", {cast_read}},
          {"clip has no layer, and only Clip(0, 6) becomes relu6", {clip_to_computed}},
          {"its layers compute on float32 values", {max_of_integers}},
          {"a bound is NaN",
           {node_of({"Clip",
                     {1, 4},
                     {"x", "lo"},
                     {onnx_test::float_tensor("lo", {}, {std::nanf("")})}})}},
          {"ONNX computes on the stored integers", {abs_of_integers, clip_of_integers}},
          {"--subgraph-outputs can end the model before it",
           {node_of({"NonZero", {1, 4}}), node_of({"GridSample", {1, 1, 4, 4}, {"x", "x"}}),
            node_of({"TopK", {1, 4}, {"x", "k"}, {onnx_test::int64_tensor("k", {1}, {2})}})}},
          {"only inputs with two spatial dimensions",
           // A 1-D convolution whose filter is no constant to widen, and a 3-D pool.
           {node_of({"Conv", {2, 2, 3}, {"x", "x"}}),
            node_of({"MaxPool",
                     {1, 2, 4, 4, 4},
                     {"x"},
                     {},
                     with("kernel_shape", std::vector<std::int64_t>{2, 2, 2})})}},
          {"dilated pooling windows are not supported",
           {node_of(
               {"MaxPool",
                {1, 2, 8, 8},
                {"x"},
                {},
                [](onnx::NodeProto& node) {
                  // A window of 2 with dilation 2 spans 3 entries, well within the 8 by 8 input,
                  // so the dilation is the only obstacle.
                  onnx_test::set_attribute(node, "kernel_shape", std::vector<std::int64_t>{2, 2});
                  onnx_test::set_attribute(node, "dilations", std::vector<std::int64_t>{2, 2});
                }})}},
          {"ONNX gives explicit pads no meaning beside auto_pad",
           {node_of({"MaxPool",
                     {1, 2, 8, 8},
                     {"x"},
                     {},
                     [](onnx::NodeProto& node) {
                       // VALID already means no padding, so the explicit pads of 1 set below
                       // contradict it.
                       onnx_test::set_attribute(node, "kernel_shape",
                                                std::vector<std::int64_t>{2, 2});
                       onnx_test::set_attribute(node, "auto_pad", "VALID");
                       onnx_test::set_attribute(node, "pads", std::vector<std::int64_t>{1, 1, 1, 1});
                     }})}},
          {"a grouped transposed convolution", {grouped_transposed_convolution}},
          {"another convolution reads too", {dilated_shared_filter}},
          {"zero point is not 0", {dilated_filter_with_zero_point}},
          {"exceeds the end padding, which cannot be written",
           {node_of(
               {"ConvTranspose",
                {1, 2, 4, 4},
                {"x", "W"},
                {onnx_test::float_tensor("W", {2, 2, 3, 3}, std::vector<float>(36, 1.0f))},
                [](onnx::NodeProto& node) {
                  // Stride 2 makes an output padding of 1 legal in ONNX, which wants it below the
                  // stride or dilation. The node has no pads, so the extra row and column, (4 - 1)
                  // * 2 + 3 + 1 = 10 instead of 9, exceed an end padding of 0.
                  onnx_test::set_attribute(node, "strides", std::vector<std::int64_t>{2, 2});
                  onnx_test::set_attribute(node, "output_padding", std::vector<std::int64_t>{1, 1});
                }})}},
          {"ONNX gives it a meaning only as 0 or 1",
           {node_of({"ReduceMean", {1, 2, 4, 4}, {"x"}, {}, with("keepdims", std::int64_t{2})}),
            [] { return reduction_keeping(2); }, [] { return reduction_keeping(-1); }}},
          {"which makes no mask", {dropout_mask_output}},
          {"from a graph input or a computed value", {filter_from_graph_input}},
          {"need it in different layouts", {one_filter_in_two_layouts}},
          {"to an extent of 0",
           {node_of({"Pad",
                     {1, 2, 4, 4},
                     {"x", "p"},
                     {onnx_test::int64_tensor("p", {8}, {-1, 0, 0, 0, 0, 0, 0, 0})}})}},
          {"Unable to support pad type",
           {node_of({"Pad",
                     {1, 2, 4, 4},
                     {"x", "p"},
                     {onnx_test::int64_tensor("p", {8}, {0, 0, 1, 1, 0, 0, 1, 1})},
                     with("mode", "reflect")}),
            node_of({"Pad",
                     {1, 2, 4, 4},
                     {"x", "p"},
                     {onnx_test::int64_tensor("p", {8}, {0, 0, 1, 1, 0, 0, 1, 1})},
                     with("mode", "edge")})}},
          {"is not supported (nearest and linear are)",
           {resize({1, 1, 2, 2}, "cubic", "asymmetric")}},
          {"We do not currently support crop and resize.",
           {resize({1, 1, 2, 2}, "nearest", "tf_crop_and_resize")}},
          {"is not supported (half_pixel, pytorch_half_pixel, align_corners and asymmetric are)",
           {resize({1, 1, 2, 2}, "linear", "tf_half_pixel_for_nn")}},
          {"cannot be computed by the resize layer",
           {resize({1, 1, 2, 2}, "nearest", "asymmetric", "ceil")}},
          {"the layer cannot express this resize",
           {resize({1, 1, 1.7f, 1.7f}, "nearest", "asymmetric")}},
          {"changes a dimension other than the two spatial ones of an image",
           {resize({1, 2, 2, 1}, "nearest", "asymmetric", "floor", {1, 4, 4, 3})}},
          {"Gemm with transA is not supported",
           {node_of({"Gemm",
                     {4, 1},
                     {"x", "W"},
                     {onnx_test::float_tensor("W", {4, 3}, std::vector<float>(12, 1.0f))},
                     with("transA", std::int64_t{1})})}},
          {"other than 1 needs a constant float", {gemm_scaling_computed("alpha", "B"),
                                                   gemm_scaling_computed("beta", "C")}},
          {"differs between rows",
           {node_of({"Gemm",
                     {2, 4},
                     {"x", "W", "C"},
                     {onnx_test::float_tensor("W", {4, 3}, std::vector<float>(12, 1.0f)),
                      onnx_test::float_tensor("C", {2, 3}, {1, 1, 1, 2, 2, 2})}})}},
          {"training_mode batch normalisation is not supported",
           {node_of({"BatchNormalization",
                     {1, 2, 4, 4},
                     {"x", "g", "b", "m", "v"},
                     {onnx_test::float_tensor("g", {2}, {1, 1}),
                      onnx_test::float_tensor("b", {2}, {0, 0}),
                      onnx_test::float_tensor("m", {2}, {0, 0}),
                      onnx_test::float_tensor("v", {2}, {1, 1})},
                     with("training_mode", std::int64_t{1})})}},
          {"training_mode Dropout is not supported", {dropout_in_training}},
          {"a backward slice of values computed at run time is not supported",
           {node_of({"Slice",
                     {1, 4},
                     {"x", "s", "e", "a", "t"},
                     {onnx_test::int64_tensor("s", {1}, {-1}),
                      onnx_test::int64_tensor("e", {1}, {std::numeric_limits<std::int64_t>::min()}),
                      onnx_test::int64_tensor("a", {1}, {1}),
                      onnx_test::int64_tensor("t", {1}, {-1})}})}},
          {"Gather of computed data with more than one index is not supported",
           {node_of({"Gather",
                     {1, 4},
                     {"x", "i"},
                     {onnx_test::int64_tensor("i", {2}, {0, 2})},
                     with("axis", std::int64_t{1})})}},
          {"Unable to determine Gather op output: its indices",
           {computed_operand("Gather", {"x", "a"}, {1})}},
          {"of values computed at run time is not supported",
           {node_of({"Mod", {1, 4}, {"x", "x"}, {}, with("fmod", std::int64_t{1})}),
            node_of({"Floor", {1, 4}}), node_of({"Equal", {1, 4}, {"x", "x"}}),
            computed_operand("Not", {"a"}, {1}),
            node_of({"Where", {1, 4}, {"x", "x", "x"}}),
            node_of({"Range", {}, {"x", "x", "x"}})}},
          {"the range has 5 entries counted in float32, as ONNX defines it, and 6 as ONNX Runtime "
           "counts it, in float64; the file holds one length",
           {node_of({"Range",
                     {1},
                     {"s", "l", "d"},
                     {onnx_test::float_tensor("s", {}, {3.0f}), onnx_test::float_tensor("l", {}, {-0.5f}),
                      onnx_test::float_tensor("d", {}, {-0.7f})}})}},
          {"ONNX Runtime adds the delta up entry by entry, which at entry 81864 is 5.64 from "
           "start + i * delta",
           {node_of({"Range",
                     {1},
                     {"s", "l", "d"},
                     {onnx_test::float_tensor("s", {}, {0.0f}),
                      onnx_test::float_tensor("l", {}, {10000.0f}),
                      onnx_test::float_tensor("d", {}, {0.1f})}})}},
          {"not known at import",
           {node_of({"Shape", {std::string("N"), std::string("M")}}),
            node_of({"Size", {std::string("N"), std::string("M")}})}},
          {"is computed at run time; it must be known at import",
           {computed_operand("Slice", {"x", "a", "e"}, {1},
                             {onnx_test::int64_tensor("e", {1}, {2})}),
            computed_operand("Reshape", {"x", "a"}, {2}),
            computed_operand("Squeeze", {"x", "a"}, {1}),
            computed_operand("Unsqueeze", {"x", "a"}, {1}),
            computed_operand("Split", {"x", "a"}, {2})}},
          {"the scales are computed at run time", {[] {
             // Built by hand because resize always writes the scales as a constant, and here they
             // must be a graph input with one entry per dimension of x.
             OnnxBuilder b;
             b.input("x", {1, 2, 4, 4}).input("s", {4});
             b.node("Resize", {"x", "", "s"}, {"y"});
             b.output("y");
             return onnx_model(b);
           }}},
          {"the target shape is not a constant", {computed_operand("Expand", {"x", "a"}, {2})}},
          {"Unable to import ConstantOfShape, cannot determine shape",
           {constant_of_computed_shape}},
          {"Cannot get pad shapes for node", {computed_operand("Pad", {"x", "a"}, {4})}},
          {"has an extent of 0, to which the input",
           {node_of({"Expand", {3, 1}, {"x", "s"}, {onnx_test::int64_tensor("s", {2}, {0, 4})}})}},
          {", but the node has 2 outputs", {split_off_its_num_outputs}},
          {"(an open extent, which the batch fills)", {index_past_the_filled_batch}},
          {"which the importer has no element type for",
           {int4_weights,
            [] {
              return input_of_type([](onnx::TypeProto& t) {
                tensor_of(*t.mutable_tensor_type(), onnx_test::P::BFLOAT16);
              });
            },
            [] {
              // The element type inside is plain float, so it is the sequence around it that is
              // refused; the optional in the next model works the same way.
              return input_of_type([](onnx::TypeProto& t) {
                tensor_of(*t.mutable_sequence_type()->mutable_elem_type()->mutable_tensor_type(),
                          onnx_test::P::FLOAT);
              });
            },
            [] {
              return input_of_type([](onnx::TypeProto& t) {
                tensor_of(*t.mutable_optional_type()->mutable_elem_type()->mutable_tensor_type(),
                          onnx_test::P::FLOAT);
              });
            }}},
          {"has no model-file datatype", {[] {
             // Float16 stands apart from the bfloat16 model above because it is refused with
             // another line: the complaint is about the model file's datatypes, not the importer's
             // element types.
             return input_of_type([](onnx::TypeProto& t) {
               tensor_of(*t.mutable_tensor_type(), onnx_test::P::FLOAT16);
             });
           }}},
          {"steps the importer unrolls",
           {[] { return recurrent_past_the_bound("GRU", 3); },
            [] { return recurrent_past_the_bound("LSTM", 4); },
            [] { return recurrent_past_the_bound("RNN", 1); }}},
          {"and no axes is not", {composite_reduction_of_nothing}},
      },
      at, run);
}

// A Reshape of x to the constant target `target`.
std::function<RefusedModel()> reshape_to(std::vector<Dim> shape, std::vector<std::int64_t> target) {
  // The length is read before the statement that moves the target away. Function arguments are
  // evaluated in no fixed order, so taking the size inside the call could see an already emptied
  // vector.
  const auto extents = static_cast<std::int64_t>(target.size());
  return node_of({"Reshape",
                  std::move(shape),
                  {"x", "s"},
                  {onnx_test::int64_tensor("s", {extents}, std::move(target))}});
}

// A MatMul of [1, 4] by [N, 8]: N is a batch, 1 in the file.
RefusedModel matmul_by_an_open_batch() {
  // The product needs N to be 4, the last extent of 'a'. The open extent shows as -1 in the
  // message and is taken as 1, so 4 meets 1 and the shapes do not fit.
  OnnxBuilder b;
  b.input("a", {1, 4}).input("b", {std::string("N"), 8});
  b.node("MatMul", {"a", "b"}, {"y"});
  b.output("y");
  return onnx_model(b);
}

// These quotes carry the computed shapes and counts, so changing a model's extents changes its
// text. Each shape isolates one cause: [2, 3, 2, 2] and [2, 3, 2, 2, 1] both hold 24 elements,
// leaving only the rank to refuse, while [N, 3, 4] counts as 1 * 3 * 4 = 12 against 4 * 6 = 24.
TEST_F(ReadmeLines, OnnxShapeRefusalsQuotedAreTheLinesTheirConversionsPrint) {
  const auto at = [this](const std::string& name) { return path(name); };
  const auto run = [this](const std::string& arguments) { return HostTest::run(arguments); };
  expect_refusals(
      "onnx-shapes",
      {
          {"Reshape node 'y': Unable to handle, 5-dim layer y, please trim the model before this "
           "node. Its shape [2, 3, 2, 2, 1] has more than four dimensions",
           {reshape_to({2, 3, 2, 2}, {2, 3, 2, 2, 1})}},
          {"Transpose node 'y': it moves the leading extent of 1 of [1, 2, 3, 4, 5] to axis 1 and "
           "brings 2 first",
           {node_of({"Transpose", {1, 2, 3, 4, 5}, {"x"}, {}, with("perm", Ints{1, 0, 2, 3, 4})})}},
          {"Reshape node 'y': Improper Reshape: the input's 24 elements do not fill the target's 12 "
           "(input shape [2, 3, 4], target [4, 3])",
           {reshape_to({2, 3, 4}, {4, 3})}},
          {"the input's 12 elements do not fill the target's 24 (the batch 1 filling the input's "
           "open extents)",
           {reshape_to({"N", 3, 4}, {4, 6})}},
          {"MatMul node 'y': the inner extents of [1, 4] and [-1, 8] differ (4 against an open "
           "batch, 1 in the file), so the product cannot be made",
           {matmul_by_an_open_batch}},
      },
      at, run);
  // The line begins with the model's name as it was given, in quotes.
  write_bytes(path("model.onnx"), reshape_to({2, 3, 4}, {4, 3})().bytes);
  // expect_refusals wrote its models to this same name, the MatMul last, which is why the Reshape
  // model is written again before this run.
  const HostRun result = run(quoted(path("model.onnx").string()) + " -o " +
                             quoted(path("out.vynx").string()));
  // expect_refusals accepts a quote anywhere in the line, so only this check pins down the start:
  // the program's name, the path exactly as passed in single quotes, then the node.
  EXPECT_TRUE(result.err.starts_with("bryndal-convert: '" + path("model.onnx").string() +
                                     "': Reshape node 'y': "))
      << result.err;
}

}  // namespace readme_refusals
}  // namespace bryndal::host_test
