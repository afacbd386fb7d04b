// GATHER: the shape gathers of a Dense layer on a 4-D value fold with the
// shape arithmetic around them, a gather at constant indices of a computed
// value becomes slices and a concatenation, and a lookup at indices the
// model computes is refused; LESS and SELECT_V2 fold constants. Conversions
// are computed from the written file.

#include "kit/float_layers.h"
#include "slice_fixtures.h"

namespace bryndal::ops_slice_test {
namespace {

// Sets the axis alone and leaves the other gather options at the defaults of the schema's
// generated type, so no gather built through this helper has batch dimensions.
tflite::BuiltinOptionsUnion gather_options(int axis) {
  return testkit::options_of<tflite::GatherOptionsT>([&](auto& o) { o.axis = axis; });
}

// The ramp starts at -1 so that it crosses zero, and the i % 7 term bends it so that neighbouring
// values do not lie on one straight line; a gather that reads a wrong row then gives visibly wrong
// numbers. With count 24 and step 0.1, entry 9 is 0.9 - 1 + 0.02 = -0.08 and entry 10 is 1.0 - 1 +
// 0.03 = 0.03, so a RELU clips the first ten values.
testkit::Values gather_ramp(std::size_t count, double step) {
  testkit::Values values(count);
  for (std::size_t i = 0; i < count; ++i)
    values[i] = step * static_cast<double>(i) - 1.0 + 0.01 * static_cast<double>(i % 7);
  return values;
}

// Narrows the doubles to float32, the type stored in the model. The tests keep the double values
// for their own expected results, which is why they compare with a tolerance and not exactly. An
// empty shape with one value gives a scalar.
Tensor gather_floats(const testkit::Values& values, Shape shape) {
  return Tensor::from_vector<float>(std::vector<float>(values.begin(), values.end()),
                                    std::move(shape));
}

// A Dense layer on x [1, 6, 6, 8] as TensorFlow writes it (Tensordot):
// SHAPE, GATHERs of the free and the contracted axes, their products, a
// PACK for the matrix shape and a CONCATENATION for the result's shape.
TEST(Gather, TheShapeGathersOfADenseLayerOnA4dValueFoldAndTheLayerComputes) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 6, 6, 8});
  const testkit::Values weights = gather_ramp(5 * 8, 0.05);
  // The weights lie as FULLY_CONNECTED takes them, one row of 8 input weights for each of the 5
  // units. The expected sum below therefore reads weights[o * 8 + c].
  const int w = b.add_constant("w", gather_floats(weights, {5, 8}));
  const int shape = b.add_tensor("shape", {4}, TensorType::INT32);
  b.add_operator(BuiltinOperator::SHAPE, {x}, {shape});
  const int free = b.add_tensor("free", {3}, TensorType::INT32);
  // Gathers the free axes 0, 1 and 2 of the shape [1, 6, 6, 8], giving [1, 6, 6]. The result is
  // used twice: its product becomes the row count of the matrix, and the vector itself begins the
  // shape of the result.
  b.add_operator(BuiltinOperator::GATHER, {shape, int32_vector(b, "free_axes", {0, 1, 2})}, {free},
                 gather_options(0));
  // One reduction axis serves both products, since each reduces a vector along its single
  // dimension: [1, 6, 6] gives 36 rows and [8] gives a depth of 8. The default reducer options do
  // not keep the reduced dimension, so both results are scalars, which the PACK below can join
  // into a vector.
  const int zero = int32_vector(b, "zero", {0});
  const int rows = b.add_tensor("rows", {}, TensorType::INT32);
  b.add_operator(BuiltinOperator::REDUCE_PROD, {free, zero}, {rows},
                 testkit::options_of<tflite::ReducerOptionsT>());
  const int contracted = b.add_tensor("contracted", {1}, TensorType::INT32);
  b.add_operator(BuiltinOperator::GATHER, {shape, int32_vector(b, "axes", {3})}, {contracted},
                 gather_options(0));
  const int depth = b.add_tensor("depth", {}, TensorType::INT32);
  b.add_operator(BuiltinOperator::REDUCE_PROD, {contracted, zero}, {depth},
                 testkit::options_of<tflite::ReducerOptionsT>());
  const int matrix_shape = b.add_tensor("matrix_shape", {2}, TensorType::INT32);
  // Joins the scalars 36 and 8 into [36, 8], the target of the first RESHAPE. If either product
  // stayed unresolved, the importer could not know this shape from its operands.
  b.add_operator(BuiltinOperator::PACK, {rows, depth}, {matrix_shape}, pack_options(0, 2));
  const int result_shape = b.add_tensor("result_shape", {4}, TensorType::INT32);
  // Appends the unit count to the free dimensions: [1, 6, 6] and [5] give [1, 6, 6, 5], the shape
  // the second RESHAPE restores.
  b.add_operator(BuiltinOperator::CONCATENATION, {free, int32_vector(b, "units", {5})},
                 {result_shape},
                 testkit::options_of<tflite::ConcatenationOptionsT>([](auto& o) { o.axis = 0; }));
  const int matrix = b.add_tensor("matrix", {36, 8});
  b.add_operator(BuiltinOperator::RESHAPE, {x, matrix_shape}, {matrix});
  const int product = b.add_tensor("product", {36, 5});
  // Index -1 marks an optional input as absent, here the bias, so the expected value below is a
  // bare sum of products.
  b.add_operator(BuiltinOperator::FULLY_CONNECTED, {matrix, w, -1}, {product},
                 testkit::fully_connected_options());
  const int y = b.add_tensor("y", {1, 6, 6, 5});
  b.add_operator(BuiltinOperator::RESHAPE, {product, result_shape}, {y});
  b.mark_output(y);

  const Converted converted = convert(b);
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  // Nothing of the shape arithmetic is left to compute.
  for (const char* folded : {"shape", "free", "rows", "contracted", "depth", "matrix_shape"})
    EXPECT_FALSE(file.layer_index(folded).has_value()) << folded;
  const testkit::Values input = gather_ramp(6 * 6 * 8, 0.01);
  // Runs the layers of the written file, so the check covers the whole way from the operators to
  // the stored weights and shapes, beyond the names of the layers that are left.
  const testkit::Array out = testkit::compute_float_layers(file, {{"x", input}}, "y");
  ASSERT_EQ(out.shape, (I32s{1, 6, 6, 5}));
  // Neither reshape moves data, so the 1 * 6 * 6 positions can be checked as 36 rows in storage
  // order: row r reads the inputs from r * 8 on and writes the outputs from r * 5 on.
  for (std::size_t row = 0; row < 36; ++row)
    for (std::size_t o = 0; o < 5; ++o) {
      double expected = 0.0;
      for (std::size_t c = 0; c < 8; ++c) expected += input[row * 8 + c] * weights[o * 8 + c];
      EXPECT_NEAR(out.v[row * 5 + o], expected, 1e-5) << row << ", " << o;
    }
}

struct ComputedCase {
  const char* label;
  std::vector<std::int32_t> indices;
  // An empty shape makes the index a scalar, which removes the gathered axis from the output; any
  // other shape takes the place of that axis. On axis 1 of [1, 4, 6], indices of shape [2, 2] give
  // [1, 2, 2, 6].
  Shape index_shape;
  int axis;
  I32s output_shape;
  // A run ends where the next index is not the previous one plus 1. So 4, 5, 0, 1, 3 splits into
  // 4-5, 0-1 and 3, which is three slices; 0, 0, 5 also needs three, because a repeated index
  // starts a new run; and 3, 1, 0, 2 needs four, because a descending pair is no run.
  std::size_t slices;
  // True in the cases with more than one slice; a single slice already is the result and needs
  // nothing to join it to.
  bool concatenated;
};

// x [1, 4, 6] is computed (a RELU of the input), so its gathers stay
// operations: one slice per run of consecutive indices.
TEST(Gather, AtConstantIndicesOfAComputedValueBecomesSlicesAndAConcatenation) {
  const ComputedCase cases[] = {
      {"runs out of order", {4, 5, 0, 1, 3}, {5}, 2, {1, 4, 5}, 3, true},
      {"one contiguous run is one slice", {1, 2, 3}, {3}, 1, {1, 3, 6}, 1, false},
      {"a scalar index drops the axis", {2}, {}, 1, {1, 6}, 1, false},
      {"a repeated index", {0, 0, 5}, {3}, -1, {1, 4, 3}, 3, true},
      {"indices of two dimensions", {3, 1, 0, 2}, {2, 2}, 1, {1, 2, 2, 6}, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TfliteBuilder b;
    const int x = b.add_input("x", {1, 4, 6});
    const int r = b.add_tensor("r", {1, 4, 6});
    b.add_operator(BuiltinOperator::RELU, {x}, {r});
    // The indices are stored in the case's own shape, while the vector stays flat. The check below
    // can thus walk them in storage order whether they have no, one or two dimensions.
    const int indices = int32_constant(b, "indices", c.indices, c.index_shape);
    const int y = b.add_tensor("y", c.output_shape);
    b.add_operator(BuiltinOperator::GATHER, {r, indices}, {y}, gather_options(c.axis));
    b.mark_output(y);

    const Converted converted = convert(b);
    const testkit::VynFile& file = converted.file;
    ASSERT_TRUE(file.ok()) << file.problem();
    // Counts the layers by type, since the names given to the slices are not what is tested here.
    // Each comparison adds 0 or 1.
    std::size_t slices = 0, concats = 0;
    for (std::size_t i = 0; i < file.layer_count(); ++i) {
      slices += file.layer(i).type == vynx::Op::slice;
      concats += file.layer(i).type == vynx::Op::concat;
    }
    EXPECT_EQ(slices, c.slices);
    EXPECT_EQ(concats, c.concatenated ? 1u : 0u);
    const testkit::Values input = gather_ramp(24, 0.1);
    const testkit::Array out = testkit::compute_float_layers(file, {{"x", input}}, "y");
    // The one negative axis among the cases is -1, which is axis 2 of the rank-3 data. The
    // assertion on the shape comes first because the loops below index the flat output by that
    // layout.
    ASSERT_EQ(out.shape, c.output_shape);
    // y[.., i, ..] = relu(x)[.., indices[i], ..] along the axis.
    const std::size_t axis = c.axis < 0 ? 2 : static_cast<std::size_t>(c.axis);
    // Splits [1, 4, 6] around the gathered axis into the elements before it, along it and after
    // it: 1, 4, 6 for axis 1 and 4, 6, 1 for axis 2. These three lines cover those two axes only,
    // so a case on axis 0 would need them extended.
    const std::size_t inner = axis == 1 ? 6 : 1;
    const std::size_t extent = axis == 1 ? 4 : 6;
    const std::size_t outer = axis == 1 ? 1 : 4;
    std::size_t k = 0;
    for (std::size_t o = 0; o < outer; ++o)
      for (const std::int32_t index : c.indices)
        for (std::size_t i = 0; i < inner; ++i, ++k) {
          // For axis 1, index 2 and i = 3 this reads input[(0 * 4 + 2) * 6 + 3] = input[15], which
          // is 1.5 - 1 + 0.01 = 0.51. The maximum with 0 below stands for the RELU in front of the
          // gather.
          const double value =
              input[(o * extent + static_cast<std::size_t>(index)) * inner + i];
          EXPECT_NEAR(out.v.at(k), std::max(value, 0.0), 1e-6) << k;
        }
    // The loops advance k once per expected element, so this catches an output with more elements
    // than the indices call for; at(k) catches one with fewer.
    EXPECT_EQ(k, out.v.size());
  }
}

TEST(Gather, OfAConstantAtConstantIndicesFoldsInTheValuesOwnType) {
  TfliteBuilder b;
  // The table is [[10, 11, 12], [20, 21, 22]]; picking columns 2 and 0 gives [[12, 10], [22, 20]].
  // The indices run backwards so that the result also shows their order being kept.
  const int table = int32_constant(b, "table", {10, 11, 12, 20, 21, 22}, {2, 3});
  const int y = b.add_tensor("y", {2, 2}, TensorType::INT32);
  b.add_operator(BuiltinOperator::GATHER, {table, int32_vector(b, "i", {2, 0})}, {y},
                 gather_options(1));
  b.mark_output(y);
  const Imported imported = import_model(b);
  EXPECT_TRUE(imported.node("y").tensor("np_tensor").equal(int32s({12, 10, 22, 20}, {2, 2})));
}

// An Embedding layer: the indices come from the model's integer input, by
// LESS, ADD and SELECT_V2 (negative indices counted from the end).
TEST(Gather, ALookupAtComputedIndicesIsRefusedSayingWhy) {
  TfliteBuilder b;
  const int ids = b.add_input("ids", {1, 10}, TensorType::INT32);
  const int table = b.add_constant("table", gather_floats(gather_ramp(50 * 8, 0.01), {50, 8}));
  const int negative = b.add_tensor("negative", {1, 10}, TensorType::BOOL);
  b.add_operator(BuiltinOperator::LESS, {ids, int32_constant(b, "zero", {0}, {})}, {negative});
  const int wrapped = b.add_tensor("wrapped", {1, 10}, TensorType::INT32);
  // Adds the table's row count, so that id -1 becomes 49, the last row. SELECT_V2 then takes this
  // sum where the id is negative and the id itself elsewhere.
  b.add_operator(BuiltinOperator::ADD, {ids, int32_constant(b, "rows", {50}, {})}, {wrapped});
  const int index = b.add_tensor("index", {1, 10}, TensorType::INT32);
  b.add_operator(BuiltinOperator::SELECT_V2, {negative, wrapped, ids}, {index});
  const int y = b.add_tensor("y", {1, 10, 8});
  b.add_operator(BuiltinOperator::GATHER, {table, index}, {y}, gather_options(0));
  b.mark_output(y);
  // The refusal must name the GATHER, operator 3, although the LESS before it also works on
  // computed values. A comparison that leads to no lookup gets its own message, tested further
  // down.
  testkit::expect_refused(b, "y", y,
                          {"operator 3 (GATHER) 'y': it looks values up at indices 'index' that "
                           "the model computes when it runs (an Embedding layer does), and no "
                           "layer of the model file selects data by a computed index"},
                          ErrorKind::unsupported);
}

TEST(Gather, FormsItCannotWriteAreRefusedNamingTheNode) {
  const struct {
    const char* label;
    std::vector<std::int32_t> indices;
    // The input has scale 0.5 and zero point 0. The first two cases repeat that, so that the index
    // is the one thing to refuse; the third changes the scale to 0.25 while its indices are in
    // range.
    Quant output_quant;
    std::string message;
  } cases[] = {
      {"an index outside the axis", {1, 4}, Quant{{0.5f}, {0}, 0},
       "operator 0 (GATHER) 'y': index 4 lies outside [0, 4) of axis 1 of 'x'"},
      {"a negative index", {-1}, Quant{{0.5f}, {0}, 0},
       "operator 0 (GATHER) 'y': index -1 lies outside [0, 4) of axis 1 of 'x'"},
      {"an output quantised otherwise", {1, 2}, Quant{{0.25f}, {0}, 0},
       "operator 0 (GATHER) 'y': its output is quantised otherwise than its data, and the "
       "gather copies stored values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TfliteBuilder b;
    const int x = b.add_input("x", {1, 4}, TensorType::INT8, Quant{{0.5f}, {0}, 0});
    // The output is declared with one column per index, which keeps its shape right in each case
    // and leaves only the intended fault to report.
    const auto count = static_cast<std::int32_t>(c.indices.size());
    const int y = b.add_tensor("y", {1, count}, TensorType::INT8, c.output_quant);
    b.add_operator(BuiltinOperator::GATHER, {x, int32_vector(b, "i", c.indices)}, {y},
                   gather_options(1));
    b.mark_output(y);
    testkit::expect_refused(b, "y", y, {c.message});
  }
}

TEST(Gather, AComparisonOfComputedValuesThatFeedsNoLookupIsRefusedAsSuch) {
  TfliteBuilder b;
  const int x = b.add_input("x", {1, 4});
  const int y = b.add_tensor("y", {1, 4}, TensorType::BOOL);
  // One constant operand is not enough to fold the comparison, since x is known only when the
  // model runs.
  b.add_operator(BuiltinOperator::LESS, {x, b.add_constant("h", gather_floats({0.5}, {}))}, {y});
  b.mark_output(y);
  testkit::expect_refused(b, "y", y,
                          {"operator 0 (LESS) 'y': its operands are computed when the model "
                           "runs, and no layer of the model file compares values"});
}

TEST(Gather, LessAndSelectOfConstantsFold) {
  TfliteBuilder b;
  const int v = int32_constant(b, "v", {-2, 3, -1, 4}, {4});
  const int negative = b.add_tensor("negative", {4}, TensorType::BOOL);
  b.add_operator(BuiltinOperator::LESS, {v, int32_constant(b, "zero", {0}, {})}, {negative});
  const int chosen = b.add_tensor("chosen", {4}, TensorType::INT32);
  // The scalar 10 spreads over the four elements: it is taken where v is below 0, and v is kept
  // elsewhere, so [-2, 3, -1, 4] becomes [10, 3, 10, 4].
  b.add_operator(BuiltinOperator::SELECT_V2, {negative, int32_constant(b, "ten", {10}, {}), v},
                 {chosen});
  b.mark_output(chosen);
  const Imported imported = import_model(b);
  EXPECT_TRUE(imported.node("negative")
                  .tensor("np_tensor")
                  .equal(Tensor::from_vector<bool>({true, false, true, false}, {4})));
  EXPECT_TRUE(imported.node("chosen").tensor("np_tensor").equal(int32s({10, 3, 10, 4}, {4})));
}


// a OP b of quantised constants -> y, the two of the types and
// quantisations given.
TfliteBuilder quantised_comparison(BuiltinOperator op, TensorType a_type,
                                   std::optional<Quant> a_quant, TensorType b_type,
                                   std::optional<Quant> b_quant) {
  TfliteBuilder b;
  const auto constant = [&](const char* name, TensorType type, std::vector<std::int32_t> values,
                            const std::optional<Quant>& quant) {
    const Shape shape{static_cast<std::int64_t>(values.size())};
    Tensor value = Tensor::from_vector<std::int32_t>(std::move(values), shape);
    // The values are given as int32 and cast to the stored type here; they are stored integers,
    // not real numbers. Types other than uint8 and int16 end up as int8.
    value = value.astype(type == TensorType::UINT8   ? DType::uint8
                         : type == TensorType::INT16 ? DType::int16
                                                     : DType::int8);
    return quant ? b.add_constant(name, value, *quant) : b.add_constant(name, value);
  };
  // At scales 0.1 and 0.3 with zero points 0, the pairs stand for equal real values except the
  // fourth, 0.1 against 0, and the sixth, 1.0 against 0.9. The equal pairs are the ones where
  // rounding decides the answer.
  const int left = constant("a", a_type, {3, 6, 9, 1, -3, 10}, a_quant);
  const int right = constant("b", b_type, {1, 2, 3, 0, -1, 3}, b_quant);
  // The third tensor added, hence index 2, which the refusal checks at the end of the file pass as
  // a plain number.
  const int y = b.add_tensor("y", {6}, TensorType::BOOL);
  b.add_operator(op, {left, right}, {y});
  b.mark_output(y);
  return b;
}

// TensorFlow Lite compares quantised values rescaled to fixed point, not
// their real values: there 9 at scale 0.1 falls short of 3 at scale 0.3,
// though not in float32, and -3 at 0.1 equals -1 at 0.3.
TEST(Gather, AComparisonOfQuantisedConstantsFoldsAsTfliteComparesThem) {
  const Quant tenth{{0.1f}, {0}, 0};
  const Quant three_tenths{{0.3f}, {0}, 0};
  const struct {
    BuiltinOperator op;
    // One entry per pair of constants. LESS is the exact opposite of GREATER_EQUAL, and LESS_EQUAL
    // that of GREATER; the third entry is where rounding makes 9 at 0.1 the smaller value.
    std::vector<bool> expected;
  } cases[] = {
      {BuiltinOperator::GREATER_EQUAL, {true, true, false, true, true, true}},
      {BuiltinOperator::GREATER, {false, false, false, true, false, true}},
      {BuiltinOperator::LESS, {false, false, true, false, false, false}},
      {BuiltinOperator::LESS_EQUAL, {true, true, true, false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tflite::EnumNameBuiltinOperator(c.op));
    const Imported imported = import_model(
        quantised_comparison(c.op, TensorType::INT8, tenth, TensorType::INT8, three_tenths));
    EXPECT_TRUE(imported.node("y").tensor("np_tensor").equal(
        Tensor::from_vector<bool>(c.expected, {6})))
        << imported.node("y").tensor("np_tensor").to_string();
  }
  // Zero points are taken off first: uint8 3 - 4 at 0.5 is below 1 - 2 at
  // 0.25.
  const Imported shifted =
      import_model(quantised_comparison(BuiltinOperator::GREATER_EQUAL, TensorType::UINT8,
                                        Quant{{0.5f}, {4}, 0}, TensorType::UINT8,
                                        Quant{{0.25f}, {2}, 0}));
  // The first pair stands for -0.5 and -0.25, so GREATER_EQUAL gives 0. Without the zero points it
  // would compare 1.5 with 0.25 and give 1. The other pairs are not checked, as uint8 cannot hold
  // the -3 and -1 among them.
  EXPECT_EQ(shifted.node("y").tensor("np_tensor").as_int64s().front(), 0);

  // Forms TensorFlow Lite's comparison kernels do not take, each in one line.
  const struct {
    const char* label;
    TensorType a_type;
    std::optional<Quant> a_quant;
    TensorType b_type;
    std::optional<Quant> b_quant;
    // Holds the text after the node's name; the loop below puts the operator and output in front,
    // which are the same for each case.
    std::string message;
  } refused[] = {
      {"a scale of 1", TensorType::INT8, Quant{{1.0f}, {0}, 0}, TensorType::INT8, tenth,
       "its operand 'a' has scale 1; TensorFlow Lite compares quantised values by scales above 0 "
       "and below 1 only, and stops on others"},
      {"one operand unquantised", TensorType::INT8, tenth, TensorType::INT8, std::nullopt,
       "its operand 'b' has scale 0"},
      {"int8 against uint8", TensorType::INT8, tenth, TensorType::UINT8, tenth,
       "its operands are int8 and uint8; TensorFlow Lite compares values of one type only"},
      {"int16", TensorType::INT16, tenth, TensorType::INT16, tenth,
       "its operand 'a' is quantised int16; TensorFlow Lite compares quantised int8 and uint8 "
       "values only"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    testkit::expect_refused(quantised_comparison(BuiltinOperator::GREATER_EQUAL, c.a_type,
                                                 c.a_quant, c.b_type, c.b_quant),
                            "y", 2, {"operator 0 (GREATER_EQUAL) 'y': " + c.message});
  }
}

}  // namespace
}  // namespace bryndal::ops_slice_test
