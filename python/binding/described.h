#pragma once

// A written model file as data for Python: what the command line's summary
// prints, and what converts (the lists of --list-operators).

#include <pybind11/pybind11.h>

#include "bryndal/file_description.h"

namespace bryndal::python {

// A dict of the description's fields (bytes as ints, tensors as dicts) and
// "lines", the summary's lines as the command line prints them.
pybind11::dict description_data(const host::FileDescription& description);

// describe(bytes) and list_operators(format) of the compiled module.
void add_description_functions(pybind11::module_& module);

}  // namespace bryndal::python
