// The stored form a byte-moving layer must share with the inputs it copies:
// element type, scale and zero point, compared only where both nodes state
// them.

#include "bryndal/byte_moving_layers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bryndal/graph_shape_check.h"

namespace bryndal {
namespace {

// How a node says its values are stored. An empty type or scale stands for a node that doesn't
// state it.
struct Form {
  std::optional<DType> type;
  std::optional<float> scale;
  std::int64_t zero = 0;
};

// The zero point is written only along with a scale, so a Form of int8 without a scale leaves both
// quantisation attributes off the node, whatever its zero.
void store(NodeAttributes& node, const Form& form) {
  if (form.type) node.set("datatype", *form.type);
  if (form.scale) {
    node.set("quant_scale", Tensor::from_vector<float>({*form.scale}, {1}));
    node.set("zero_point", Tensor::from_vector<std::int64_t>({form.zero}, {1}));
  }
}

// in, other -> layer (of `op`, reading in, or in and other for a concat).
ModelGraph graph_of(const std::string& op, const Form& in, const Form& other, const Form& layer) {
  ModelGraph graph;
  // Both inputs are added for every op, though only a concat reads "other"; for the rest its form
  // has no bearing on the layer.
  for (const char* name : {"in", "other"}) {
    NodeAttributes input{{"op", std::string("external")}, {"output_shape", Ints{1, 4}}};
    store(input, std::string(name) == "in" ? in : other);
    graph.add_node(name, input);
  }
  // A concat joins two [1, 4] inputs along axis 1, giving [1, 8]; other ops keep [1, 4]. The
  // shapes thus agree, and a fault can come only from the stored forms.
  NodeAttributes record{{"op", op}, {"output_shape", Ints{1, op == "concat" ? 8 : 4}}};
  if (op == "concat") {
    record.set("values", NodeRefs{{"in"}, {"other"}});
    record.set("axis", std::int64_t{1});
  } else {
    record.set("input", NodeRef{"in"});
  }
  store(record, layer);
  graph.add_node("y", record);
  return graph;
}

// Each case builds one small graph and compares the whole message, or its absence, with what
// find_layer_shape_fault returns. A change to the wording therefore has to be made here too.
TEST(ByteMovingLayers, ALayerStoredOtherwiseThanAnInputItCopiesIsNamed) {
  // These two forms describe the same real numbers with different bytes: 0.0 is stored as -3 in
  // the first and as 125 in the second, and the zero points differ by 128. Copying bytes from one
  // to the other would change the values.
  const Form i8{DType::int8, 0.5f, -3};
  const Form u8{DType::uint8, 0.5f, 125};
  // The cases without a fault mark the limits of the check. A reshape from int8 with a scale to
  // int8 without one passes, since the scale is compared only where both state it, and relu may
  // differ from its input because it computes new values.
  const struct {
    const char* what;
    std::string op;
    Form in, other, layer;
    std::optional<std::string> fault;
  } cases[] = {
      {"alike", "slice", i8, i8, i8, std::nullopt},
      {"another type", "slice", u8, i8, i8,
       "the layer 'y' (slice) does not fit its operands: it stores its values as int8 of scale "
       "0.5 and zero point -3, but its input 'in' stores them as uint8 of scale 0.5 and zero "
       "point 125; a layer that copies bytes reads them as its input stored them"},
      {"another scale", "transpose", {DType::int8, 0.25f, -3}, i8, i8,
       "the layer 'y' (transpose) does not fit its operands: it stores its values as int8 of "
       "scale 0.5 and zero point -3, but its input 'in' stores them as int8 of scale 0.25 and "
       "zero point -3; a layer that copies bytes reads them as its input stored them"},
      {"the second input of a concat", "concat", u8, i8, u8,
       "the layer 'y' (concat) does not fit its operands: it stores its values as uint8 of "
       "scale 0.5 and zero point 125, but its input 'other' stores them as int8 of scale 0.5 "
       "and zero point -3; a layer that copies bytes reads them as its input stored them"},
      {"a float layer of a quantised input", "reshape", i8, i8, {DType::float32, {}, 0},
       "the layer 'y' (reshape) does not fit its operands: it stores its values as float32, "
       "but its input 'in' stores them as int8 of scale 0.5 and zero point -3; a layer that "
       "copies bytes reads them as its input stored them"},
      {"no element types (an IR graph)", "pad", {}, {}, {}, std::nullopt},
      {"floats", "pad", {DType::float32, {}, 0}, {}, {DType::float32, {}, 0}, std::nullopt},
      {"an unquantised int8 layer", "reshape", i8, i8, {DType::int8, {}, 0}, std::nullopt},
      {"a layer that computes", "relu", u8, i8, i8, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ModelGraph graph = graph_of(c.op, c.in, c.other, c.layer);
    // Both sides are optionals, so an expected nullopt matches only when no fault is found.
    EXPECT_EQ(find_layer_shape_fault(graph), c.fault);
  }
}

// A copy writes its input into its target's buffer: a difference of
// quantisation is a fault; a float written into an integer target is the
// caller's own pairing and is not.
TEST(ByteMovingLayers, ACopyIsHeldToItsTargetsQuantisation) {
  // In the last case neither side has a scale and the types differ, float32 against int8, yet no
  // fault is expected. The second differs in type and zero point at an equal scale of 0.5.
  const struct {
    const char* what;
    Form source, target;
    bool fault;
  } cases[] = {
      {"alike", {DType::int8, 0.5f, -3}, {DType::int8, 0.5f, -3}, false},
      {"another zero point", {DType::uint8, 0.5f, 125}, {DType::int8, 0.5f, -3}, true},
      {"a float into an int8 target", {DType::float32, {}, 0}, {DType::int8, {}, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelGraph graph;
    // Source, target and copy all have shape [1, 4], which leaves the stored form as the only
    // difference between them.
    NodeAttributes source{{"op", std::string("external")}, {"output_shape", Ints{1, 4}}};
    store(source, c.source);
    graph.add_node("x", source);
    NodeAttributes target{{"op", std::string("variable")}, {"output_shape", Ints{1, 4}}};
    store(target, c.target);
    graph.add_node("state", target);
    // The copy node states no form of its own, so the quantisation compared has to come from the
    // nodes that "input" and "target" name.
    graph.add_node("x_copy", {{"op", std::string("copy")},
                              {"input", NodeRef{"x"}},
                              {"target", NodeRef{"state"}},
                              {"output_shape", Ints{1, 4}}});
    const std::optional<std::string> fault = find_layer_shape_fault(graph);
    // Should a fault turn up where none is expected, its text is printed with the failure.
    EXPECT_EQ(fault.has_value(), c.fault) << fault.value_or("");
    if (fault) {
      // Only this part of the message is checked, to show that it speaks of the target rather than
      // of the layer; the one faulty case has an int8 target.
      EXPECT_NE(fault->find("its target stores its values as int8"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace bryndal
