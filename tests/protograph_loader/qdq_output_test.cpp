// A dequantise -> add -> quantise spelling whose float sum is itself a model
// output: the sum keeps delivering the values the model computes, not those
// of the quantise node behind it.

#include "kit/conversion_fixtures.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace qdq_output_test {

onnx::TensorProto int8_scalar(const std::string& name, std::int8_t value) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(P::INT8);
  set_raw(t, std::vector<std::int8_t>{value});
  return t;
}

// The largest real value a layer of the file can deliver.
double largest_real(const vynx::LayerT& layer) {
  if (layer.scale.empty() || layer.zero.empty()) return std::numeric_limits<double>::infinity();
  const double top = layer.datatype == vynx::Datatype::U8 ? 255 : 127;
  return (top - layer.zero.front()) * layer.scale.front();
}

// x (up to 63.5 after its quantise pair) + itself is up to 127; the
// quantise node behind the sum has scale 0.01 and reaches only 1.27.
TEST(OnnxQdqOutput, AnOperationThatIsAModelOutputDeliversItsOwnValues) {
  OnnxBuilder b;
  b.input("x", dims_of({1, 4}));
  b.initializer(float_tensor("xs", {}, {0.5f})).initializer(int8_scalar("xz", 0));
  b.initializer(float_tensor("ss", {}, {0.01f})).initializer(int8_scalar("sz", 0));
  b.node("QuantizeLinear", {"x", "xs", "xz"}, {"q"});
  b.node("DequantizeLinear", {"q", "xs", "xz"}, {"d"});
  b.node("Add", {"d", "d"}, {"sum"});
  b.node("QuantizeLinear", {"sum", "ss", "sz"}, {"sq"});
  b.node("DequantizeLinear", {"sq", "ss", "sz"}, {"out"});
  b.output("sum").output("out");
  const testkit::Converted converted = testkit::convert(b.bytes());
  const testkit::VynFile& file = converted.file;
  ASSERT_TRUE(file.ok()) << file.problem();
  const vynx::ModelT& model = file.unpacked();
  ASSERT_EQ(model.outputs.size(), 2u);
  const vynx::LayerT& sum = file.layer(model.outputs[0]);
  EXPECT_EQ(sum.name, "sum");
  EXPECT_GE(largest_real(sum), 2 * 60.0) << "the sum of 60 and 60 cannot be delivered";
}

}  // namespace qdq_output_test
}  // namespace bryndal::onnx_test
