/*
 * Failures of the library become Python exceptions here in two steps. While an exception is being
 * handled, refuse_current sorts it by its C++ type into a Refusal, which holds a kind and a
 * finished line as plain C++ data. Once that Refusal reaches the binding's edge, the translator
 * set up by register_refusals looks the kind up in BY_KIND and raises the class found there.
 * Option names take their Python forms only in this second step.
 */
#include "refusals.h"

#include <pybind11/pybind11.h>

#include <new>

#include "bryndal/error.h"
#include "bryndal/host_options.h"
#include "bryndal/option_names.h"
#include "bryndal/process_limits.h"

namespace py = pybind11;

namespace bryndal::python {
namespace {

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::value: return "value";
    case ErrorKind::lookup: return "lookup";
    case ErrorKind::assertion: return "assertion";
    case ErrorKind::unsupported: return "unsupported";
    case ErrorKind::io: return "io";
    case ErrorKind::interrupted: return "interrupted";
  }
  // Reached only by a number outside the enumerators, since each case above returns.
  return "value";
}

// A path as os.fsdecode gives it: bytes that are no UTF-8 as surrogate
// escapes, so that the str names the same file.
py::object path_text(const std::string& path) {
  PyObject* decoded = PyUnicode_DecodeFSDefaultAndSize(path.data(),
                                                       static_cast<Py_ssize_t>(path.size()));
  // A null result means Python has already set its error, which is passed on as it is.
  if (!decoded) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(decoded);
}

py::list operators_data(const std::vector<UnsupportedOperatorType>& operators) {
  py::object kind = py::module_::import("bryndal_convert._described").attr("UnsupportedOperator");
  py::list all;
  for (const UnsupportedOperatorType& each : operators)
    all.append(kind(each.type, each.count, each.first_node, in_python_forms(each.reason)));
  return all;
}

}  // namespace

// Must be called from inside a catch block: the bare rethrow ends the process when no exception is
// being handled. The first matching handler wins, so std::exception stands last; ahead of
// std::bad_alloc it would take that too and lose the "memory" kind.
void refuse_current(const std::string& label, const host::ConversionStage& stage) {
  try {
    throw;
  } catch (const host::OptionError& e) {
    throw Refusal{"value", host::failure_line(e.option, e.message)};
  } catch (const UnsupportedOperatorsError& e) {
    throw Refusal{"value", host::conversion_failure_line(e, label), e.types()};
  } catch (const std::bad_alloc&) {
    throw Refusal{"memory", host::failure_line(label, host::out_of_memory_message(stage, label))};
  } catch (const ThreadNotStarted& e) {
    throw Refusal{"memory", host::failure_line(label, e.what())};
  } catch (const WantingResources& e) {
    throw Refusal{"memory", host::conversion_failure_line(e, label)};
  } catch (const Error& e) {
    throw Refusal{kind_name(e.kind()), host::conversion_failure_line(e, label)};
  } catch (const std::exception& e) {
    throw Refusal{"error", host::conversion_failure_line(e, label)};
  }
}

void register_refusals() {
  py::register_exception_translator([](std::exception_ptr failure) {
    // Rethrowing a null exception_ptr is undefined, so it is turned away first.
    if (!failure) return;
    try {
      // Anything but a Refusal leaves the lambda again, and pybind11 offers it to the next
      // translator.
      std::rethrow_exception(failure);
    } catch (const Refusal& refusal) {
      py::object by_kind = py::module_::import("bryndal_convert._errors").attr("BY_KIND");
      // An unknown kind falls back to the "error" class. That entry is looked up on each call,
      // even when the kind is found, so it has to exist.
      py::object type = by_kind.attr("get")(refusal.kind, by_kind["error"]);
      // The Python forms of the options can make the line longer.
      const std::string line = host::bounded_line(in_python_forms(refusal.line));
      // Without a path the error number is dropped as well, and the class gets the line alone.
      py::object error = refusal.file.path.empty()
                             ? type(line)
                             : type(line, refusal.file.error_number, path_text(refusal.file.path));
      if (!refusal.operators.empty()) error.attr("operators") = operators_data(refusal.operators);
      PyErr_SetObject(type.ptr(), error.ptr());
    }
  });
}

}  // namespace bryndal::python
