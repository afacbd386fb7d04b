// Operator dispatch: the handler table, the reporters and the fallback, cut
// inputs, and the errors for operands that have no node.

#include "../../flatgraph_loader/src/loader_support.h"
#include "loader_fixtures.h"

namespace bryndal::loader_test {
namespace {

// The text of the loader's op_not_supported_message with the operator's name in place of %s.
std::string report(const std::string& name) { return "Operation " + name + " not supported"; }

// The loader is built outside printed_by, so the lines are those of the import alone and hold
// nothing that construction prints.
Lines dispatch_lines(const TfliteBuilder& b, std::optional<SubgraphNames> names = std::nullopt) {
  const auto loader = loader_for(b, std::move(names));
  return printed_by([&] { import_all(*loader); });
}

TEST(HandlerTable, HasOneEntryForEveryBuiltinOperatorUpToBatchMatmul) {
  const auto& table = FlatgraphLoader::handlers();
  // And RELU_0_TO_1, the one later operator a layer computes, and GELU,
  // which converts.
  EXPECT_EQ(table.names().size(), 129u);
  EXPECT_TRUE(table.contains("RELU_0_TO_1"));
  EXPECT_EQ(table.find("GELU"), &FlatgraphLoader::import_GELU);
  for (int code = 0; code <= static_cast<int>(BuiltinOperator::BATCH_MATMUL); ++code) {
    const char* name = tflite::EnumNameBuiltinOperator(static_cast<BuiltinOperator>(code));
    EXPECT_TRUE(table.contains(name)) << name;
  }
  // Later operators have no entry even though the schema names them, and a lookup needs the full
  // name: CONV does not find CONV_2D.
  for (const char* later : {"PLACEHOLDER_FOR_GREATER_OP_CODES", "BROADCAST_TO", "CUMSUM", "CONV",
                            "unknown"})
    EXPECT_FALSE(table.contains(later)) << later;
  // The fallback is kept apart from the entries, so "unknown" is no name that a lookup could find.
  EXPECT_EQ(table.fallback(), &FlatgraphLoader::import_unknown);
  EXPECT_EQ(table.find("CUSTOM"), &FlatgraphLoader::import_CUSTOM);
  EXPECT_EQ(table.find("REVERSE_SEQUENCE"), &FlatgraphLoader::import_REVERSE_SEQUENCE);
}

TEST(Dispatch, EveryOperatorWithoutAConvertingHandlerIsReportedAndAddsNothing) {
  // Reporters and codes that only the fallback knows.
  const BuiltinOperator ops[] = {BuiltinOperator::REVERSE_SEQUENCE, BuiltinOperator::SEGMENT_SUM,
                                 BuiltinOperator::LOGICAL_OR,       BuiltinOperator::FLOOR_DIV,
                                 BuiltinOperator::GATHER_ND,        BuiltinOperator::MIRROR_PAD,
                                 BuiltinOperator::BROADCAST_TO,     BuiltinOperator::CUMSUM};
  // Each operator gets its own model and loader, so what one leaves behind cannot hide what
  // another does.
  for (const BuiltinOperator op : ops) {
    TfliteBuilder b;
    const int x = b.add_input("x", {1, 4});
    const int y = b.add_tensor("y", {1, 4});
    b.add_operator(op, {x}, {y});
    const auto loader = loader_for(b);
    const Lines printed = printed_by([&] { import_all(*loader); });
    EXPECT_EQ(printed, (Lines{report(tflite::EnumNameBuiltinOperator(op))}));
    // Only the input has a node and an entry in tensor_map. The output y gets neither, and that is
    // how a later operand lookup can tell that its producer was not imported.
    EXPECT_EQ(loader->nxgraph.node_names(), (Names{"x"}));
    EXPECT_EQ(loader->tensor_map.size(), 1u);
  }
}

TEST(Dispatch, ACodeWithoutANameReachesTheFallback) {
  TfliteBuilder b;
  const int x = b.add_input("x", {4});
  const int y = b.add_tensor("y", {4});
  // Code 300 has no name, so the loader calls it "300"; no handler goes by that name and the
  // fallback reports it.
  b.add_operator_with_opcode(
      static_cast<std::uint32_t>(b.add_raw_opcode(127, static_cast<BuiltinOperator>(300))), {x},
      {y});
  EXPECT_EQ(dispatch_lines(b), (Lines{report("300")}));
}

TEST(Dispatch, CustomOperatorsPrintTheirFirstOutputThenTheReport) {
  TfliteBuilder b;
  const int x = b.add_input("x", {4});
  const int y = b.add_tensor("detections", {4});
  const int z = b.add_tensor("scores", {4});
  // Of the two outputs only "detections", the first, is printed, and it comes before the report.
  b.add_custom_operator("MyPostProcess", {x}, {y, z});
  // The same operator twice gives two reports, since each one is reported where it is met and
  // repeats are not merged.
  b.add_operator(BuiltinOperator::REVERSE_SEQUENCE, {x}, {b.add_tensor("d1", {4})});
  b.add_operator(BuiltinOperator::REVERSE_SEQUENCE, {x}, {b.add_tensor("d2", {4})});
  EXPECT_EQ(dispatch_lines(b), (Lines{"detections", report("CUSTOM"), report("REVERSE_SEQUENCE"),
                                      report("REVERSE_SEQUENCE")}));
}

TEST(Dispatch, SkipsOperatorsWithoutOutputsOrWhoseOutputsWereTrimmed) {
  TfliteBuilder b;
  const int x = b.add_input("x", {4});
  // With no output there is nothing to import, so not even a report is expected for it.
  b.add_operator(BuiltinOperator::GATHER, {x}, {});
  const int kept = b.add_tensor("kept", {4});
  const int dropped = b.add_tensor("dropped", {4});
  b.add_operator(BuiltinOperator::REVERSE_SEQUENCE, {x}, {kept});
  b.add_operator(BuiltinOperator::LOG, {x}, {dropped});
  b.mark_output(kept);
  b.mark_output(dropped);
  // "dropped" is an output of the model too, but the request names only "kept", so the LOG that
  // makes it is passed over without a report.
  EXPECT_EQ(dispatch_lines(b, SubgraphNames{{}, {"kept"}}), (Lines{report("REVERSE_SEQUENCE")}));
}

TEST(Dispatch, AnOperatorWhoseFirstOutputIsACutInputBecomesAnExternal) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 2, 2, 4});
  const int d = b.add_tensor("d", {1, 4, 4, 1}, TensorType::INT8, Quant{{0.5f}, {3}, 0});
  const int r = b.add_tensor("r", {1, 4, 4, 1}, TensorType::INT8);
  const int k = b.add_constant("k", raw_bytes(std::vector<std::int8_t>{1}), {1}, TensorType::INT8);
  b.add_operator(BuiltinOperator::REVERSE_SEQUENCE, {x}, {d});
  b.add_operator(BuiltinOperator::FLOOR_DIV, {d, k}, {r});
  b.mark_output(r);
  // The cut falls behind the first operator: d takes the place of x as the graph's input, and
  // neither x nor a report for REVERSE_SEQUENCE may appear.
  const auto loader = loader_for(b, SubgraphNames{{"d"}, {"r"}});
  EXPECT_EQ(printed_by([&] { import_all(*loader); }), (Lines{report("FLOOR_DIV")}));
  // Inputs, then constants, then what the operators make.
  EXPECT_EQ(loader->nxgraph.node_names(), (Names{"k", "d"}));
  const NodeAttributes& cut = loader->nxgraph.node("d");
  // The cut tensor's type, shape and quantisation are carried over, since no producer is left to
  // supply them. It has no operand attribute, as an external reads nothing.
  EXPECT_EQ(cut.keys(),
            (Names{"op", "datatype", "output_shape", "quant_scale", "zero_point", "quant_axis"}));
  EXPECT_EQ(cut.op(), "external");
  EXPECT_EQ(cut.datatype(), DType::int8);
  EXPECT_EQ(cut.output_shape(), (Ints{1, 4, 4, 1}));
  // Later operators find their operand through tensor_map, so the cut has to be entered there as
  // an ordinary output would be.
  EXPECT_EQ(loader->tensor_map.at(d), "d");
}

TEST(Dispatch, ACutInputThatIsALaterOutputIsDispatchedAsUsual) {
  TfliteBuilder b;
  const int x = b.add_input("x", {4});
  const int first = b.add_tensor("first", {4});
  const int second = b.add_tensor("second", {4});
  const int r = b.add_tensor("r", {4});
  // The cut tensor is in second place. Only an operator's first output is compared with the cut
  // inputs, so UNIQUE goes to its handler and is reported.
  b.add_operator(BuiltinOperator::UNIQUE, {x}, {first, second});
  b.add_operator(BuiltinOperator::CEIL, {second}, {r});
  b.mark_output(r);
  EXPECT_EQ(dispatch_lines(b, SubgraphNames{{"second"}, {"r"}}),
            (Lines{report("UNIQUE"), report("CEIL")}));
}

// x -> REVERSE_SEQUENCE -> d; SPARSE_TO_DENSE(d, w, -1, c) -> out, with w also
// feeding the operator at the cut c.
struct OperandFixture {
  TfliteBuilder b;
  int d = 0, w = 0, out = 0, c = 0, late = 0;
  // The order of the calls fixes the numbers that the tests use: tensors x 0, w 1, d 2, c 3 and
  // out 4; operators REVERSE_SEQUENCE 0, FLOOR_MOD 1 and SPARSE_TO_DENSE 2.
  OperandFixture() {
    const int x = b.add_input("x", {4});
    w = b.add_constant("w", floats({1, 2, 3, 4}), {4}, TensorType::FLOAT32);
    d = b.add_tensor("d", {4});
    c = b.add_tensor("c", {4});
    out = b.add_tensor("out", {4});
    b.add_operator(BuiltinOperator::REVERSE_SEQUENCE, {x}, {d});
    b.add_operator(BuiltinOperator::FLOOR_MOD, {x, w}, {c});
    // The -1 marks an operand that is left out but still takes up a position, so c is input 3.
    b.add_operator(BuiltinOperator::SPARSE_TO_DENSE, {d, w, -1, c}, {out});
    b.mark_output(out);
  }
};

TEST(OperandLookup, NamesTheTensorThatHasNoNodeAndWhy) {
  OperandFixture f;
  const auto loader = loader_for(f.b);
  printed_by([&] { import_all(*loader); });
  const tflite::Operator& op = loader->operator_at(2);
  EXPECT_EQ(loader->input_node(op, 1), "w");
  // An omitted operand gives null here, while input_node below throws for the same position: one
  // is for optional operands, the other for required ones.
  EXPECT_EQ(loader->find_input_node(op, 2), nullptr);
  try {
    loader->input_node(op, 0);
    ADD_FAILURE() << "an operand without node was found";
  } catch (const Error& e) {
    // The kind tells two failures apart: lookup when the operand is named but has no node, value
    // when the operator has no such position.
    EXPECT_EQ(e.kind(), ErrorKind::lookup);
    EXPECT_EQ(e.subject(), "d");
    EXPECT_EQ(std::string(e.what()),
              "operator 2 (SPARSE_TO_DENSE): input 0 is tensor 'd' (index 2), which has no "
              "node: its producer, operator 0 (REVERSE_SEQUENCE), was not imported");
  }
  EXPECT_THROW(loader->input_node(op, 2), Error);  // omitted
  try {
    // Positions run from 0 to 3, and the omitted one counts among the 4 inputs, so 4 is the first
    // position that does not exist.
    loader->input_node(op, 4);
    ADD_FAILURE() << "a missing input position was found";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::value);
    EXPECT_NE(std::string(e.what()).find("has 4 inputs; input 4 is missing"), std::string::npos);
  }
}

TEST(OperandLookup, ATensorRemovedByTrimmingIsReportedAsSuch) {
  // Cutting at c removes w, which the operator after the cut still reads.
  OperandFixture f;
  const auto loader = loader_for(f.b, SubgraphNames{{"c"}, {"out"}});
  printed_by([&] { import_all(*loader); });
  // c is the first output of FLOOR_MOD, so the cut turns that operator into an external and w is
  // no longer needed on its account.
  EXPECT_EQ(loader->nxgraph.node("c").op(), "external");
  try {
    loader->input_node(loader->operator_at(2), 1);
    ADD_FAILURE() << "a trimmed operand was found";
  } catch (const Error& e) {
    // w is a constant and has no producer to blame, so the message has to give the trimming as the
    // reason.
    EXPECT_EQ(e.subject(), "w");
    EXPECT_NE(std::string(e.what()).find("trimming to the requested inputs removed it"),
              std::string::npos)
        << e.what();
  }
}

TEST(OperandLookup, MissingOrForeignOptionsNameTheOperator) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 1});
  const int w = b.add_constant("w", floats({1}), {1, 1, 1, 1}, TensorType::FLOAT32);
  // No options at all; the -1 leaves out the bias.
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, -1}, {b.add_tensor("bare", {1, 4, 4, 1})});
  // Options are present but of the pooling type, and reading them as convolution options would
  // misread the table.
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, -1}, {b.add_tensor("pooled", {1, 4, 4, 1})},
                 testkit::pool2d_options(tflite::Padding::SAME, 1, 1, 1, 1));
  // The strides 2 and 3 differ, so the check at the end also shows that the height was not
  // confused with the width.
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, -1}, {b.add_tensor("good", {1, 4, 4, 1})},
                 testkit::conv2d_options(tflite::Padding::VALID, 2, 3));
  const auto loader = loader_for(b);
  // Missing and foreign options end in the same kind of error with the same form of subject,
  // operator number and name.
  for (std::int64_t o : {0, 1}) {
    try {
      flatgraph::required_options<tflite::Conv2DOptions>(*loader, loader->operator_at(o));
      ADD_FAILURE() << "operator " << o << " has convolution options";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::value);
      EXPECT_EQ(e.subject(), "operator " + std::to_string(o) + " (CONV_2D)");
    }
  }
  const auto& options =
      flatgraph::required_options<tflite::Conv2DOptions>(*loader, loader->operator_at(2));
  EXPECT_EQ(options.stride_h(), 3);
}

// A fused code means what TensorFlow Lite's kernel for the operator makes of
// it: the clamps where the kernel clamps, a refusal where it applies nothing
// (TANH, SIGN_BIT) or refuses the model. RELU_N1_TO_1 is the clamp's own
// text, which steps behind the node compute, but nothing on a quantised
// output whose range reaches no further, and a refusal on an integer output
// of no quantisation, since no layer clamps it. Nothing is printed either
// way.
TEST(OperandLookup, FusedActivationCodesMeanWhatTheOperatorsKernelApplies) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4, 4, 1});
  const int w = b.add_constant("w", floats({1}), {1, 1, 1, 1}, TensorType::FLOAT32);
  b.add_operator(BuiltinOperator::CONV_2D, {x, w, -1}, {b.add_tensor("c", {1, 4, 4, 1})});
  b.add_operator(BuiltinOperator::ADD, {x, x}, {b.add_tensor("a", {1, 4, 4, 1})});
  b.add_operator(BuiltinOperator::CONCATENATION, {x, x}, {b.add_tensor("j", {1, 4, 4, 2})});
  const int q = b.add_input("q", {1, 4}, TensorType::INT8, testkit::Quant{{0.01f}, {0}});
  // At scale 1/128 and zero point 0 an int8 output reaches from -128/128 = -1 to 127/128, inside
  // [-1, 1], so the clamp would change nothing and the expected name is "linear".
  b.add_operator(BuiltinOperator::MUL, {q, q},
                 {b.add_tensor("within", {1, 4}, TensorType::INT8,
                               testkit::Quant{{1.0f / 128}, {0}})});
  // At scale 1/64 the range is -2 to 127/64, about 1.98, so the clamp does have an effect and has
  // to stay.
  b.add_operator(BuiltinOperator::MUL, {q, q},
                 {b.add_tensor("beyond", {1, 4}, TensorType::INT8,
                               testkit::Quant{{1.0f / 64}, {0}})});
  const int i = b.add_input("i", {1, 4}, TensorType::INT32);
  // An int32 output without quantisation has no scale by which the limits -1 and 1 could be
  // judged, and here the code is refused.
  b.add_operator(BuiltinOperator::MUL, {i, i}, {b.add_tensor("wide", {1, 4}, TensorType::INT32)});
  const auto loader = loader_for(b);
  const std::string not_applied = "TensorFlow Lite does not apply the fused activation ";
  // op counts the operators in the order added above: 0 the convolution, 1 ADD, 2 CONCATENATION,
  // then the three MULs "within", "beyond" and "wide". The code comes from this table and not from
  // the operator's options, so one model serves all cases.
  const struct {
    std::int64_t op;
    std::int32_t code;
    std::string name;  // empty: refused with `message`
    std::string message;
  } cases[] = {
      {0, 0, "linear", ""},
      {0, 1, "relu", ""},
      {0, 2, "relu_n1_to_1", ""},
      {0, 3, "relu6", ""},
      {0, 4, "", "operator 0 (CONV_2D): " + not_applied + "TANH (code 4) to CONV_2D"},
      {0, 5, "", not_applied + "SIGN_BIT (code 5) to CONV_2D"},
      {0, 9, "", not_applied + "(code 9) to CONV_2D"},
      {1, 1, "relu", ""},
      {1, 3, "relu6", ""},
      {1, 2, "relu_n1_to_1", ""},
      {1, 4, "", not_applied + "TANH (code 4) to ADD"},
      {2, 0, "linear", ""},
      {2, 1, "", not_applied + "RELU (code 1) to CONCATENATION"},
      {3, 2, "linear", ""},
      {4, 2, "relu_n1_to_1", ""},
      {5, 2, "",
       "operator 5 (MUL) 'wide': the fused activation RELU_N1_TO_1 of its int32 output cannot "
       "be written: no layer clamps to [-1, 1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.op) + ", code " + std::to_string(c.code));
    const tflite::Operator& op = loader->operator_at(c.op);
    // Stays empty when activation_name throws, which is what a refused case expects in its name
    // column.
    std::string name;
    // The try block sits inside the callable, so that a refusal too ends in a list of printed
    // lines to check.
    const Lines printed = printed_by([&] {
      try {
        name = loader->activation_name(op, c.code);
        EXPECT_TRUE(c.message.empty()) << "not refused";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::value);
        // An empty message is found in any text, so this line alone would let an unexpected
        // refusal pass; the next one catches it.
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        EXPECT_FALSE(c.message.empty()) << e.what();
      }
    });
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(printed, Lines{});
  }
}

}  // namespace
}  // namespace bryndal::loader_test
