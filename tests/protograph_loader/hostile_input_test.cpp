// Damaged models that the mutation runs found: each once crashed the import
// (signed overflow under the sanitizers), ran for hours (a GRU unrolled over
// 65536 steps) or gave a message of two lines, and is now one error line
// naming what is wrong.

#include <limits>

#include "kit/error_capture.h"
#include "onnx_fixtures.h"

namespace bryndal::onnx_test {
namespace hostile_input_test {

// Feeds the importer small models that each carry a damaged field, and checks the error that comes
// back. The builders take the bad value as a parameter or write it themselves, and keep the rest
// of the model small and ordinary, so a message can be tied to its cause. One table pairs the
// models with the text their errors must contain, and a single loop imports them and also requires
// a message without line breaks.
constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

// Joining X to itself on axis 1 doubles the extent, so 2^63-1 would overflow int64 if the sum were
// formed. The negative extent uses this builder too.
OnnxBuilder joined_input(std::int64_t extent) {
  OnnxBuilder b;
  b.input("X", dims_of({1, extent}));
  set_attribute(b.node("Concat", {"X", "X"}, {"Y"}), "axis", std::int64_t{1});
  b.output("Y");
  return b;
}

// The 1 x 1 kernel asks nothing special of the extent, but counting the elements multiplies it by
// 4, which overflows int64 for 2^63-1.
OnnxBuilder convolved_input(std::int64_t extent) {
  OnnxBuilder b;
  b.input("X", dims_of({1, 1, extent, 4}));
  b.weights("W", {1, 1, 1, 1});
  b.node("Conv", {"X", "W"}, {"Y"});
  b.output("Y");
  return b;
}

// Sets a single window attribute on a 3 x 3 convolution: four values for pads, two for dilations.
OnnxBuilder windowed_convolution(const char* attribute, std::vector<std::int64_t> values) {
  OnnxBuilder b;
  b.input("X", dims_of({1, 1, 18, 4}));
  b.weights("W", {1, 1, 3, 3});
  set_attribute(b.node("Conv", {"X", "W"}, {"Y"}), attribute, values);
  b.output("Y");
  return b;
}

// A Pad whose pads constant holds `pad` before each spatial extent.
OnnxBuilder padded_input(std::int64_t pad) {
  OnnxBuilder b;
  b.input("X", dims_of({1, 1, 4, 4}));
  // ONNX lists the begin pads of the four axes first, then the end pads, so both spatial extents
  // become 4 + pad + 1. A pad of 2^31 gives 2147483653 for each: the extents fit in int64, but
  // their product is far above 2^32.
  b.initializer(int64_tensor("P", {8}, {0, 0, pad, pad, 0, 0, 1, 1}));
  b.node("Pad", {"X", "P"}, {"Y"});
  b.node("Flatten", {"Y"}, {"Z"});
  b.output("Z");
  return b;
}

// A recurrent layer of `gates` weight blocks of hidden size 2 (weights
// that fit no other size).
OnnxBuilder recurrent_of_hidden_size(const char* op, std::int64_t gates, std::int64_t hidden,
                                     std::int64_t steps = 3) {
  OnnxBuilder b;
  b.input("X", dims_of({steps, 2, 3}));
  b.weights("W", {1, 2 * gates, 3});
  b.weights("R", {1, 2 * gates, 2});
  // `hidden` reaches the attribute alone; the weights above stay cut for size 2, so a huge value
  // arrives beside small tensors.
  set_attribute(b.node(op, {"X", "W", "R"}, {"Y", "Yh"}), "hidden_size", hidden);
  b.output("Yh");
  return b;
}

OnnxBuilder gru_of_hidden_size(std::int64_t hidden, std::int64_t steps = 3) {
  return recurrent_of_hidden_size("GRU", 3, hidden, steps);
}

// An operator name with a newline in it, read by the next node.
OnnxBuilder newline_in_operator_name() {
  OnnxBuilder b;
  b.input("X", dims_of({1, 4}));
  b.node("Con\nstant", {}, {"c"});
  set_attribute(b.node("Concat", {"X", "c"}, {"Y"}), "axis", std::int64_t{1});
  b.output("Y");
  return b;
}

// Three of the step cases sit one past their bound (2850 against 2849, 2428 against 2427, 9363
// against 9362), so a limit that moves up by one step fails here.
TEST(ProtographHostileInput, DamagedFieldsAreOneClearError) {
  const struct {
    const char* label;
    OnnxBuilder model;
    const char* message;
  } cases[] = {
      {"input extent 2^63-1 joined", joined_input(kLargest),
       "graph input 'X' has the shape [1, 9223372036854775807]: more than 4294967296 elements"},
      {"input extent 2^63-1 convolved", convolved_input(kLargest),
       "graph input 'X' has the shape [1, 1, 9223372036854775807, 4]"},
      {"pad 2^63-1", windowed_convolution("pads", {kLargest, 0, 0, 0}),
       "attribute 'pads' holds 9223372036854775807, beyond any window"},
      {"dilation 2^63-1", windowed_convolution("dilations", {1, kLargest}),
       "attribute 'dilations' holds 9223372036854775807, beyond any window"},
      {"pads of 2^31", padded_input(std::int64_t{1} << 31),
       "Pad node 'Y' computes the shape [1, 1, 2147483653, 2147483653]: more than 4294967296 "
       "elements"},
      {"pads of 2^63-1", padded_input(kLargest),
       "Pad node 'Y': the pad 9223372036854775807 is beyond any extent"},
      {"negative input extent", joined_input(std::numeric_limits<std::int64_t>::min()),
       "the extent -9223372036854775808 is negative"},
      {"GRU hidden size 2^63-1", gru_of_hidden_size(kLargest),
       "GRU node 'Y': the hidden size 9223372036854775807 is too large"},
      {"GRU of 65536 steps", gru_of_hidden_size(2, 65536),
       "GRU node 'Y': the sequence length 65536 is longer than the 2849 steps the importer "
       "unrolls"},
      {"GRU one step past the bound", gru_of_hidden_size(2, 2850),
       "GRU node 'Y': the sequence length 2850 is longer than the 2849 steps the importer "
       "unrolls"},
      {"LSTM one step past the bound", recurrent_of_hidden_size("LSTM", 4, 2, 2428),
       "LSTM node 'Y': the sequence length 2428 is longer than the 2427 steps the importer "
       "unrolls"},
      {"RNN one step past the bound", recurrent_of_hidden_size("RNN", 1, 2, 9363),
       "RNN node 'Y': the sequence length 9363 is longer than the 9362 steps the importer "
       "unrolls"},
      {"newline in an operator name", newline_in_operator_name(),
       "no converter here: Con\\nstant (1 node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Error error = testkit::error_of([&] { import(c.model); });
    const std::string message = error.what();
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    // The newline case expects the escaped form, a backslash and an n; a raw line break copied
    // from the operator name would fail here.
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

}  // namespace hostile_input_test
}  // namespace bryndal::onnx_test
