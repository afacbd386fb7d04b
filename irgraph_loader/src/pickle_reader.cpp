// The restricted pickle interpreter. Every opcode checks what it pops, and
// every length is checked against the bytes that are left, so the memory a
// file can make the reader use stays proportional to its size.

#include "pickle_reader.h"

#include <algorithm>

namespace bryndal::irgraph {
namespace {

// Opcodes of the pickle protocol that NumPy's object-array pickles use.
enum Opcode : std::uint8_t {
  // The enumerators hold the stream's own byte values, so run() can switch on the raw byte without
  // a lookup table.
  kProto = 0x80,
  kGlobal = 'c',
  kBinPut = 'q',
  kLongBinPut = 'r',
  kBinGet = 'h',
  kLongBinGet = 'j',
  kMark = '(',
  kStop = '.',
  kNone = 'N',
  kNewTrue = 0x88,
  kNewFalse = 0x89,
  kBinInt1 = 'K',
  kBinInt2 = 'M',
  kBinInt = 'J',
  kBinUnicode = 'X',
  kShortBinBytes = 'C',
  kBinBytes = 'B',
  kShortBinString = 'U',
  kBinString = 'T',
  kEmptyTuple = ')',
  // These three values must stay consecutive, because run() takes the item count from the distance
  // to kTuple1.
  kTuple1 = 0x85,
  kTuple2 = 0x86,
  kTuple3 = 0x87,
  kTuple = 't',
  kEmptyList = ']',
  kAppend = 'a',
  kAppends = 'e',
  kEmptyDict = '}',
  kSetItem = 's',
  kSetItems = 'u',
  kReduce = 'R',
  kBuild = 'b',
};

// Applies to the module line and to the name line of a GLOBAL separately.
constexpr std::size_t kMaxGlobalLine = 256;
// Accepting the version byte admits no extra opcodes: a protocol 4 stream that uses FRAME (0x95)
// passes the header and then stops at the default branch of run().
constexpr std::uint8_t kHighestProtocol = 4;

// The phrases carry their article because callers append them to a sentence, as in "REDUCE calls a
// list".
const char* kind_name(PyKind kind) {
  switch (kind) {
    case PyKind::none:
      return "None";
    case PyKind::boolean:
      return "a bool";
    case PyKind::integer:
      return "an int";
    case PyKind::text:
      return "a str";
    case PyKind::bytes:
      return "a bytes object";
    case PyKind::tuple:
      return "a tuple";
    case PyKind::list:
      return "a list";
    case PyKind::dict:
      return "a dict";
    case PyKind::global:
      return "a global";
    case PyKind::array:
      return "an array";
    case PyKind::dtype:
      return "a dtype";
  }
  return "an object";
}

struct AllowedGlobal {
  std::string_view module;
  std::string_view name;
  PickleGlobal global;
};

// A GLOBAL must match module and name exactly. Both module paths of _reconstruct map to one
// enumerator, so op_reduce needs no knowledge of the NumPy version that wrote the file.
constexpr AllowedGlobal kAllowedGlobals[] = {
    {"numpy.core.multiarray", "_reconstruct", PickleGlobal::reconstruct},
    {"numpy._core.multiarray", "_reconstruct", PickleGlobal::reconstruct},
    {"numpy", "ndarray", PickleGlobal::ndarray},
    {"numpy", "dtype", PickleGlobal::dtype},
    {"_codecs", "encode", PickleGlobal::codecs_encode},
};

// The code points of UTF-8 text as Latin-1 bytes; nothing when one is above
// 255 or the text is not UTF-8.
std::optional<std::string> latin1_bytes(const std::string& text) {
  // The inverse of what decode_8bit does under Latin-1: one byte comes out per code point, whether
  // that took one or two bytes of UTF-8.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
    } else if ((lead & 0xE0) == 0xC0 && i + 1 < text.size()) {
      // Five bits come from the lead byte and six from the next. 0xC3 0xA9 gives (3 << 6) | 0x29 =
      // 0xE9, which fits a byte, while 0xC4 0x80 gives 256 and is refused below.
      const unsigned code =
          ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      if (code > 0xFF) return std::nullopt;
      out.push_back(static_cast<char>(code));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<NumpyDescr> parse_numpy_descr(std::string_view descr) {
  // At most one order mark is dropped, so "<f4" becomes "f4" and "|O" becomes "O". The mark '>' is
  // left in place, so ">f4" matches no entry and yields nothing.
  if (!descr.empty() && (descr[0] == '<' || descr[0] == '|' || descr[0] == '='))
    descr.remove_prefix(1);
  // For object arrays only the flag counts; the float32 beside it is a filler that build_array
  // does not read.
  if (descr == "O" || descr == "O8" || descr == "O4") return NumpyDescr{true, DType::float32};
  struct Entry {
    std::string_view text;
    DType type;
  };
  static constexpr Entry kTypes[] = {
      {"f2", DType::float16}, {"f4", DType::float32},   {"f8", DType::float64},
      {"i1", DType::int8},    {"i2", DType::int16},     {"i4", DType::int32},
      {"i8", DType::int64},   {"u1", DType::uint8},     {"u2", DType::uint16},
      {"u4", DType::uint32},  {"u8", DType::uint64},    {"b1", DType::boolean},
      {"?", DType::boolean},  {"c8", DType::complex64}, {"c16", DType::complex128},
  };
  // The whole remaining text has to match, so a longer descriptor that merely starts like an
  // entry, such as "f16", is not taken for it.
  for (const Entry& entry : kTypes)
    if (entry.text == descr) return NumpyDescr{false, entry.type};
  return std::nullopt;
}

PickleMachine::PickleMachine(std::span<const std::uint8_t> data, std::size_t base_offset,
                             std::string label, PickleTextEncoding encoding)
    : data_(data), base_offset_(base_offset), label_(std::move(label)), encoding_(encoding) {}

void PickleMachine::fail(const std::string& problem) const {
  // op_pos_ is relative to the pickle stream; adding base_offset_ turns it into a position in the
  // file.
  raise_value_error("weights file " + label_ + ": " + problem + " (pickle opcode at byte " +
                        std::to_string(base_offset_ + op_pos_) + ")",
                    label_);
}

PyObject* PickleMachine::make(PyKind kind) {
  // The arena is a deque because growth at its end leaves existing elements where they are. The
  // stack, the memo and the item lists all hold raw pointers into it, which a vector would
  // invalidate when it reallocates.
  arena_.emplace_back();
  arena_.back().kind = kind;
  return &arena_.back();
}

void PickleMachine::push(PyObject* object) {
  if (stack_.size() >= kMaxPickleStack) fail("the stack grows beyond its limit");
  stack_.push_back(object);
}

PyObject* PickleMachine::top() {
  // The newest mark acts as the floor of the stack: with a mark at 3 and three objects on the
  // stack, there is nothing to take. This keeps pop() from going below a mark, so pop_to_mark can
  // rely on the mark being no greater than the stack size.
  if (stack_.empty() || (!marks_.empty() && marks_.back() == stack_.size()))
    fail("an opcode needs an object, but the stack is empty");
  return stack_.back();
}

PyObject* PickleMachine::pop() {
  PyObject* object = top();
  stack_.pop_back();
  return object;
}

std::vector<PyObject*> PickleMachine::pop_to_mark() {
  if (marks_.empty()) fail("an opcode needs a MARK, but there is none");
  // A mark is the stack height at the time of MARK, so everything from that index up belongs to
  // the group, in push order. MARK directly followed by the closing opcode gives an empty group.
  const std::size_t mark = marks_.back();
  marks_.pop_back();
  std::vector<PyObject*> items(stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
  stack_.resize(mark);
  return items;
}

void PickleMachine::memo_put(std::uint32_t index) {
  // The object stays on the stack; the memo stores the same pointer, so later changes by APPEND,
  // SETITEM or BUILD show through both.
  PyObject* object = top();
  // At the limit an index that is already stored may still be overwritten, since that adds no
  // entry. The memo is a map, so a huge index costs no more than a small one.
  if (memo_.size() >= kMaxPickleMemo && !memo_.contains(index))
    fail("the memo grows beyond its limit");
  memo_[index] = object;
}

void PickleMachine::memo_get(std::uint32_t index) {
  auto found = memo_.find(index);
  if (found == memo_.end()) fail("memo entry " + std::to_string(index) + " was never stored");
  push(found->second);
}

std::uint8_t PickleMachine::read_u8() { return read_bytes(1)[0]; }

std::uint32_t PickleMachine::read_u32() {
  // Little-endian, whatever the host's byte order: the bytes 01 02 00 00 give 1 + 2 * 256 = 513.
  const auto raw = read_bytes(4);
  return static_cast<std::uint32_t>(raw[0]) | static_cast<std::uint32_t>(raw[1]) << 8 |
         static_cast<std::uint32_t>(raw[2]) << 16 | static_cast<std::uint32_t>(raw[3]) << 24;
}

std::span<const std::uint8_t> PickleMachine::read_bytes(std::size_t count) {
  // pos_ never exceeds the stream size, so the subtraction cannot wrap. Comparing against what is
  // left, rather than adding count to pos_, also avoids overflow for a large count.
  if (count > data_.size() - pos_)
    fail("the stream ends early: " + std::to_string(count) + " bytes wanted, " +
         std::to_string(data_.size() - pos_) + " left");
  const auto part = data_.subspan(pos_, count);
  pos_ += count;
  return part;
}

std::string PickleMachine::read_line() {
  std::string line;
  while (true) {
    const auto c = static_cast<char>(read_u8());
    if (c == '\n') return line;
    // The newline is tested first, so a line of exactly kMaxGlobalLine characters still passes.
    // The newline is consumed but not returned.
    if (line.size() >= kMaxGlobalLine) fail("a GLOBAL name is longer than its limit");
    line.push_back(c);
  }
}

std::string PickleMachine::decode_8bit(std::span<const std::uint8_t> raw) const {
  std::string text;
  for (const std::uint8_t byte : raw) {
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else if (encoding_ == PickleTextEncoding::ascii) {
      // A separate exception type, not fail(), lets the caller tell this case from a damaged file
      // and start over with the other encoding.
      throw PickleTextDecodeError(
          ErrorKind::value, "weights file " + label_ + ": an 8-bit string is not ASCII", label_);
    } else {
      // A Latin-1 byte from 0x80 up becomes two bytes of UTF-8: 0xE9 gives 0xC0 | 3 = 0xC3 and
      // 0x80 | 0x29 = 0xA9.
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

void PickleMachine::nest(PyObject& container, const PyObject& child) {
  // Plain values have depth 0, so a tuple of integers gets depth 1 and a list holding that tuple
  // gets 2. Keeping the maximum on the container avoids walking its items, which could loop
  // forever on a cyclic reference.
  container.depth = std::max(container.depth, child.depth + 1);
  if (container.depth > kMaxPickleNesting)
    fail("objects nest deeper than " + std::to_string(kMaxPickleNesting) + " levels");
}

void PickleMachine::op_global() {
  const std::string module = read_line();
  const std::string name = read_line();
  for (const AllowedGlobal& allowed : kAllowedGlobals) {
    if (allowed.module == module && allowed.name == name) {
      PyObject* global = make(PyKind::global);
      global->global = allowed.global;
      push(global);
      return;
    }
  }
  fail("the global '" + module + "." + name +
       "' is not allowed (only NumPy's array and dtype reconstructors are)");
}

void PickleMachine::op_reduce() {
  // The argument tuple lies on top of the callable, so it has to be popped first.
  const PyObject* args = pop();
  const PyObject* callable = pop();
  if (callable->kind != PyKind::global)
    fail(std::string("REDUCE calls ") + kind_name(callable->kind));
  if (args->kind != PyKind::tuple) fail("REDUCE arguments are not a tuple");
  const auto& a = args->items;
  switch (callable->global) {
    case PickleGlobal::reconstruct: {
      // Only the class argument is checked. The placeholder shape and typecode are ignored, since
      // the real ones arrive with BUILD; until then the new array has built == false and no data.
      if (a.size() != 3 || a[0]->kind != PyKind::global || a[0]->global != PickleGlobal::ndarray)
        fail("_reconstruct is called with other arguments than (ndarray, shape, typecode)");
      push(make(PyKind::array));
      return;
    }
    case PickleGlobal::dtype: {
      if (a.empty() || a[0]->kind != PyKind::text) fail("dtype is called without a type text");
      // Refusing unknown descriptors here is what allows build_array to dereference the parse
      // result without a test, because this is the only place where a dtype object is made.
      if (!parse_numpy_descr(a[0]->text)) fail("the dtype '" + a[0]->text + "' is not read");
      PyObject* dtype = make(PyKind::dtype);
      dtype->descr = a[0]->text;
      push(dtype);
      return;
    }
    case PickleGlobal::codecs_encode: {
      if (a.size() != 2 || a[0]->kind != PyKind::text || a[1]->kind != PyKind::text ||
          (a[1]->text != "latin1" && a[1]->text != "latin-1"))
        fail("_codecs.encode is called with other arguments than (text, 'latin1')");
      // The protocol 2 spelling of bytes: the text's code points become the byte values again, and
      // the result is the same kind of object that the bytes opcodes make.
      const auto raw = latin1_bytes(a[0]->text);
      if (!raw) fail("_codecs.encode is given text that is not Latin-1");
      PyObject* bytes = make(PyKind::bytes);
      bytes->text = *raw;
      push(bytes);
      return;
    }
    case PickleGlobal::ndarray:
      break;
  }
  fail("ndarray is called directly");
}

void PickleMachine::build_dtype(PyObject& dtype, const PyObject& state) {
  if (state.kind != PyKind::tuple || state.items.size() < 2 || state.items[1]->kind != PyKind::text)
    fail("a dtype state is not (version, byte order, ...)");
  const std::string& order = state.items[1]->text;
  // Exactly one character is required, which also rules out the empty text before order[0] is
  // read.
  if (order.size() != 1) fail("a dtype byte order is '" + order + "'");
  dtype.byte_order = order[0];
}

void PickleMachine::build_array(PyObject& array, const PyObject& state) {
  // The flag is set only at the very end, after the contents have been accepted.
  if (array.built) fail("an array's state is set twice");
  const auto& s = state.items;
  if (state.kind != PyKind::tuple || s.size() != 5 || s[1]->kind != PyKind::tuple ||
      s[2]->kind != PyKind::dtype || s[3]->kind != PyKind::boolean)
    fail("an array state is not (version, shape, dtype, fortran order, data)");
  Shape shape;
  for (const PyObject* dim : s[1]->items) {
    if (dim->kind != PyKind::integer || dim->integer < 0) fail("an array shape holds a bad size");
    shape.push_back(dim->integer);
  }
  const PyObject& dtype = *s[2];
  // The dereference relies on op_reduce having parsed this same descriptor when it made the dtype.
  const NumpyDescr descr = *parse_numpy_descr(dtype.descr);
  const PyObject& data = *s[4];
  if (descr.objects) {
    if (data.kind != PyKind::list) fail("an object array's data is not a list");
    // A size that overflows is refused by shape_size before the comparison.
    std::int64_t count = 0;
    try {
      count = shape_size(shape);
    } catch (const Error&) {
      fail("an object array's shape is too large");
    }
    // Shape (2, 3), for example, needs a list of exactly six objects. The cast is sound because
    // negative sizes were refused above.
    if (static_cast<std::uint64_t>(count) != data.items.size())
      fail("an object array of shape " + shape_to_string(shape) + " holds " +
           std::to_string(data.items.size()) + " objects");
    array.objects = data.items;
    nest(array, data);
  } else {
    std::string raw;
    if (data.kind == PyKind::bytes) {
      raw = data.text;
    } else if (data.kind == PyKind::text) {
      // Python 2 pickles store the data as an 8-bit string, which reading
      // with Latin-1 turned into text; NumPy turns it back the same way.
      const auto bytes = latin1_bytes(data.text);
      if (!bytes) fail("an array's data text is not Latin-1");
      raw = *bytes;
    } else {
      fail(std::string("an array's data is ") + kind_name(data.kind));
    }
    // Byte order has no meaning for one-byte elements, so those pass with any mark.
    if (dtype.byte_order == '>' && dtype_size(descr.type) > 1)
      fail("big-endian arrays are not read");
    const bool fortran = s[3]->flag;
    // Fortran order of shape (2, 3) has the same memory layout as C order of shape (3, 2). The
    // bytes are therefore read with the reversed shape, and transposing restores (2, 3).
    Shape stored = shape;
    if (fortran) std::reverse(stored.begin(), stored.end());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
    // The tensor error knows neither file nor offset, so it is caught and reported again through
    // fail() with both.
    try {
      Tensor tensor = Tensor::from_bytes(descr.type, stored, {bytes, raw.size()});
      array.tensor = fortran ? tensor.transpose() : tensor;
    } catch (const Error& error) {
      fail("an array of " + std::string(dtype_name(descr.type)) + shape_to_string(shape) +
           " does not match its " + std::to_string(raw.size()) + " data bytes (" + error.message() +
           ")");
    }
  }
  array.built = true;
}

void PickleMachine::op_build() {
  const PyObject* state = pop();
  // The object is left on the stack and changed in place, so references to it made earlier through
  // the memo see the new state too.
  PyObject* object = top();
  if (object->kind == PyKind::dtype) return build_dtype(*object, *state);
  if (object->kind == PyKind::array) return build_array(*object, *state);
  fail(std::string("BUILD sets the state of ") + kind_name(object->kind));
}

const PyObject& PickleMachine::run() {
  while (true) {
    // Recorded before the opcode is read, so messages point at the opcode itself and not into its
    // arguments.
    op_pos_ = pos_;
    const std::uint8_t op = read_u8();
    switch (op) {
      case kProto: {
        const std::uint8_t protocol = read_u8();
        if (protocol > kHighestProtocol)
          fail("pickle protocol " + std::to_string(protocol) + " is not read");
        break;
      }
      case kGlobal:
        op_global();
        break;
      case kBinPut:
        memo_put(read_u8());
        break;
      case kLongBinPut:
        memo_put(read_u32());
        break;
      case kBinGet:
        memo_get(read_u8());
        break;
      case kLongBinGet:
        memo_get(read_u32());
        break;
      case kMark:
        // Limits the marks that are open at once; nest() limits the depth of the finished
        // containers.
        if (marks_.size() >= kMaxPickleNesting)
          fail("objects nest deeper than " + std::to_string(kMaxPickleNesting) + " levels");
        marks_.push_back(stack_.size());
        break;
      case kStop: {
        // Requires an object above any open mark. The returned reference points into the arena,
        // not the stack, so it survives the pop.
        PyObject* result = pop();
        return *result;
      }
      case kNone:
        push(make(PyKind::none));
        break;
      case kNewTrue:
      case kNewFalse: {
        PyObject* flag = make(PyKind::boolean);
        flag->flag = op == kNewTrue;
        push(flag);
        break;
      }
      case kBinInt1:
      case kBinInt2:
      case kBinInt: {
        PyObject* number = make(PyKind::integer);
        // BININT1 is unsigned, 0 to 255, while BININT is signed: four bytes of 0xFF give -1.
        if (op == kBinInt1)
          number->integer = read_u8();
        else if (op == kBinInt2)
          number->integer = read_u8() | (read_u8() << 8);
        else
          number->integer = static_cast<std::int32_t>(read_u32());
        push(number);
        break;
      }
      case kBinUnicode: {
        const auto raw = read_bytes(read_u32());
        PyObject* text = make(PyKind::text);
        text->text.assign(raw.begin(), raw.end());
        push(text);
        break;
      }
      case kShortBinBytes:
      case kBinBytes: {
        const auto raw = read_bytes(op == kShortBinBytes ? read_u8() : read_u32());
        PyObject* bytes = make(PyKind::bytes);
        bytes->text.assign(raw.begin(), raw.end());
        push(bytes);
        break;
      }
      case kShortBinString:
      case kBinString: {
        // The first length byte is common to both opcodes: it is the whole length of the short
        // form and the low byte of the long one.
        std::size_t length = read_u8();
        if (op == kBinString) {
          const auto stored =
              static_cast<std::int32_t>(length | static_cast<std::uint32_t>(read_u8()) << 8 |
                                        static_cast<std::uint32_t>(read_u8()) << 16 |
                                        static_cast<std::uint32_t>(read_u8()) << 24);
          // This length is signed, and without the test a negative value would turn into a huge
          // std::size_t.
          if (stored < 0) fail("a BINSTRING has a negative length");
          length = static_cast<std::size_t>(stored);
        }
        PyObject* text = make(PyKind::text);
        text->text = decode_8bit(read_bytes(length));
        push(text);
        break;
      }
      case kEmptyTuple:
        push(make(PyKind::tuple));
        break;
      case kTuple1:
      case kTuple2:
      case kTuple3:
      case kTuple: {
        std::vector<PyObject*> items;
        if (op == kTuple) {
          items = pop_to_mark();
        } else {
          const std::size_t count = op - kTuple1 + 1u;
          // Pops deliver the last item first, so each one goes in at the front to restore the
          // written order. The count for 0x87 is 0x87 - 0x85 + 1 = 3.
          for (std::size_t k = 0; k < count; ++k) items.insert(items.begin(), pop());
        }
        PyObject* tuple = make(PyKind::tuple);
        for (const PyObject* item : items) nest(*tuple, *item);
        tuple->items = std::move(items);
        push(tuple);
        break;
      }
      case kEmptyList:
        push(make(PyKind::list));
        break;
      case kAppend:
      case kAppends: {
        std::vector<PyObject*> items;
        if (op == kAppend)
          items.push_back(pop());
        else
          items = pop_to_mark();
        // The list is looked up only after the items and their mark are gone, since it lies
        // directly beneath them.
        PyObject* list = top();
        if (list->kind != PyKind::list)
          fail(std::string("APPEND adds to ") + kind_name(list->kind));
        for (PyObject* item : items) {
          nest(*list, *item);
          list->items.push_back(item);
        }
        break;
      }
      case kEmptyDict:
        push(make(PyKind::dict));
        break;
      case kSetItem:
      case kSetItems: {
        std::vector<PyObject*> items;
        if (op == kSetItem) {
          // The value lies above its key, so it is popped in a statement of its own before the
          // key.
          PyObject* value = pop();
          items = {pop(), value};
        } else {
          items = pop_to_mark();
          // An even count is what makes items[k + 1] below valid for every key.
          if (items.size() % 2 != 0) fail("SETITEMS has a key without a value");
        }
        PyObject* dict = top();
        if (dict->kind != PyKind::dict)
          fail(std::string("SETITEM sets an item of ") + kind_name(dict->kind));
        for (std::size_t k = 0; k < items.size(); k += 2) {
          PyObject* key = items[k];
          if (key->kind != PyKind::text && key->kind != PyKind::integer)
            fail(std::string("a dict key is ") + kind_name(key->kind));
          // Only the value can add depth, because keys are limited to texts and integers.
          nest(*dict, *items[k + 1]);
          // A key set again keeps its place and takes the new value, as in Python.
          const std::string tag =
              key->kind == PyKind::text ? "s" + key->text : "i" + std::to_string(key->integer);
          // The index stores where the key sits in items, with its value one place later: the
          // second distinct key goes to 2 and its value to 3. For a key already present, emplace
          // changes nothing and returns the existing slot.
          const auto [slot, added] = dict->dict_index.emplace(tag, dict->items.size());
          if (added) {
            dict->items.push_back(key);
            dict->items.push_back(items[k + 1]);
          } else {
            dict->items[slot->second + 1] = items[k + 1];
          }
        }
        break;
      }
      case kReduce:
        op_reduce();
        break;
      case kBuild:
        op_build();
        break;
      default: {
        static const char kHex[] = "0123456789abcdef";
        // The two nibbles are printed separately, so 0x95 shows as the digits 9 and 5.
        fail(std::string("opcode 0x") + kHex[op >> 4] + kHex[op & 15] + " is not allowed");
      }
    }
  }
}

}  // namespace bryndal::irgraph
