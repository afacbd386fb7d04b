// The output shape of two-operand element-wise operations.

#include "bryndal/binary_shape.h"
#include "loader_fixtures.h"

namespace bryndal::loader_test {
namespace {

TEST(BinaryShape, IsTheBroadcastOfBothOperands) {
  struct Case {
    // One operand on each side, then the shape both should give; -1 stands for a dimension whose
    // size is not known.
    Ints x, y, shape;
  };
  // Shapes align at their last dimension, and a 1 or a missing dimension yields to the other
  // operand. {2, 1, 3} with {4, 1} gives 3, then 4 over 1, then the 2 that only x has. An unknown
  // -1 survives beside 1 or -1, but a known 4 replaces it.
  const Case cases[] = {
      {{1, 8, 8, 3}, {3}, {1, 8, 8, 3}},
      {{3}, {1, 8, 8, 3}, {1, 8, 8, 3}},
      // Neither operand whole: the planner sizes memory from this shape.
      {{1, 1, 1, 3}, {1, 8, 8, 1}, {1, 8, 8, 3}},
      {{1, 4, 1}, {5, 1, 1}, {5, 4, 1}},
      {{-1, 4}, {1, 4}, {-1, 4}},
      {{-1, 8}, {1, 1}, {-1, 8}},
      {{-1, 8}, {4, 8}, {4, 8}},
      {{-1, 8}, {-1, 8}, {-1, 8}},
      {{}, {}, {}},
      {{}, {5}, {5}},
      {{2, 1, 3}, {4, 1}, {2, 4, 3}},
  };
  // The free function and the loader's member are held to one table, so they cannot drift apart.
  const auto loader = empty_loader();
  for (const Case& c : cases) {
    EXPECT_EQ(calc_binary_shape(c.x, c.y), c.shape)
        << shape_to_string(c.x) << " with " << shape_to_string(c.y);
    EXPECT_EQ(loader->calc_binary_shape(c.x, c.y), c.shape);
  }
}

TEST(BinaryShape, ShapesThatCannotBroadcastAreAValueError) {
  for (const auto& [x, y] : {std::pair<Ints, Ints>{{2, 3}, {3, 2}}, {{1, 4}, {1, 8}}, {{3}, {4}}}) {
    try {
      calc_binary_shape(x, y);
      ADD_FAILURE() << shape_to_string(x) << " and " << shape_to_string(y) << " broadcast";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::value);
      EXPECT_NE(std::string(e.what()).find(shape_to_string(x)), std::string::npos);
      EXPECT_NE(std::string(e.what()).find(shape_to_string(y)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace bryndal::loader_test
