#pragma once
#pragma GCC visibility push(default)

#include <string>

// Whether an outside Python framework can be loaded, asked of the system's
// python3. The conversion paths that hand a model to such a framework's
// converter test its presence first, so that a missing framework is named
// with install advice instead of failing deep inside the converter.
namespace bryndal::vyn_utils {

struct PythonModuleStatus {
  bool found = false;
  std::string version;  // the module's __version__, empty when it has none
};

// Loads `module` in a fresh python3 and reports whether that worked. The
// interpreter is started with a fixed argument vector (no shell), and the
// module name is passed as an argument, never as program text. A module
// that is absent (an import error) gives found = false; any other failure
// while loading, or no python3 at all, raises the project's error with the
// interpreter's last message line.
PythonModuleStatus probe_python_module(const std::string& module);

}  // namespace bryndal::vyn_utils

#pragma GCC visibility pop
