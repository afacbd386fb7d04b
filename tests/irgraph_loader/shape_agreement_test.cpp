// IR graphs whose shapes disagree with what their layers compute are
// refused with one line naming the IR node and the shapes.

#include "ir_fixtures.h"

namespace bryndal::ir_test {
namespace shape_agreement_test {

Tensor ones(Shape shape) {
  return Tensor::from_vector<float>(std::vector<float>(static_cast<std::size_t>(shape_size(shape)), 1.0f),
                                    shape);
}

void set_ints(ir::NodeDef& node, const std::string& key, const Ints& values) {
  auto* list = (*node.mutable_attr())[key].mutable_list();
  for (const std::int64_t v : values) list->add_i(v);
}

std::string refusal(IrGraph& g, IrWeights weights) {
  auto loader = loader_for(g);
  loader->weights = std::move(weights);
  ImportResult result;
  const Error error = testkit::error_of([&] { import_quietly(*loader, &result); });
  const std::string message = error.what();
  EXPECT_EQ(error.kind(), ErrorKind::value) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  return message;
}

// x [1, 6, 6, channels] -> Conv with a [3, 3, 2, 4] filter of `group`.
TEST(IrShapeAgreement, AConvolutionWhoseInputChannelsMissItsFilterIsRefused) {
  const struct {
    std::int64_t channels;
    std::int64_t group;
    const char* message;
  } cases[] = {
      {3, 1, "IR node 'c': the input's 3 channels are not the filter's 2 input channels times 1 "
             "group"},
      {2, 2, "IR node 'c': the input's 2 channels are not the filter's 2 input channels times 2 "
             "groups"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    IrGraph g;
    g.input("x", {1, 6, 6, c.channels});
    ir::NodeDef& node = g.add("c", "Conv", {"x"}, Ints{1, 4, 4, 4});
    set_ints(node, "strides", {1, 1, 1, 1});
    set_ints(node, "pads", {0, 0, 0, 0, 0, 0, 0, 0});
    (*node.mutable_attr())["group"].set_i(c.group);
    (*node.mutable_attr())["use_bias"].set_b(false);
    EXPECT_EQ(refusal(g, {{"c", {{"weights", ones({3, 3, 2, 4})}}}}), c.message);
  }
}

TEST(IrShapeAgreement, APoolWindowWiderThanItsPaddedInputIsRefused) {
  IrGraph g;
  g.input("x", {1, 2, 2, 3});
  ir::NodeDef& pool = g.add("pl", "Pool", {"x"}, Ints{1, 1, 1, 3});
  (*pool.mutable_attr())["pooling_type"].set_s("AVG");
  set_ints(pool, "kernel_shape", {1, 3, 3, 1});
  set_ints(pool, "strides", {1, 2, 2, 1});
  set_ints(pool, "pads", {0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(refusal(g, {}),
            "IR node 'pl': the window [3, 3] is larger than the padded input [2, 2]");
}

}  // namespace shape_agreement_test
}  // namespace bryndal::ir_test
