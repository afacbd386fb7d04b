// STRIDED_SLICE and SLICE: the bounds they record, the masks, the clamping
// that keeps a fold's value and `output_shape` in agreement, and the forms
// they refuse.

#include "slice_fixtures.h"

namespace bryndal::ops_slice_test {
namespace {

// The defaults work one rule per axis. Axis 1 counts from the end: -8 + 10 = 2 and -1 + 10 = 9,
// and steps of 2 keep 2, 4, 6, 8. Axis 2 runs from 1 to 12 in steps of 3 and keeps 1, 4, 7, 10.
// Axis 3 has its bit set in both masks (9 is bits 0 and 3, 8 is bit 3), so its entries 5 and 0
// give way to the whole axis, 0 to 3. The result is [1, 4, 4, 3].
struct StridedModel {
  Dims input{1, 10, 12, 3};
  I32s begin{0, -8, 1, 5};
  I32s end{1, -1, 12, 0};
  I32s strides{1, 2, 3, 1};
  Masks masks{9, 8};
  // The shape stored for y. The default model leaves it empty and its test still expects [1, 4, 4,
  // 3], so the recorded shape has to come from the bounds.
  Dims output{};
  bool constant_input = false;
};

// x -> STRIDED_SLICE(begin, end, strides) -> y
TfliteBuilder strided_builder(const StridedModel& m) {
  // Tensors are numbered in the order they are added: x 0, begin 1, end 2, strides 3, y 4. The
  // tests pass that 4 for y, so a tensor added before it would break them.
  TfliteBuilder b;
  const Shape shape(m.input.begin(), m.input.end());
  const int x = m.constant_input ? b.add_constant("x", iota_int32(shape))
                                 : b.add_input("x", m.input, TensorType::INT32);
  const int begin = int32_vector(b, "begin", m.begin);
  const int end = int32_vector(b, "end", m.end);
  const int strides = int32_vector(b, "strides", m.strides);
  const int y = b.add_tensor("y", m.output, TensorType::INT32);
  b.add_operator(BuiltinOperator::STRIDED_SLICE, {x, begin, end, strides}, {y},
                 strided_slice_options(m.masks));
  b.mark_output(y);
  return b;
}

TEST(StridedSlice, MasksAndNegativeEntriesGiveTheWorkedBounds) {
  const Imported imported = import_model(strided_builder({}));
  const NodeAttributes expected{{"op", text("slice")},      {"input", NodeRef{"x"}},
                                {"axes", Ints{0, 1, 2, 3}}, {"begin", Ints{0, 2, 1, 0}},
                                {"end", Ints{1, 9, 12, 3}}, {"strides", Ints{1, 2, 3, 1}},
                                {"datatype", DType::int32}, {"output_shape", Ints{1, 4, 4, 3}}};
  EXPECT_EQ(imported.node("y"), expected);
  EXPECT_EQ(imported.producers("y"), (Names{"x"}));
  // The three constants are read into the node's attributes while importing, so no edge may lead
  // from them to the slice; x is its one producer.
  for (const char* parameter : {"begin", "end", "strides"})
    EXPECT_TRUE(imported.loader->nxgraph.out_edges(parameter).empty()) << parameter;
  EXPECT_TRUE(imported.printed.empty());
}

TEST(StridedSlice, OneAxisIsBoundedAndClampedAsTheRuntimeDoes) {
  struct Case {
    const char* label;
    // The entries as the model stores them, for a single axis of 10.
    int begin, end, stride;
    Masks masks;
    // The bounds the node must record once masks, counting from the end and clamping are applied,
    // and the number of elements kept, which is the span divided by the stride and rounded up.
    std::int64_t b, e, size;
  };
  // Span 5 in steps of 2 keeps 0, 2, 4, hence 3. From 7 with the end clamped from 50 to 10, steps
  // of 2 keep 7 and 9, hence 2. An end of 3 before a begin of 7 is recorded as 7, not 3, so that
  // the span is 0 rather than negative. In the case of bits past the rank, mask 2 is bit 1, while
  // the only entry is entry 0.
  const Case cases[] = {
      {"begin -1 counts from the end", -1, 10, 1, {}, 9, 10, 1},
      {"end -1 stops before the last", 0, -1, 1, {}, 0, 9, 9},
      {"span 5 in steps of 2", 0, 5, 2, {}, 0, 5, 3},
      {"a set begin flag wins over a negative entry", -3, 4, 1, {1, 0}, 0, 4, 4},
      {"a set end flag takes the axis whole", 2, 0, 1, {0, 1}, 2, 10, 8},
      {"mask bits past the rank change nothing", 2, 6, 1, {2, 2}, 2, 6, 4},
      {"a begin before the axis is clamped to 0", -20, 4, 1, {}, 0, 4, 4},
      {"an end past the axis is clamped to it", 7, 50, 2, {}, 7, 10, 2},
      {"an end before the begin leaves the axis empty", 7, 3, 1, {}, 7, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StridedModel m;
    m.input = {10};
    m.begin = {c.begin};
    m.end = {c.end};
    m.strides = {c.stride};
    m.masks = c.masks;
    // With constant data `import_model` leaves the bounds and the folded value on the same node,
    // so one import lets both be checked against each other.
    m.constant_input = true;
    const Imported imported = import_model(strided_builder(m));
    const NodeAttributes& y = imported.node("y");
    EXPECT_EQ(y.ints("begin"), (Ints{c.b}));
    EXPECT_EQ(y.ints("end"), (Ints{c.e}));
    EXPECT_EQ(y.output_shape(), (Ints{c.size}));
    // The folded value holds exactly the elements the bounds name.
    std::vector<std::int32_t> kept;
    // The input holds 0 to 9 along its one axis, so an element's value equals its index and this
    // walk yields the expected data directly. It relies on the strides of the table being
    // positive.
    for (std::int64_t i = c.b; i < c.e; i += c.stride) kept.push_back(static_cast<std::int32_t>(i));
    const auto count = static_cast<std::int64_t>(kept.size());
    EXPECT_TRUE(y.tensor("np_tensor").equal(int32s(kept, {count})))
        << y.tensor("np_tensor").to_string();
  }
}

// One entry for a rank-2 input bounds axis 0 to 1..3; axis 1 gets the bounds 0 and 5 with stride
// 1, so the recorded lists still have one item per input axis.
TEST(StridedSlice, FewerEntriesThanAxesTakeTheRestWhole) {
  StridedModel m;
  m.input = {4, 5};
  m.begin = {1};
  m.end = {3};
  m.strides = {1};
  m.masks = {};
  const Imported imported = import_model(strided_builder(m));
  EXPECT_EQ(imported.node("y").ints("begin"), (Ints{1, 0}));
  EXPECT_EQ(imported.node("y").ints("end"), (Ints{3, 5}));
  EXPECT_EQ(imported.node("y").ints("strides"), (Ints{1, 1}));
  EXPECT_EQ(imported.node("y").output_shape(), (Ints{2, 5}));
}

// Shrink mask 2 is bit 1, so axis 1 keeps one element. Its begin -1 becomes 9, and its stored end
// 0 is not used: the recorded end is 9 + 1 = 10. The slice keeps the input's rank, with shape [1,
// 1, 4], and the reshape then drops the axis to give [1, 4].
TEST(StridedSlice, ShrunkAxesAreDroppedByAReshapeNamedAfterTheOutput) {
  StridedModel m;
  m.input = {1, 10, 4};
  m.begin = {0, -1, 0};
  m.end = {1, 0, 4};
  m.strides = {1, 1, 1};
  m.masks = {.shrink_axis = 2};
  m.output = {1, 4};
  const Imported imported = import_model(strided_builder(m));
  const NodeAttributes& slice = imported.node("y_bd_slice");
  EXPECT_EQ(slice.op(), "slice");
  EXPECT_EQ(slice.ints("begin"), (Ints{0, 9, 0}));
  EXPECT_EQ(slice.ints("end"), (Ints{1, 10, 4}));
  EXPECT_EQ(slice.output_shape(), (Ints{1, 1, 4}));
  const NodeAttributes expected{{"op", text("reshape")},
                                {"input", NodeRef{"y_bd_slice"}},
                                {"datatype", DType::int32},
                                {"format", text("none")},
                                {"output_shape", Ints{1, 4}}};
  EXPECT_EQ(imported.node("y"), expected);
  EXPECT_EQ(imported.producers("y_bd_slice"), (Names{"x"}));
  EXPECT_EQ(imported.producers("y"), (Names{"y_bd_slice"}));
  // Tensor 4 must map to the reshape, since operators that read y need the value of rank 2, not
  // the slice of rank 3 before it.
  EXPECT_EQ(imported.loader->tensor_map.at(4), "y");

  // Folded, the value has the output's rank and the slice is pruned.
  m.constant_input = true;
  // `run_import` goes further than `import_model`: the folded node becomes a constant and the
  // slice that fed it is gone. Row 9 of the [1, 10, 4] input starts at 9 * 4 = 36, hence 36 to 39.
  const ImportResult result = run_import(strided_builder(m));
  EXPECT_FALSE(result.graph.has_node("y_bd_slice"));
  const NodeAttributes& y = result.graph.node("y");
  EXPECT_EQ(y.op(), "constant");
  EXPECT_TRUE(y.tensor("np_tensor").equal(int32s({36, 37, 38, 39}, {1, 4})))
      << y.tensor("np_tensor").to_string();
}

TEST(StridedSlice, FormsOneSliceCannotGiveAreRefusedNamingTheOperator) {
  struct Case {
    const char* label;
    I32s strides;
    Masks masks;
    ErrorKind kind;
    std::string message;
  };
  // Shrink mask 2 marks axis 1 and shrink mask 4 marks axis 2. Ellipsis mask 6 sets bits 1 and 2,
  // which makes two ellipses.
  const Case cases[] = {
      {"stride 0", {1, 0, 1, 1}, {}, ErrorKind::value, "its stride on axis 1 is 0"},
      {"a negative stride on a shrunk axis",
       {1, -1, 1, 1},
       {.shrink_axis = 2},
       ErrorKind::value,
       "its stride on axis 1 is negative where the shrink-axis mask keeps one element"},
      {"two ellipses",
       {1, 1, 1, 1},
       {.ellipsis = 6},
       ErrorKind::unsupported,
       "an ellipsis mask of more than one bit is not supported"},
      {"shrinking an element the axis lacks",
       {1, 1, 1, 1},
       {.shrink_axis = 4},
       ErrorKind::value,
       "it keeps element 1 of axis 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StridedModel m;
    // Axis 2 of the input below has a single element, so begin 1 lies just past it. A plain slice
    // could clamp that to an empty axis, but a shrunk axis must keep one element, so the last case
    // has to be refused.
    m.begin = {0, 0, 1, 0};
    m.end = {1, 10, 12, 3};
    m.input = {1, 10, 1, 3};
    m.strides = c.strides;
    m.masks = c.masks;
    expect_refused(strided_builder(m), "y", 4, {"operator 0 (STRIDED_SLICE) 'y'", c.message},
                   c.kind);
  }

  // Five entries without a new axis or an ellipsis would need five input axes, and the input has
  // four. The masks keep their defaults, 9 and 8, which add neither.
  StridedModel too_long;
  too_long.begin = {0, 0, 0, 0, 0};
  too_long.end = {1, 1, 1, 1, 1};
  too_long.strides = {1, 1, 1, 1, 1};
  expect_refused(strided_builder(too_long), "y", 4, {"5 entries for an input of rank 4"});

  // Bounds known only when the model runs cannot be imported.
  TfliteBuilder b;
  const int x = b.add_input("x", {4});
  // A model input in place of a constant: it has a shape and a type but no values while importing,
  // so no bounds can be recorded.
  const int begin = b.add_input("begin", {1}, TensorType::INT32);
  const int end = int32_vector(b, "end", {2});
  const int strides = int32_vector(b, "strides", {1});
  const int y = b.add_tensor("y", {2});
  b.add_operator(BuiltinOperator::STRIDED_SLICE, {x, begin, end, strides}, {y},
                 strided_slice_options());
  expect_refused(b, "y", y, {"its begin (input 1, node 'begin') must be a constant"});
}

// x [2, 3, 4] (0, 1, 2, ...) -> STRIDED_SLICE -> y, with the operator code
// of `version` and `offset` as given.
struct OffsetModel {
  // Begin and end have no defaults that fit the input, so a case gives both; the three strides of
  // 1 are replaced wherever a case has another number of entries.
  I32s begin, end, strides{1, 1, 1};
  Masks masks{};
  bool offset = false;
  // The importer has to look at this together with `offset`: the flag counts in version 8 and is
  // ignored in version 1, and cases below set it with each.
  int version = 1;
};

TfliteBuilder offset_builder(const OffsetModel& m) {
  TfliteBuilder b;
  const int x = b.add_constant("x", iota_int32({2, 3, 4}));
  const int begin = int32_vector(b, "begin", m.begin);
  const int end = int32_vector(b, "end", m.end);
  const int strides = int32_vector(b, "strides", m.strides);
  const int y = b.add_tensor("y", {}, TensorType::INT32);
  b.add_operator(BuiltinOperator::STRIDED_SLICE, {x, begin, end, strides}, {y},
                 testkit::options_of<tflite::StridedSliceOptionsT>([&](auto& o) {
                   o.begin_mask = m.masks.begin;
                   o.end_mask = m.masks.end;
                   o.ellipsis_mask = m.masks.ellipsis;
                   o.new_axis_mask = m.masks.new_axis;
                   o.shrink_axis_mask = m.masks.shrink_axis;
                   o.offset = m.offset;
                 }),
                 m.version);
  b.mark_output(y);
  return b;
}

// A new-axis entry makes an axis of 1 of the output and reads no axis of
// the input, so the entries after it apply to the input's axes from where
// it stands; an ellipsis entry stands for whole axes, as many as the other
// entries leave, its own begin, end, stride and masks aside; `offset` (a
// parameter of version 8 of the operator) counts each end from its begin.
// The folds hold what TensorFlow Lite computes.
TEST(StridedSlice, NewAxesEllipsesAndOffsetEndsGiveTheValuesTfliteComputes) {
  // Some cases traced. New-axis mask 2 with strides {1, 1, 2}: entry 1 reads no input axis, so
  // entry 2 applies to input axis 1 and keeps rows 0 and 2. Masks ellipsis 1 and new axis 5 both
  // mark entry 0, and the ellipsis wins. Offset ends {2, 1, 2} from begins {0, 1, 1} give ends 2,
  // 2, 3. Begin -1, end -5 and stride -3 on an axis of 4 walk from 3 towards -1, which is before
  // the first element, and keep 3 and 0.
  const struct {
    const char* label;
    OffsetModel model;
    Ints shape;
    std::vector<std::int32_t> values;
  } cases[] = {
      {"a new axis first", {{0, 1, 0}, {2, 3, 4}, {1, 1, 1}, {.new_axis = 1}}, {1, 1, 3, 4},
       {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
      {"a new axis in the middle, strided after it",
       {{0, 1, 0}, {2, 3, 4}, {1, 1, 2}, {.new_axis = 2}},
       {2, 1, 2, 4},
       {0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15, 20, 21, 22, 23}},
      {"a new axis last of the entries", {{0, 1, 0}, {2, 3, 4}, {1, 1, 1}, {.new_axis = 4}},
       {2, 2, 1, 4}, {4, 5, 6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 20, 21, 22, 23}},
      {"a new axis after a shrunk one",
       {{1, 0, 1}, {2, 3, 3}, {1, 1, 1}, {.new_axis = 2, .shrink_axis = 1}},
       {1, 2, 4},
       {16, 17, 18, 19, 20, 21, 22, 23}},
      {"an ellipsis first, for two axes", {{0, 1}, {0, 3}, {1, 1}, {.ellipsis = 1}}, {2, 3, 2},
       {1, 2, 5, 6, 9, 10, 13, 14, 17, 18, 21, 22}},
      {"an ellipsis last, for two axes", {{1, 0}, {2, 0}, {1, 1}, {.ellipsis = 2}}, {1, 3, 4},
       {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
      {"an ellipsis between a shrunk axis and a slice",
       {{1, 0, 1}, {2, 0, 3}, {1, 1, 1}, {.ellipsis = 2, .shrink_axis = 3}},
       {3, 2},
       {13, 14, 17, 18, 21, 22}},
      {"an ellipsis for two axes, then a new axis",
       {{0, 1, 0}, {0, 2, 0}, {1, 1, 1}, {.ellipsis = 1, .new_axis = 5}},
       {2, 3, 1, 1},
       {1, 5, 9, 13, 17, 21}},
      {"an axis shrunk after an ellipsis",
       {{0, 2}, {0, 3}, {1, 1}, {.ellipsis = 1, .shrink_axis = 2}},
       {2, 3},
       {2, 6, 10, 14, 18, 22}},
      {"an end mask after an ellipsis", {{0, 1}, {0, 0}, {1, 1}, {.end = 2, .ellipsis = 1}},
       {2, 3, 3}, {1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, 17, 18, 19, 21, 22, 23}},
      {"offset ends of version 8", {{0, 1, 1}, {2, 1, 2}, {1, 1, 1}, {}, true, 8}, {2, 1, 2},
       {5, 6, 17, 18}},
      {"an end mask beside an offset", {{0, 1, 1}, {2, 1, 0}, {1, 1, 1}, {.end = 4}, true, 8},
       {2, 1, 3}, {5, 6, 7, 17, 18, 19}},
      {"version 1 has no offset", {{0, 1, 1}, {2, 3, 3}, {1, 1, 1}, {}, true, 1}, {2, 2, 2},
       {5, 6, 9, 10, 17, 18, 21, 22}},
      {"a begin mask on a shrunk axis keeps element 0",
       {{1, 2, 0}, {2, 3, 4}, {1, 1, 1}, {.begin = 2, .shrink_axis = 2}}, {1, 4},
       {12, 13, 14, 15}},
      {"a negative stride over the whole axis", {{0}, {0}, {-1}, {.begin = 1, .end = 1}},
       {2, 3, 4},
       {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"negative strides from given begins past given ends",
       {{1, 2, -1}, {0, 0, -5}, {1, -1, -3}, {.end = 1}}, {1, 2, 2}, {23, 20, 19, 16}},
      {"a negative stride after an ellipsis", {{0, 0}, {0, 0}, {1, -2},
       {.begin = 2, .end = 2, .ellipsis = 1}}, {2, 3, 2},
       {3, 1, 7, 5, 11, 9, 15, 13, 19, 17, 23, 21}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The input is constant, so the whole chain of slice and reshape folds and y can be compared
    // by value. Being 0 to 23, each value names the element it came from.
    const ImportResult result = run_import(offset_builder(c.model));
    const NodeAttributes& y = result.graph.node("y");
    EXPECT_EQ(y.output_shape(), c.shape);
    const Shape shape(c.shape.begin(), c.shape.end());
    EXPECT_TRUE(y.tensor("np_tensor").equal(int32s(c.values, shape)))
        << y.tensor("np_tensor").to_string();
  }
  // Computed data: a slice of the input's axes, then a reshape that inserts
  // the new axis.
  StridedModel computed;
  // Entry 1 is the new axis, so its begin 1 is not applied. Entry 2, 0 to 4 in steps of 2, falls
  // on input axis 1 and its end is clamped to 3. Input axis 2 has no entry left and is taken
  // whole. The slice gives [2, 2, 4] and the reshape [2, 1, 2, 4].
  computed.input = {2, 3, 4};
  computed.begin = {0, 1, 0};
  computed.end = {2, 3, 4};
  computed.strides = {1, 1, 2};
  computed.masks = {.new_axis = 2};
  const Imported imported = import_model(strided_builder(computed));
  EXPECT_EQ(imported.node("y_bd_slice").ints("begin"), (Ints{0, 0, 0}));
  EXPECT_EQ(imported.node("y_bd_slice").ints("end"), (Ints{2, 3, 4}));
  EXPECT_EQ(imported.node("y_bd_slice").ints("strides"), (Ints{1, 2, 1}));
  EXPECT_EQ(imported.node("y").op(), "reshape");
  EXPECT_EQ(imported.node("y").output_shape(), (Ints{2, 1, 2, 4}));

  // Begin mask 2 is bit 1, so axis 1 has both a begin that is masked away and an end counted from
  // a begin. The message must name that axis.
  OffsetModel masked{{0, 1, 1}, {2, 1, 2}, {1, 1, 1}, {.begin = 2}, true, 8};
  expect_refused(offset_builder(masked), "y", 4,
                 {"operator 0 (STRIDED_SLICE) 'y'",
                  "an offset end beside a begin mask (on axis 1)"},
                 ErrorKind::unsupported);
  // TensorFlow Lite gives the axes of an ellipsis the ellipsis entry's own
  // end as their extent when ends are offset.
  OffsetModel offset_ellipsis{{0, 1}, {0, 2}, {1, 1}, {.ellipsis = 1}, true, 8};
  expect_refused(offset_builder(offset_ellipsis), "y", 4,
                 {"operator 0 (STRIDED_SLICE) 'y'", "an ellipsis mask beside offset ends"},
                 ErrorKind::unsupported);
  // With as many other entries as axes, TensorFlow Lite still gives the
  // ellipsis an axis and drops the last entry.
  OffsetModel no_axis_left{{1, 0, 1, 0}, {2, 0, 3, 4}, {1, 1, 1, 1}, {.ellipsis = 2}};
  // Four entries less the ellipsis leave three, one for each axis of the rank-3 input, so the
  // ellipsis would cover 3 - 3 = 0 axes.
  expect_refused(offset_builder(no_axis_left), "y", 4,
                 {"operator 0 (STRIDED_SLICE) 'y'",
                  "an ellipsis that stands for no axis is not supported"},
                 ErrorKind::unsupported);
  // A backward walk takes an offset end otherwise than its end mask says.
  OffsetModel offset_backwards{{0, 2, 1}, {2, -2, 2}, {1, -1, 1}, {}, true, 8};
  expect_refused(offset_builder(offset_backwards), "y", 4,
                 {"operator 0 (STRIDED_SLICE) 'y'",
                  "an offset end beside a negative stride (on axis 1) is not supported"},
                 ErrorKind::unsupported);
  // Version 1 has no offset: the ellipsis converts.
  offset_ellipsis.version = 1;
  EXPECT_EQ(run_import(offset_builder(offset_ellipsis)).graph.node("y").output_shape(),
            (Ints{2, 3, 1}));
}

// --- SLICE ---------------------------------------------------------------------

// x -> SLICE(begin, size) -> y
TfliteBuilder slice_builder(const Dims& input, const I32s& begin, const I32s& size,
                            bool constant_input, std::optional<testkit::Quant> quant = {}) {
  // The tensors are x 0, begin 1, size 2 and y 3, which is why the tests of SLICE pass 3 where
  // those of STRIDED_SLICE pass 4.
  TfliteBuilder b;
  const Shape shape(input.begin(), input.end());
  const int x = constant_input ? b.add_constant("x", iota_int32(shape))
                               : b.add_input("x", input, TensorType::INT32);
  const int begins = int32_vector(b, "begin", begin);
  const int sizes = int32_vector(b, "size", size);
  const int y = b.add_tensor("y", {}, TensorType::INT32, std::move(quant));
  b.add_operator(BuiltinOperator::SLICE, {x, begins, sizes}, {y});
  b.mark_output(y);
  return b;
}

// A SLICE size is a length, so the recorded end is begin + size: 6 + 3 = 9 on axis 1. Size -1
// takes the rest of the axis, so axis 2 runs from 2 to 10 and keeps 8.
TEST(Slice, NegativeSizesRunToTheEnd) {
  const testkit::Quant quant{{0.5f}, {3}, 0};
  const Imported imported =
      import_model(slice_builder({1, 10, 10, 3}, {0, 6, 2, 0}, {-1, 3, -1, 2}, false, quant));
  NodeAttributes expected{{"op", text("slice")},
                          {"input", NodeRef{"x"}},
                          {"axes", Ints{0, 1, 2, 3}},
                          {"begin", Ints{0, 6, 2, 0}},
                          {"end", Ints{1, 9, 10, 2}},
                          {"datatype", DType::int32},
                          {"output_shape", Ints{1, 3, 8, 2}}};
  // Adds the attributes of tensor 3, which is y, to the expected node through the loader itself,
  // so the comparison covers the quantisation without spelling out its attributes.
  imported.loader->copy_quantization(3, expected);
  EXPECT_EQ(imported.node("y"), expected);
  EXPECT_EQ(imported.producers("y"), (Names{"x"}));
}

TEST(Slice, FoldKeepsTheBlockAndItsShapeAgreesWithTheNode) {
  struct Case {
    const char* label;
    Dims input;
    I32s begin, size;
    Ints b, e;
    Tensor value;
  };
  // In the worked block, size -1 from begin 1 keeps row 1 and size 2 keeps columns 1 and 2, which
  // hold 4 and 5. Size 0 puts the end on the begin and keeps the axis with length 0. In the
  // clamped case 4 + 5 = 9 is cut to the axis's 6, and the shape must shrink to 2 with it.
  const Case cases[] = {
      {"the worked block", {2, 3}, {1, 1}, {-1, 2}, {1, 1}, {2, 3}, int32s({4, 5}, {1, 2})},
      {"size 0 gives an empty axis", {2, 3}, {0, 1}, {1, 0}, {0, 1}, {1, 1}, int32s({}, {1, 0})},
      {"a size past the axis is clamped", {6}, {4}, {5}, {4}, {6}, int32s({4, 5}, {2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Imported imported = import_model(slice_builder(c.input, c.begin, c.size, true));
    const NodeAttributes& y = imported.node("y");
    EXPECT_EQ(y.op(), "slice");
    EXPECT_EQ(y.ints("begin"), c.b);
    EXPECT_EQ(y.ints("end"), c.e);
    // The expected shape is taken from the expected tensor, so the node's shape and the folded
    // data are held to the same one.
    EXPECT_EQ(y.output_shape(), Ints(c.value.shape()));
    EXPECT_TRUE(y.tensor("np_tensor").equal(c.value)) << y.tensor("np_tensor").to_string();
  }
}

// TensorFlow Lite's built-in kernels read a negative begin as it stands,
// before the input's first element, and its XNNPACK delegate counts it from
// the end, whether the input is a constant or not: no one slice computes
// what both compute.
TEST(Slice, ANegativeBeginIsRefused) {
  // Both kinds of input are tried because constant data could be folded; the refusal must come in
  // either case, before a value is made.
  for (const bool constant : {false, true}) {
    SCOPED_TRACE(constant ? "constant input" : "model input");
    expect_refused(slice_builder({1, 10, 10, 3}, {0, -4, 2, 0}, {-1, 3, -1, 2}, constant), "y", 3,
                   {"operator 0 (SLICE) 'y': its begin on axis 1 is -4; TensorFlow Lite's "
                    "kernels read a negative begin as it stands, before the start of the input "
                    "(its XNNPACK delegate counts it from the end), so no slice computes what "
                    "they compute"});
    // Even counted from the end, -9 on an axis of 6 lies before the first element (-9 + 6 = -3).
    // It is refused like the others and not clamped to 0.
    expect_refused(slice_builder({6}, {-9}, {2}, constant), "y", 3,
                   {"its begin on axis 0 is -9"});
  }
}

TEST(Slice, BeginAndSizeMustNameEveryAxisOfAKnownShape) {
  // The message gives both counts, begin's first, so the lists need not agree with each other to
  // be reported.
  expect_refused(slice_builder({2, 3}, {0}, {1, 1}, false), "y", 3,
                 {"operator 0 (SLICE) 'y'", "1 and 2 entries for an input of rank 2"});
  // A dimension known only when running gives no bounds to clamp to.
  expect_refused(slice_builder({-1, 3}, {0, 0}, {1, 1}, false), "y", 3,
                 {"its input's shape [-1, 3] holds a dimension that is only known when the model "
                  "runs"});
}

}  // namespace
}  // namespace bryndal::ops_slice_test
