#pragma once

// The restricted pickle interpreter behind the weights reader. It knows the
// opcodes that NumPy's object-array pickles use (protocols 2 and 3, and the
// 8-bit strings of Python 2 pickles) and no others; see ir_weights.h.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/ir_weights.h"
#include "bryndal/tensor.h"

namespace bryndal::irgraph {

// The only callables a weights pickle may name.
enum class PickleGlobal {
  reconstruct,   // numpy.core.multiarray._reconstruct (numpy._core in NumPy 2)
  ndarray,       // numpy.ndarray, only as the first argument of reconstruct
  dtype,         // numpy.dtype
  codecs_encode  // _codecs.encode, how protocol 2 spells a bytes object
};

enum class PyKind { none, boolean, integer, text, bytes, tuple, list, dict, global, array, dtype };

// One object the pickle built. Objects live in the machine's arena and refer
// to each other by pointer, so shared and even cyclic references (which the
// memo allows) need no reference counting and free in one sweep.
struct PyObject {
  PyKind kind = PyKind::none;
  bool flag = false;
  std::int64_t integer = 0;
  std::string text;              // text (UTF-8) or bytes
  std::vector<PyObject*> items;  // tuple and list items; dict keys and values alternating
  std::map<std::string, std::size_t> dict_index;  // dict key (kind-tagged) to its place in items
  PickleGlobal global = PickleGlobal::ndarray;
  // A dtype: its descriptor ("f4", "O8") and byte order; an array: whether
  // its state was set, and then either its numeric data or its objects.
  std::string descr;
  char byte_order = '<';
  bool built = false;
  std::optional<Tensor> tensor;
  std::vector<PyObject*> objects;
  // Longest chain of containers below this object.
  std::size_t depth = 0;
};

// Raised, and caught by the weights reader, when an 8-bit string is not
// ASCII; the reader then reads the file again with Latin-1.
class PickleTextDecodeError : public Error {
 public:
  using Error::Error;
};

class PickleMachine {
 public:
  // `data` is the pickle stream; `base_offset` is where it starts in the file
  // and `label` names the file, both for messages.
  PickleMachine(std::span<const std::uint8_t> data, std::size_t base_offset, std::string label,
                PickleTextEncoding encoding);
  PickleMachine(const PickleMachine&) = delete;
  PickleMachine& operator=(const PickleMachine&) = delete;

  // Runs to STOP and returns the object left on the stack. The object lives
  // as long as the machine.
  const PyObject& run();

  // A value error naming the file and the offset of the current opcode.
  [[noreturn]] void fail(const std::string& problem) const;

 private:
  PyObject* make(PyKind kind);
  PyObject* pop();
  PyObject* top();
  std::vector<PyObject*> pop_to_mark();
  void push(PyObject* object);
  void memo_put(std::uint32_t index);
  void memo_get(std::uint32_t index);

  std::uint8_t read_u8();
  std::uint32_t read_u32();
  std::span<const std::uint8_t> read_bytes(std::size_t count);
  std::string read_line();
  std::string decode_8bit(std::span<const std::uint8_t> raw) const;

  void nest(PyObject& container, const PyObject& child);
  void op_global();
  void op_reduce();
  void op_build();
  void build_dtype(PyObject& dtype, const PyObject& state);
  void build_array(PyObject& array, const PyObject& state);

  std::span<const std::uint8_t> data_;
  std::size_t base_offset_;
  std::string label_;
  PickleTextEncoding encoding_;
  std::size_t pos_ = 0;
  std::size_t op_pos_ = 0;
  std::deque<PyObject> arena_;
  std::vector<PyObject*> stack_;
  std::vector<std::size_t> marks_;
  std::map<std::uint32_t, PyObject*> memo_;
};

// A NumPy type descriptor ("f4", "<f4", "|O", "O8"): an object array, or
// numbers of one element type.
struct NumpyDescr {
  bool objects = false;
  DType type = DType::float32;
};
// Nothing for a descriptor that no weights file holds (strings, records,
// datetimes).
std::optional<NumpyDescr> parse_numpy_descr(std::string_view descr);

}  // namespace bryndal::irgraph
