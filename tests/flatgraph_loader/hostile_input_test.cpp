// Declared tensor shapes from a damaged file. A fully connected layer once
// multiplied the huge extents of its input's shape and
// overflowed (found by the mutation runs under the sanitizers); every tensor
// shape is now bounded when the model is opened.

#include "kit/error_capture.h"
#include "loader_fixtures.h"

namespace bryndal::loader_test {
namespace hostile_input_test {

using tflite::BuiltinOperator;

TEST(FlatgraphHostileInput, TensorShapesBeyondTheBoundAreRefusedOnOpening) {
  const struct {
    std::vector<std::int32_t> input_shape;
    std::string message;
  } cases[] = {
      {{65536, 65536, 16},
       "tensor 0 ('x') has the shape [65536, 65536, 16]: more than 4294967296 elements"},
      {{2147483647, 2147483647, 2147483647, 1048576},
       "tensor 0 ('x') has the shape [2147483647, 2147483647, 2147483647, 1048576]: more than"},
      {{1, -7}, "tensor 0 ('x') has the shape [1, -7]: the extent -7 is negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TfliteBuilder b;
    const int x = b.add_input("x", c.input_shape);
    const int y = b.add_tensor("y", {1, 4});
    b.add_operator(BuiltinOperator::RELU, {x}, {y});
    b.mark_output(y);
    const Error error = testkit::error_of([&] { loader_for(b); });
    EXPECT_EQ(error.kind(), ErrorKind::value);
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
  }
}

}  // namespace hostile_input_test
}  // namespace bryndal::loader_test
