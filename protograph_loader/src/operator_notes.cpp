// What the ONNX handlers check, said per operator for --list-operators.
// Each note names an operator of the dispatch table (a note without one
// fails the listing and its test).

#include <string_view>

#include "bryndal/operator_support.h"
#include "bryndal/protograph_loader.h"

namespace bryndal {
namespace {

// Lists the ONNX operators the loader converts, pairing the names registered in its handler table
// with short texts on their limits. The names come from the table itself, but the texts are
// written by hand and nothing here derives them from the handlers' checks. A handler whose checks
// change therefore needs its text changed here too.
constexpr std::string_view kKnownAtImport = "its parameters must be known at import";
// Abs and Neg refuse integers only after folded_function gives no value, so an integer constant it
// can fold still passes; PRelu makes the check first.
constexpr std::string_view kStoredIntegers = "float32; of integers refused (ONNX computes on the stored integers)";

// An operator may have several entries, as Slice does: one for its parameters, one for computed
// data. "constants only" marks handlers that read their inputs through folded_inputs, which raises
// a value error for an input computed at run time. "of computed data" limits just the path that
// cannot fold: Gather takes several indices from a constant, but a single one from computed data.
constexpr OperatorNote kNotes[] = {
    {"Conv", "two spatial dimensions (one is read as a unit height); the filter a constant"},
    {"ConvTranspose",
     "two spatial dimensions; not grouped; output_padding within the end padding"},
    {"AveragePool", "two spatial dimensions; no dilation; no auto_pad VALID beside pads"},
    {"MaxPool", "two spatial dimensions; no dilation; no auto_pad VALID beside pads"},
    {"BatchNormalization", "inference mode only"},
    {"Gemm", "no transA; alpha and beta other than 1 need constant operands"},
    {"Pad", "constant mode; pads known at import; no crop to an extent of 0"},
    {"Clip", "float32; bounds known at import, neither NaN (crossed bounds give the upper); of "
             "quantised values to [0, 6], [0, inf) or bounds beyond the values they hold"},
    {"Max", "float32; any number of inputs, broadcast"},
    {"Min", "float32; any number of inputs, broadcast"},
    {"ArgMax", "constants only"},
    {"ArgMin", "constants only"},
    {"Ceil", "constants only"},
    {"Round", "constants only"},
    {"Sign", "constants only"},
    {"Cast", "of computed values: between float32 and float64 only"},
    {"CastLike", "of computed values: between float32 and float64 only"},
    {"Abs", kStoredIntegers},
    {"Neg", kStoredIntegers},
    {"PRelu", kStoredIntegers},
    {"Dropout", "inference mode; the mask not read"},
    {"Gather", "of computed data: one constant index"},
    {"Slice", kKnownAtImport},
    {"Slice", "of computed data: no backward slice"},
    {"Reshape", kKnownAtImport},
    {"Squeeze", kKnownAtImport},
    {"Unsqueeze", kKnownAtImport},
    {"Split", kKnownAtImport},
    {"Expand", "the target shape a constant"},
    {"ConstantOfShape", "the shape known at import"},
    {"Mod", "constants only"},
    {"Floor", "constants only"},
    {"Equal", "constants only"},
    {"Not", "constants only"},
    {"Where", "constants only"},
    {"Range", "constants only; a float32 one whose length ONNX Runtime counts otherwise is refused"},
    {"Shape", "of extents known at import"},
    {"Size", "of extents known at import"},
    {"Resize", "nearest and linear modes; the scales or sizes known at import"},
    {"GRU", "a sequence length known at import (an open one from --default-shape); "
            "sequence_lens, if given, the whole length; Affine, ScaledTanh and ThresholdedRelu "
            "activations with their alpha and beta given"},
    {"LSTM", "as GRU"},
    {"RNN", "as GRU"},
    {"ReduceMax", "keepdims 0 or 1"},
    {"ReduceMean", "keepdims 0 or 1"},
    {"ReduceMin", "keepdims 0 or 1"},
    {"ReduceProd", "keepdims 0 or 1"},
    {"ReduceSum", "keepdims 0 or 1"},
    {"ReduceL1", "keepdims 0 or 1"},
    {"ReduceL2", "keepdims 0 or 1"},
    {"ReduceLogSum", "keepdims 0 or 1"},
    {"ReduceLogSumExp", "keepdims 0 or 1"},
    {"ReduceSumSquare", "keepdims 0 or 1"},
    {"QuantizeLinear", "scales and zero points constants"},
    {"DequantizeLinear", "scales and zero points constants"},
    {"QLinearConv", "scales and zero points constants; the filter's zero point 0"},
};

}  // namespace

// The bryndal:: qualifier is needed: inside the class scope the bare name finds this member, which
// takes no arguments, and the call would not compile.
OperatorList ProtographLoader::supported_operators() {
  return bryndal::supported_operators(handlers().names(), "import_", {}, kNotes);
}

// Reaches the static member without a loader object, so listing needs no model.
OperatorList bryndal_protograph_operators() { return ProtographLoader::supported_operators(); }

}  // namespace bryndal
