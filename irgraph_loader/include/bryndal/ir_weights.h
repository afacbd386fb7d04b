#pragma once
#pragma GCC visibility push(default)

// The weights file of an MMdnn IR model: an NPY file whose one element is an
// object, a pickled dict from layer name to that layer's arrays.
//
// Unpickling runs code named by the file, so the reader never unpickles in
// the usual sense: it interprets only the opcodes such files hold, builds
// only dicts, lists, tuples, texts, numbers and arrays, and refuses every
// other opcode and every global but NumPy's array and dtype reconstructors.
// Sizes and nesting are bounded, so a crafted file fails with an error
// instead of exhausting the process.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "bryndal/tensor.h"

namespace bryndal {

// Weight key ("weights", "bias", "mean") to array. A layer stored as a list
// of arrays instead of a dict (a Caffe Scale kept as Affine) has the keys
// "0", "1", ... in list order.
using IrLayerWeights = std::map<std::string, Tensor>;
// IR node name to its weights.
using IrWeights = std::map<std::string, IrLayerWeights>;

// How 8-bit strings of Python 2 pickles are turned into text: ASCII first,
// as NumPy's reader does by default, then Latin-1 when that fails.
enum class PickleTextEncoding { ascii, latin1 };

// Limits on what one weights file may build.
inline constexpr std::size_t kMaxPickleNesting = 32;
inline constexpr std::size_t kMaxPickleStack = 1 << 20;
inline constexpr std::size_t kMaxPickleMemo = 1 << 24;

// Decodes the bytes of a weights file. `label` names the file in errors.
// Fails with a value error for anything that is not such a file, naming the
// file, the byte offset and the problem.
IrWeights read_ir_weights(std::span<const std::uint8_t> bytes, const std::string& label);

// Reads the file at `path`; nothing when there is no such file.
std::optional<IrWeights> read_ir_weights_file(const std::string& path);

}  // namespace bryndal

#pragma GCC visibility pop
