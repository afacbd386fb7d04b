// The weights file: the NPY header, the pickled object behind it, and the
// conversion of that object into the weights mapping.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "bryndal/ir_weights.h"
#include "pickle_reader.h"

namespace bryndal {
namespace {

using irgraph::PickleMachine;
using irgraph::PyKind;
using irgraph::PyObject;

constexpr std::uint8_t kNpyMagic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
// Real headers are a little over 100 bytes; NumPy itself refuses more than
// 10000 unless told otherwise.
constexpr std::size_t kMaxNpyHeader = 1 << 16;
// A weights file is read whole; beyond this it is refused rather than read.
constexpr std::uintmax_t kMaxWeightsFileBytes = std::uintmax_t{4} << 30;

[[noreturn]] void bad_file(const std::string& label, const std::string& problem) {
  raise_value_error("weights file " + label + ": " + problem, label);
}

struct NpyHeader {
  std::string descr;
  bool fortran_order = false;
  Shape shape;
  std::size_t data_offset = 0;
};

// The header is the text of a Python dict literal with the three keys
// 'descr', 'fortran_order' and 'shape'. Only that literal form is read.
class HeaderParser {
 public:
  HeaderParser(std::string_view text, const std::string& label) : text_(text), label_(label) {}

  NpyHeader parse() {
    NpyHeader header;
    bool seen_descr = false, seen_order = false, seen_shape = false;
    expect('{');
    while (!take('}')) {
      const std::string key = quoted();
      expect(':');
      if (key == "descr") {
        header.descr = quoted();
        seen_descr = true;
      } else if (key == "fortran_order") {
        header.fortran_order = boolean();
        seen_order = true;
      } else if (key == "shape") {
        header.shape = tuple();
        seen_shape = true;
      } else {
        fail("the header has the unknown key '" + key + "'");
      }
      if (!take(',')) {
        expect('}');
        break;
      }
    }
    if (!seen_descr || !seen_order || !seen_shape)
      fail("the header lacks one of 'descr', 'fortran_order' and 'shape'");
    return header;
  }

 private:
  [[noreturn]] void fail(const std::string& problem) const { bad_file(label_, problem); }

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n')) ++pos_;
  }
  bool take(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!take(c)) fail(std::string("the header is not a dict literal (expected '") + c + "')");
  }
  std::string quoted() {
    skip_space();
    if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"'))
      fail("the header is not a dict literal (expected a quoted text)");
    const char quote = text_[pos_++];
    const std::size_t end = text_.find(quote, pos_);
    if (end == std::string_view::npos) fail("the header has an unterminated text");
    std::string value(text_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return value;
  }
  bool boolean() {
    skip_space();
    for (const auto& [word, value] : {std::pair{"True", true}, std::pair{"False", false}}) {
      const std::string_view w(word);
      if (text_.substr(pos_, w.size()) == w) {
        pos_ += w.size();
        return value;
      }
    }
    fail("the header's 'fortran_order' is not True or False");
  }
  Shape tuple() {
    expect('(');
    Shape shape;
    while (!take(')')) {
      skip_space();
      std::int64_t size = 0;
      std::size_t digits = 0;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9' && digits < 18) {
        size = size * 10 + (text_[pos_++] - '0');
        ++digits;
      }
      if (digits == 0) fail("the header's 'shape' is not a tuple of sizes");
      shape.push_back(size);
      if (!take(',')) {
        expect(')');
        break;
      }
    }
    return shape;
  }

  std::string_view text_;
  const std::string& label_;
  std::size_t pos_ = 0;
};

NpyHeader read_header(std::span<const std::uint8_t> bytes, const std::string& label) {
  if (bytes.size() < 10 || !std::equal(std::begin(kNpyMagic), std::end(kNpyMagic), bytes.begin()))
    bad_file(label, "not an NPY file (no NPY magic bytes)");
  const std::uint8_t major = bytes[6];
  std::size_t length = 0;
  std::size_t start = 0;
  if (major == 1) {
    length = bytes[8] | static_cast<std::size_t>(bytes[9]) << 8;
    start = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) bad_file(label, "the NPY header is truncated");
    length = bytes[8] | static_cast<std::size_t>(bytes[9]) << 8 |
             static_cast<std::size_t>(bytes[10]) << 16 | static_cast<std::size_t>(bytes[11]) << 24;
    start = 12;
  } else {
    bad_file(label, "NPY format version " + std::to_string(major) + " is not read");
  }
  if (length > kMaxNpyHeader) bad_file(label, "the NPY header is longer than its limit");
  if (length > bytes.size() - start) bad_file(label, "the NPY header is truncated");
  const std::string_view text(reinterpret_cast<const char*>(bytes.data() + start), length);
  NpyHeader header = HeaderParser(text, label).parse();
  header.data_offset = start + length;
  return header;
}

// One weight of a layer, which must be a numeric array.
Tensor layer_array(const PyObject& value, const std::string& label, const std::string& layer,
                   const std::string& key) {
  if (value.kind != PyKind::array || !value.built || !value.tensor)
    bad_file(label, "layer '" + layer + "', key '" + key + "' holds no numeric array");
  return *value.tensor;
}

IrWeights to_weights(const PyObject& root, const std::string& label) {
  if (root.kind != PyKind::array || !root.built || root.tensor)
    bad_file(label, "the pickle does not hold an object array");
  if (root.objects.size() != 1)
    bad_file(label, "the stored array holds " + std::to_string(root.objects.size()) +
                        " objects, not exactly one");
  const PyObject& mapping = *root.objects.front();
  if (mapping.kind != PyKind::dict) bad_file(label, "the stored object is not a dict");
  IrWeights weights;
  for (std::size_t e = 0; e < mapping.items.size(); e += 2) {
    const PyObject& key = *mapping.items[e];
    const PyObject& value = *mapping.items[e + 1];
    if (key.kind != PyKind::text) bad_file(label, "a layer name is not a text");
    IrLayerWeights layer;
    if (value.kind == PyKind::dict) {
      for (std::size_t k = 0; k < value.items.size(); k += 2) {
        if (value.items[k]->kind != PyKind::text)
          bad_file(label, "layer '" + key.text + "' has a weight key that is not a text");
        const std::string& name = value.items[k]->text;
        layer.insert_or_assign(name, layer_array(*value.items[k + 1], label, key.text, name));
      }
    } else if (value.kind == PyKind::list || value.kind == PyKind::tuple) {
      for (std::size_t k = 0; k < value.items.size(); ++k) {
        const std::string name = std::to_string(k);
        layer.emplace(name, layer_array(*value.items[k], label, key.text, name));
      }
    } else {
      bad_file(label, "layer '" + key.text + "' holds neither a dict nor a list of arrays");
    }
    weights.insert_or_assign(key.text, std::move(layer));
  }
  return weights;
}

IrWeights read_with(std::span<const std::uint8_t> bytes, const NpyHeader& header,
                    const std::string& label, PickleTextEncoding encoding) {
  PickleMachine machine(bytes.subspan(header.data_offset), header.data_offset, label, encoding);
  return to_weights(machine.run(), label);
}

}  // namespace

IrWeights read_ir_weights(std::span<const std::uint8_t> bytes, const std::string& label) {
  const NpyHeader header = read_header(bytes, label);
  const auto descr = irgraph::parse_numpy_descr(header.descr);
  if (!descr || !descr->objects)
    bad_file(label, "the stored array has element type '" + header.descr +
                        "', not objects holding the weights dict");
  // Exactly one element: every size is 1 (or there are none).
  if (std::any_of(header.shape.begin(), header.shape.end(),
                  [](std::int64_t size) { return size != 1; }))
    bad_file(label, "the stored array has shape " + shape_to_string(header.shape) +
                        ", not exactly one element");
  try {
    return read_with(bytes, header, label, PickleTextEncoding::ascii);
  } catch (const irgraph::PickleTextDecodeError&) {
    // Python 2 pickles hold 8-bit strings of unknown encoding; Latin-1
    // decodes every byte, so the second read cannot fail on text.
    return read_with(bytes, header, label, PickleTextEncoding::latin1);
  }
}

std::optional<IrWeights> read_ir_weights_file(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::exists(path, error)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) throw Error(ErrorKind::io, "weights file " + path + ": " + error.message(), path);
  if (size > kMaxWeightsFileBytes)
    bad_file(path, "it holds " + std::to_string(size) + " bytes, more than a weights file may");
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    throw Error(ErrorKind::io, "weights file " + path + ": cannot be read", path);
  return read_ir_weights(bytes, path);
}

}  // namespace bryndal
