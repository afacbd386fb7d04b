#pragma once

// The bytes of any Python buffer, read as the buffer protocol describes
// them: a view with strides (reversed, every second element, a column of
// an array) is copied into C order, so that no byte outside the view is
// read and none is read out of order.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <vector>

namespace bryndal::python {

class BufferBytes {
 public:
  // Takes the buffer of `object` (the interpreter lock held); an object that
  // has none raises Python's TypeError.
  explicit BufferBytes(const pybind11::handle& object);
  ~BufferBytes();
  BufferBytes(const BufferBytes&) = delete;
  BufferBytes& operator=(const BufferBytes&) = delete;

  // The bytes in C order; valid while this object lives.
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  Py_buffer view_{};
  std::vector<std::uint8_t> copy_;  // a view that is not contiguous, in order
  std::span<const std::uint8_t> bytes_;
};

}  // namespace bryndal::python
