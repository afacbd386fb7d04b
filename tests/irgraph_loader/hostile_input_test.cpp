// Damaged IR graphs that the mutation runs found. A convolution whose
// recorded output shape had lost its dimensions imported, and the batch
// normalisation fold then indexed the shape and failed with a bare
// "vector::_M_range_check"; the importer now refuses the shape itself.

#include "ir_fixtures.h"

namespace bryndal::ir_test {
namespace hostile_input_test {

Tensor ones(Shape shape) {
  return Tensor::from_vector<float>(
      std::vector<float>(static_cast<std::size_t>(shape_size(shape)), 1.0f), shape);
}

void set_list(ir::NodeDef& node, const std::string& key, const Ints& values) {
  auto* list = (*node.mutable_attr())[key].mutable_list();
  for (const std::int64_t v : values) list->add_i(v);
}

TEST(IrHostileInput, ImageLayersWithoutFourDimensionalOutputsAreRefused) {
  const struct {
    const char* op;
    Ints recorded;
  } cases[] = {
      {"Conv", {}},
      {"Conv", {1, 4, 4}},
      {"Pool", {}},
      {"Pool", {1, 2, 2, 4, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + shape_to_string(c.recorded));
    IrGraph g;
    g.input("x", {-1, 4, 4, 4});
    ir::NodeDef& node = g.add("n", c.op, {"x"}, c.recorded);
    set_list(node, "strides", {1, 1, 1, 1});
    set_list(node, "pads", {0, 0, 0, 0, 0, 0, 0, 0});
    set_list(node, "kernel_shape", {1, 1, 1, 1});
    (*node.mutable_attr())["group"].set_i(1);
    (*node.mutable_attr())["pooling_type"].set_s("MAX");
    auto loader = loader_for(g);
    loader->weights = IrWeights{{"n", {{"weights", ones({1, 1, 4, 4})}}}};
    expect_error([&] { import_quietly(*loader); }, ErrorKind::value,
                 "IR node 'n' records the output shape " + shape_to_string(c.recorded) +
                     "; the layer's output has four dimensions");
  }
}

// A recorded shape is a hint the importer builds on (the channels of a
// batch normalisation, the shape of a layer): one beyond any real model once
// asked for terabytes of default scales.
TEST(IrHostileInput, RecordedShapesBeyondTheBoundAreRefused) {
  const std::int64_t huge = std::int64_t{1} << 40;
  IrGraph g;
  g.input("x", {-1, 4, 4, 4});
  ir::NodeDef& node = g.add("n", "Conv", {"x"}, Ints{-1, 4, 4, huge});
  set_list(node, "strides", {1, 1, 1, 1});
  (*node.mutable_attr())["group"].set_i(1);
  g.add("bn", "BatchNorm", {"n"});
  auto loader = loader_for(g);
  loader->weights = IrWeights{{"n", {{"weights", ones({1, 1, 4, 4})}}}};
  expect_error([&] { import_quietly(*loader); }, ErrorKind::value,
               "IR node 'n' records the output shape [1, 4, 4, 1099511627776]: more than "
               "4294967296 elements");
}

// A dilation is applied by expanding the filter; a damaged one once asked
// for a filter of 2^81 elements, and one of 2^16 for gigabytes of zeros. A
// window spread wider than the padded input is refused before any of that.
TEST(IrHostileInput, DilationsThatMakeAHugeFilterAreRefused) {
  for (const std::int64_t dilation :
       {std::int64_t{2}, std::int64_t{1} << 16, std::int64_t{1} << 40, std::int64_t{1} << 62}) {
    SCOPED_TRACE(dilation);
    IrGraph g;
    g.input("x", {-1, 4, 4, 4});
    ir::NodeDef& node = g.add("n", "Conv", {"x"}, Ints{-1, 4, 4, 4});
    set_list(node, "strides", {1, 1, 1, 1});
    set_list(node, "dilations", {1, dilation, dilation, 1});
    (*node.mutable_attr())["group"].set_i(1);
    auto loader = loader_for(g);
    loader->weights = IrWeights{{"n", {{"weights", ones({3, 3, 4, 4})}}}};
    const std::string d = std::to_string(dilation);
    expect_error([&] { import_quietly(*loader); }, ErrorKind::value,
                 "IR node 'n': dilation [" + d + ", " + d +
                     "] spreads the 3x3 filter wider than the padded input [1, 4, 4, 4]");
  }
}

}  // namespace hostile_input_test
}  // namespace bryndal::ir_test
