#pragma once

// Every failure of the library reaches Python as one exception of the
// package's own classes (bryndal_convert._errors), chosen by its kind and
// carrying the line the command line prints for it, without the program's
// name; the options the line suggests are named in their Python forms.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bryndal/host_conversion.h"
#include "bryndal/unsupported_operators.h"

namespace bryndal::python {

// The file an OSError names, and the system's reason (its errno).
struct RefusedFile {
  std::string path;
  int error_number = 0;
};

struct Refusal {
  std::string kind;  // a key of bryndal_convert._errors.BY_KIND
  std::string line;
  // The operator types without a converter, of a model refused for them.
  std::vector<UnsupportedOperatorType> operators = {};
  // Of an "io" or "missing" refusal: its filename and errno (empty: not known).
  RefusedFile file = {};
};

// Registers the one translator from Refusal to the package's exceptions.
void register_refusals();

// Throws the Refusal of the exception being handled.
[[noreturn]] void refuse_current(const std::string& label, const host::ConversionStage& stage);

// Runs `work`, turning whatever the library throws into a Refusal whose
// line names `label` (the model path, "model bytes") as the command line
// does. Python's own exceptions pass unchanged.
template <typename Work>
auto refusing(const std::string& label, const host::ConversionStage& stage, Work&& work)
    -> decltype(work()) {
  try {
    return work();
  } catch (const Refusal&) {
    throw;
  } catch (const pybind11::error_already_set&) {
    throw;
  } catch (...) {
    refuse_current(label, stage);
  }
}

}  // namespace bryndal::python
