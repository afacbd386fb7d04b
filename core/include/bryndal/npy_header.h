#pragma once
#pragma GCC visibility push(default)

// The header of a NumPy .npy file: the magic bytes, the format version, the
// header length and the Python dict literal NumPy writes,
// {'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }. Only that
// literal form is read. What the element type means, and what follows the
// header, is each reader's own business.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bryndal {

struct NpyHeader {
  std::string descr;  // the element type as NumPy spells it, '<f4', '|O'
  bool fortran_order = false;
  std::vector<std::int64_t> shape;  // each extent at least 0
  std::size_t data_offset = 0;      // where the data begins, from the file's start
};

// The header at the start of `bytes`, format version 1, 2 or 3. A header
// that is missing, damaged, longer than 64 KiB or not the literal above is a
// value error whose message says what is wrong without naming the file; the
// caller adds that.
NpyHeader read_npy_header(std::span<const std::uint8_t> bytes);

}  // namespace bryndal

#pragma GCC visibility pop
