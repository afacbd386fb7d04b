#pragma once
#pragma GCC visibility push(default)

namespace bryndal {

// The padding codes of TensorFlow Lite convolution, transposed-convolution
// and pooling options. Codes are compared as plain integers: a code read from
// a buffer that is neither constant has no name here.
struct Padding {
  static constexpr int SAME = 0;
  static constexpr int VALID = 1;
};

}  // namespace bryndal

#pragma GCC visibility pop
