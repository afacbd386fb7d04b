// The weights file: the NPY header, the pickled object behind it, and the
// conversion of that object into the weights mapping.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "bryndal/ir_weights.h"
#include "bryndal/npy_header.h"
#include "pickle_reader.h"

namespace bryndal {
namespace {

using irgraph::PickleMachine;
using irgraph::PyKind;
using irgraph::PyObject;

// A weights file is read whole; beyond this it is refused rather than read.
constexpr std::uintmax_t kMaxWeightsFileBytes = std::uintmax_t{4} << 30;

// Never returns, so the code after a failed test can rely on what was tested.
[[noreturn]] void bad_file(const std::string& label, const std::string& problem) {
  raise_value_error("weights file " + label + ": " + problem, label);
}

// The shared NPY header reader, its message given the file's context.
NpyHeader read_header(std::span<const std::uint8_t> bytes, const std::string& label) {
  try {
    return read_npy_header(bytes);
  } catch (const Error& error) {
    // Only the message is carried over; the error is raised anew as a value error that names the
    // file.
    bad_file(label, error.message());
  }
}

// One weight of a layer, which must be a numeric array.
Tensor layer_array(const PyObject& value, const std::string& label, const std::string& layer,
                   const std::string& key) {
  // An array of objects has no tensor and is refused here, which also makes the dereference below
  // valid.
  if (value.kind != PyKind::array || !value.built || !value.tensor)
    bad_file(label, "layer '" + layer + "', key '" + key + "' holds no numeric array");
  return *value.tensor;
}

// Expects an object array holding one dict from layer names to weights. A layer's weights are
// either a dict of named arrays or a list or tuple of arrays.
IrWeights to_weights(const PyObject& root, const std::string& label) {
  if (root.kind != PyKind::array || !root.built || root.tensor)
    bad_file(label, "the pickle does not hold an object array");
  // The header's shape was tested before, but the pickle states its own array, so its count is
  // tested too; front() needs at least one object.
  if (root.objects.size() != 1)
    bad_file(label, "the stored array holds " + std::to_string(root.objects.size()) +
                        " objects, not exactly one");
  const PyObject& mapping = *root.objects.front();
  if (mapping.kind != PyKind::dict) bad_file(label, "the stored object is not a dict");
  IrWeights weights;
  // A dict's items are stored flat as key, value, key, value, hence the step of 2: two layers make
  // four items.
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
        // A key that occurs twice keeps its last value, as a Python dict does.
        layer.insert_or_assign(name, layer_array(*value.items[k + 1], label, key.text, name));
      }
    } else if (value.kind == PyKind::list || value.kind == PyKind::tuple) {
      // Arrays without names are keyed by position: a list of two gives the keys "0" and "1".
      for (std::size_t k = 0; k < value.items.size(); ++k) {
        const std::string name = std::to_string(k);
        layer.emplace(name, layer_array(*value.items[k], label, key.text, name));
      }
    } else {
      bad_file(label, "layer '" + key.text + "' holds neither a dict nor a list of arrays");
    }
    // A repeated layer name replaces the earlier layer whole; the weights of the two are not
    // merged.
    weights.insert_or_assign(key.text, std::move(layer));
  }
  return weights;
}

// The pickle starts where the header ends. Each call makes its own machine, so a second read with
// another encoding starts afresh.
IrWeights read_with(std::span<const std::uint8_t> bytes, const NpyHeader& header,
                    const std::string& label, PickleTextEncoding encoding) {
  PickleMachine machine(bytes.subspan(header.data_offset), header.data_offset, label, encoding);
  return to_weights(machine.run(), label);
}

}  // namespace

IrWeights read_ir_weights(std::span<const std::uint8_t> bytes, const std::string& label) {
  const NpyHeader header = read_header(bytes, label);
  // The element type and shape are tested on the header alone, before any of the pickle is run.
  const auto descr = irgraph::parse_numpy_descr(header.descr);
  if (!descr || !descr->objects)
    bad_file(label, "the stored array has element type '" + header.descr +
                        "', not objects holding the weights dict");
  // Exactly one element: every size is 1 (or there are none).
  if (std::any_of(header.shape.begin(), header.shape.end(),
                  [](std::int64_t size) { return size != 1; }))
    bad_file(label, "the stored array has shape " + shape_to_string(header.shape) +
                        ", not exactly one element");
  // Only a text decoding failure leads to a second read; any other error passes through to the
  // caller.
  try {
    return read_with(bytes, header, label, PickleTextEncoding::ascii);
  } catch (const irgraph::PickleTextDecodeError&) {
    // Python 2 pickles hold 8-bit strings of unknown encoding; Latin-1
    // decodes every byte, so the second read cannot fail on text.
    return read_with(bytes, header, label, PickleTextEncoding::latin1);
  }
}

// Returns nothing when no file is found at the path, so the caller can tell that from a file that
// is there but unreadable or malformed, which throws.
std::optional<IrWeights> read_ir_weights_file(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::exists(path, error)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) throw Error(ErrorKind::io, "weights file " + path + ": " + error.message(), path);
  // Tested before the buffer is allocated, so an oversized file costs no memory. A file of exactly
  // 4 GiB still passes.
  if (size > kMaxWeightsFileBytes)
    bad_file(path, "it holds " + std::to_string(size) + " bytes, more than a weights file may");
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  // read() fails when fewer than `size` bytes arrive, so a file that shrank after its size was
  // taken is an io error, not a buffer with zeros at its end.
  if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    throw Error(ErrorKind::io, "weights file " + path + ": cannot be read", path);
  return read_ir_weights(bytes, path);
}

}  // namespace bryndal
