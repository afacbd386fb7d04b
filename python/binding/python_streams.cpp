#include "python_streams.h"

#include <pybind11/pybind11.h>

#include "bryndal/option_names.h"

namespace py = pybind11;

namespace bryndal::python {

StdoutBuffer::int_type StdoutBuffer::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof()) && !quiet_)
    pending_ += traits_type::to_char_type(c);
  return traits_type::not_eof(c);
}

std::streamsize StdoutBuffer::xsputn(const char* text, std::streamsize count) {
  if (!quiet_) pending_.append(text, static_cast<std::size_t>(count));
  return count;
}

int StdoutBuffer::sync() {
  if (pending_.empty()) return 0;
  py::gil_scoped_acquire gil;
  try {
    py::object out = py::module_::import("sys").attr(stream_);
    // No sys.stdout (pythonw, a closed one set to None): the lines have
    // nowhere to go, as with a closed standard output.
    // A line that names an option names it as a Python caller gives it.
    if (!out.is_none()) {
      const std::string lines = in_python_forms(pending_);
      out.attr("write")(py::str(lines.data(), lines.size()));
      out.attr("flush")();
    }
  } catch (py::error_already_set& failure) {
    pending_.clear();
    const std::string where = "writing a conversion's line to sys." + std::string(stream_);
    failure.discard_as_unraisable(where.c_str());
    return -1;
  }
  pending_.clear();
  return 0;
}

StdinBuffer::int_type StdinBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  {
    py::gil_scoped_acquire gil;
    try {
      py::object in = py::module_::import("sys").attr("stdin");
      line_ = in.is_none() ? std::string() : py::cast<std::string>(in.attr("readline")());
    } catch (py::error_already_set& failure) {
      failure.discard_as_unraisable("reading sys.stdin for print_network");
      line_.clear();
    }
  }
  if (line_.empty()) return traits_type::eof();
  setg(line_.data(), line_.data(), line_.data() + line_.size());
  return traits_type::to_int_type(*gptr());
}

}  // namespace bryndal::python
