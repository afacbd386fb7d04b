// What the TensorFlow Lite handlers check, said per operator for
// --list-operators. Each note names an operator of the dispatch table (a
// note without one fails the listing and its test).

#include <array>
#include <string_view>

#include "bryndal/flatgraph_loader.h"
#include "bryndal/operator_support.h"

namespace bryndal {
namespace {

// Shared by operators that move, pick or pool stored integers without rescaling them, so the
// output's scale and zero point have to give each integer the meaning it had in the input. For
// example, a stored 10 at scale 0.5 and zero point 0 stands for 5.0; the same 10 read at scale
// 0.25 would stand for 2.5. The two resize rows spell the condition out themselves because they
// join it to a rule about the size.
constexpr std::string_view kStoredValues =
    "computes on stored values: a quantised output must be quantised like the input";

// This is the wording for the type rule that refuse_unpaired_operator_types applies to ADD, SUB,
// MUL, MEAN, TANH and LOGISTIC: an int8 input with a uint8 output is refused, as are two data
// inputs of different quantised types. The array of the same name in operator_pairings.cpp is a
// separate object, holding the uint8, int8 and int16 pairs that rule compares against, so a change
// to those pairs for one of these operators has to be matched in the words here.
constexpr std::string_view kSameType = "quantised: data and output of one type";

// An operator may have several rows, as ADD, PAD and SOFTMAX do, each stating a separate
// condition. The rows are text and enforce nothing, so a limit changed in a handler or in
// operator_pairings.cpp must be changed here too. Take ADD's 16-bit row: two int8 inputs of scale
// 1 and zero point 0 reach -256, which at an output scale of 0.01 and zero point 0 is 25600 steps
// and passes, while at 0.005 it is 51200, past 32767, and is refused. SUB's limit is met when the
// larger input scale is 2^19 times the output scale, since 2 * 2^19 / 2^20 is 1.
constexpr OperatorNote kNotes[] = {
    {"AVERAGE_POOL_2D", kStoredValues},
    {"MAX_POOL_2D", kStoredValues},
    {"CONV_2D",
     "float32; float32 data by int8 filters; uint8 by uint8 and an int32 bias; int8 by int8 and "
     "an int32 bias; int16 by int8 and an int64 bias, or an int32 one where its options' "
     "quantized_bias_type is int32, never a bias of another type than they name "
     "(FULLY_CONNECTED also uint8 into int16); input scale times filter scale over output scale "
     "below 2^30 as TensorFlow Lite's kernels take it (8-bit: sums, shifted by it, within int32 "
     "in FULLY_CONNECTED, and in the others where the kernels' shift, of the scales' float32 "
     "product, or their bias, as stored, is not the layers'; int16: sums rescaled within int32, "
     "and sums the kernels keep in int32, of an "
     "int32 bias or of none where the options name int32 or of FULLY_CONNECTED, shifted within "
     "int32); int8 filters with zero point 0, per-channel scales along the output channels; a "
     "bias scale of input scale times filter scale and a bias zero point of 0; fused RELU, "
     "RELU6, RELU_N1_TO_1"},
    {"DEPTHWISE_CONV_2D",
     "as CONV_2D; a depth multiplier that divides the output channels equals them over the "
     "input channels; int16: a positive one that divides them"},
    {"TRANSPOSE_CONV", "as CONV_2D; SAME: an output padded as for the input it has"},
    {"FULLY_CONNECTED", "as CONV_2D"},
    {"BATCH_TO_SPACE_ND",
     "only around a convolution, as its dilation (a Conv1D's EXPAND_DIMS and RESHAPE between)"},
    {"SPACE_TO_BATCH_ND",
     "only around a convolution, as its dilation (a Conv1D's EXPAND_DIMS and RESHAPE between)"},
    {"BATCH_MATMUL", "adj_x, adj_y; constant or computed operands; quantised: int8 only"},
    {"SOFTMAX", "quantised: beta 1 only"},
    {"POW", "float32 only"},
    {"SQUARE", "float32 only"},
    {"ADD_N", "float32 only"},
    {"LOG", "float32 only"},
    {"RSQRT", "quantised: int8 only"},
    {"SQUARED_DIFFERENCE", "quantised: int8 only"},
    {"MAXIMUM", "float32; quantised (int8, uint8): as a relu or relu6 clamp, or of two tensors "
                "quantised like the output"},
    {"MINIMUM", "float32; quantised (int8, uint8): as a relu6 clamp, or of two tensors "
                "quantised like the output"},
    {"REVERSE_V2", "along constant axes"},
    {"REVERSE_V2", kStoredValues},
    {"UNIDIRECTIONAL_SEQUENCE_LSTM", "float32; no auxiliary input"},
    {"BIDIRECTIONAL_SEQUENCE_LSTM", "float32; no auxiliary input"},
    {"UNIDIRECTIONAL_SEQUENCE_RNN", "float32; no auxiliary input"},
    {"BIDIRECTIONAL_SEQUENCE_RNN", "float32; no auxiliary input"},
    {"RELU_0_TO_1", "quantised: int8, uint8"},
    {"RELU_N1_TO_1", "quantised: int8, uint8"},
    {"CONCATENATION", "no fused activation; int16: quantised like the inputs"},
    {"RESHAPE", kStoredValues},
    {"SQUEEZE", kStoredValues},
    {"TRANSPOSE", kStoredValues},
    {"PAD", "zero points equal across channels"},
    {"PAD", kStoredValues},
    {"PADV2", "the fill quantised like the output"},
    {"FILL", "the fill quantised like the output"},
    {"SLICE", "no negative begin"},
    {"SLICE", kStoredValues},
    {"STRIDED_SLICE",
     "no negative stride on a shrunk axis or beside offset ends; no offset end beside a begin "
     "mask"},
    {"SPLIT", kStoredValues},
    {"SPLIT_V", kStoredValues},
    {"RESIZE_BILINEAR", "a size above 0; computes on stored values when quantised; int16: only where "
                        "TensorFlow Lite's samples on 1/1024ths of a pixel keep it within one step "
                        "of the exact ones"},
    {"RESIZE_NEAREST_NEIGHBOR", "a size above 0; computes on stored values when quantised"},
    {"SUM", "quantised: only where the output is quantised otherwise than the input"},
    {"REDUCE_MAX", "quantised: only where the output is quantised like the input"},
    {"REDUCE_MIN", "quantised: only where the output is quantised like the input"},
    {"REDUCE_PROD", "float32 only; a product of integer constants folds"},
    {"LOG_SOFTMAX", "float32; quantised forms are refused"},
    {"DEPTH_TO_SPACE", kStoredValues},
    {"SPACE_TO_DEPTH", kStoredValues},
    {"TILE", kStoredValues},
    {"GELU", "float32; int8 and uint8 of one scale (both forms)"},
    {"GATHER", "constant indices, axis any, batch_dims 0; folded when the data is constant too; "
               "computed indices (an Embedding lookup) are refused"},
    {"GREATER", "folds constants only: no layer computes it; as part of selu or elu, computed"},
    {"GREATER_EQUAL", "folds constants only: no layer computes it"},
    {"LESS", "folds constants only: no layer computes it"},
    {"LESS_EQUAL", "folds constants only: no layer computes it"},
    {"LOGICAL_AND", "folds constants only: no layer computes it"},
    {"SELECT", "as SELECT_V2, its choices of one shape"},
    {"SELECT_V2", "folds constants; selu's and elu's selections, computed; a constant condition "
                  "between float32 values, computed by masks"},
    {"FLOOR", "folds constants only: no layer computes it"},
    {"CAST", "folds constants only: no layer computes it"},
    {"L2_NORMALIZATION", "folds constants only: no layer computes it; no fused activation"},
    // The operand types and rescales TensorFlow Lite's kernels compute as
    // defined (operator_pairings.cpp).
    {"ADD", kSameType},
    {"ADD", "8-bit: sums within 16 bits of output steps"},
    {"SUB", kSameType},
    {"SUB", "8-bit: a rescale of the difference below 1"},
    {"MUL", kSameType},
    {"MUL", "int16: products shifted by the rescale within int32; 8-bit: a rescale below 2^30, "
            "results with the output's zero point within 16 bits"},
    {"DIV", "quantised: int8 or int16 throughout"},
    {"MEAN", kSameType},
    {"SUM", "quantised: uint8 only"},
    {"SOFTMAX", "quantised: uint8 or int8 into its own type in steps of 2^-8 from the lowest, "
                "int16 into int16 steps of 2^-15 from 0"},
    {"TANH", kSameType},
    {"TANH", "int16: zero points 0, output steps of 2^-15, an input scale other than 2^-12 and "
             "2^-11"},
    {"LOGISTIC", kSameType},
    {"LOGISTIC", "int16: zero points 0, output steps of 2^-15, an input scale other than 2^-12"},
    {"EXP", "quantised: int8 only"},
    {"NEG", "quantised forms are refused"},
    {"PRELU", "quantised: uint8 or int8 throughout"},
    {"QUANTIZE", "float32 into uint8, int8, int16; uint8 into uint8, int8; int8 into uint8, int8; "
                 "int16 into int8, int16, int32; int32 into int8, int16"},
    {"DEQUANTIZE", "into float32"},
};

}  // namespace

// The operator names come from the handler table itself, so the listing follows the handlers as
// they are registered, and kNotes adds the conditions a name alone cannot show. Renaming or
// removing a handler therefore means changing its rows in kNotes as well. The notes and their
// strings have static storage, so views of them stay valid after this call returns.
OperatorList FlatgraphLoader::supported_operators() {
  // The bryndal:: qualifier is needed: inside this member function the plain name would find the
  // member itself, which takes no arguments, and the call would not compile.
  return bryndal::supported_operators(handlers().names(), "import_", reported_operators(), kNotes);
}

}  // namespace bryndal
