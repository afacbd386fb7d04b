#pragma once

// Reads one array of a NumPy .npy file for --ext-constant.

#include <string>

#include "bryndal/tensor.h"

namespace bryndal::host {

// The array stored in `path`: format version 1, 2 or 3, a little-endian or
// single-byte numeric element type, C or Fortran order. Anything else, a
// file that cannot be read, or one whose size disagrees with its header is
// an error whose message says what is wrong (without the path).
Tensor read_npy_file(const std::string& path);

}  // namespace bryndal::host
