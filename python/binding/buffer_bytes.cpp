#include "buffer_bytes.h"

namespace py = pybind11;

namespace bryndal::python {

BufferBytes::BufferBytes(const py::handle& object) {
  // Strides and sub-offsets asked for, so that the exporter says how the
  // view lies instead of refusing it or handing over its first byte alone.
  if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_FULL_RO) != 0) throw py::error_already_set();
  const auto size = static_cast<std::size_t>(view_.len);
  if (PyBuffer_IsContiguous(&view_, 'C')) {
    bytes_ = {static_cast<const std::uint8_t*>(view_.buf), size};
    return;
  }
  copy_.resize(size);
  if (PyBuffer_ToContiguous(copy_.data(), &view_, view_.len, 'C') != 0) {
    PyBuffer_Release(&view_);
    throw py::error_already_set();
  }
  bytes_ = copy_;
}

BufferBytes::~BufferBytes() { PyBuffer_Release(&view_); }

}  // namespace bryndal::python
