// The runtime's 16-bit tanh and sigmoid: the input rescaled to steps of
// 1/(3 x 4096), then a table of sigmoid(i/24) in steps of 2^-16 read
// between its entries, tanh(x) taken as 2 sigmoid(2x) - 1. Its results lie
// up to three steps from the functions' rounded values.

#include <array>
#include <cstdint>
#include <cstdlib>

#include "compute/activation_table.h"
#include "compute/operands.h"

namespace bryndal::model_check::detail {
namespace {

// Only inputs from 0 upwards are tabulated: entry 0 is 32768, half of 2^16, and negative inputs
// are mirrored by the callers. Values never decrease along the table, which the unsigned `high -
// low` below depends on. The last entry is read only as the upper neighbour of entry 254.
constexpr std::array<std::uint32_t, 256> kSigmoidTable{{
    32768, 33451, 34133, 34813, 35493, 36169, 36843, 37513, 38180, 38841, 39498, 40149,
    40794, 41432, 42064, 42688, 43304, 43912, 44511, 45102, 45683, 46255, 46817, 47369,
    47911, 48443, 48964, 49475, 49975, 50464, 50942, 51409, 51865, 52311, 52745, 53169,
    53581, 53983, 54374, 54755, 55125, 55485, 55834, 56174, 56503, 56823, 57133, 57433,
    57724, 58007, 58280, 58544, 58800, 59048, 59288, 59519, 59743, 59959, 60168, 60370,
    60565, 60753, 60935, 61110, 61279, 61441, 61599, 61750, 61896, 62036, 62172, 62302,
    62428, 62549, 62666, 62778, 62886, 62990, 63090, 63186, 63279, 63368, 63454, 63536,
    63615, 63691, 63765, 63835, 63903, 63968, 64030, 64090, 64148, 64204, 64257, 64308,
    64357, 64405, 64450, 64494, 64536, 64576, 64614, 64652, 64687, 64721, 64754, 64786,
    64816, 64845, 64873, 64900, 64926, 64950, 64974, 64997, 65019, 65039, 65060, 65079,
    65097, 65115, 65132, 65149, 65164, 65179, 65194, 65208, 65221, 65234, 65246, 65258,
    65269, 65280, 65291, 65301, 65310, 65319, 65328, 65337, 65345, 65352, 65360, 65367,
    65374, 65381, 65387, 65393, 65399, 65404, 65410, 65415, 65420, 65425, 65429, 65433,
    65438, 65442, 65445, 65449, 65453, 65456, 65459, 65462, 65465, 65468, 65471, 65474,
    65476, 65479, 65481, 65483, 65485, 65488, 65489, 65491, 65493, 65495, 65497, 65498,
    65500, 65501, 65503, 65504, 65505, 65507, 65508, 65509, 65510, 65511, 65512, 65513,
    65514, 65515, 65516, 65517, 65517, 65518, 65519, 65520, 65520, 65521, 65522, 65522,
    65523, 65523, 65524, 65524, 65525, 65525, 65526, 65526, 65526, 65527, 65527, 65528,
    65528, 65528, 65529, 65529, 65529, 65529, 65530, 65530, 65530, 65530, 65531, 65531,
    65531, 65531, 65531, 65532, 65532, 65532, 65532, 65532, 65532, 65533, 65533, 65533,
    65533, 65533, 65533, 65533, 65533, 65534, 65534, 65534, 65534, 65534, 65534, 65534,
    65534, 65534, 65534, 65535
}};

// The input's multiplier and right shift into the table's steps, as
// 15 bits of multiplier at least half full.
struct InputRescale {
  std::int64_t multiplier = 0;
  // Counts the doublings applied to the multiplier, which table_steps takes back; it runs from 0
  // to 31.
  int shift = 0;
};

InputRescale input_rescale(double scale) {
  InputRescale out;
  double multiplier = scale * 4096.0 * 3.0;
  // Doubles until the multiplier passes 16383.5, to keep as many significant bits as possible. A
  // scale of 1/4096 starts at 3 and ends at 24576 after 13 doublings. The bound on the shift ends
  // the loop for tiny scales, and a large scale is left undoubled.
  while (multiplier <= 32767.0 / 2.0 && out.shift <= 30) {
    ++out.shift;
    multiplier *= 2.0;
  }
  out.multiplier = static_cast<std::int64_t>(multiplier);
  return out;
}

// The stored input in the table's steps; the product wraps in 32 bits as
// the runtime's does.
std::int32_t table_steps(std::int32_t stored, const InputRescale& rescale) {
  // Half of the divisor makes the right shift round to nearest; a shift of 0 is treated apart
  // because 1 << -1 is undefined. With multiplier 24576 and shift 13, a stored 4096 (1.0 at scale
  // 1/4096) becomes 12288, which is 1.0 in steps of 1/12288.
  const std::int64_t round = rescale.shift > 0 ? std::int64_t{1} << (rescale.shift - 1) : 0;
  const auto product = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(static_cast<std::int64_t>(stored) * rescale.multiplier + round));
  return product >> rescale.shift;
}

std::int32_t tanh_of(std::int32_t x) {
  // The 64-bit llabs also takes the lowest int32, whose magnitude 2^31 does not fit in int32 but
  // does in uint32.
  const std::uint32_t magnitude = static_cast<std::uint32_t>(std::llabs(x));
  // The table is read at 2x, so one entry spans 256 input steps (48 entries per unit of x, 12288
  // steps per unit); the low 8 bits are the position between two entries.
  const std::uint32_t entry = magnitude >> 8;
  // From entry 255 on there is no upper neighbour to read, so the result saturates; it ends as
  // 32767, or -32767 for negative x.
  std::int64_t result = 0xFFFFLL << 8;
  if (entry < 255) {
    const std::uint32_t low = kSigmoidTable[entry];
    const std::uint32_t high = kSigmoidTable[entry + 1];
    result = (std::int64_t{low} << 8) + std::int64_t{magnitude & 0xFF} * (high - low);
  }
  // In units of 2^-24, subtracting 2^23 and dropping 8 bits yields 2s - 1 in steps of 2^-15. For x
  // = 12288, entry 48 holds 57724 and the result is 24956; x = -12288 gives -24956. The extra -1
  // rounds negative halves away from zero, keeping the two sides symmetric.
  result = x >= 0 ? result - (1 << 23) + (1 << 7) : -result + (1 << 23) + (1 << 7) - 1;
  return static_cast<std::int32_t>(result >> 8);
}

std::int32_t sigmoid_of(std::int32_t x) {
  const std::uint32_t magnitude = static_cast<std::uint32_t>(std::llabs(x));
  // Read at x rather than 2x, so an entry spans 512 steps, twice as many as in tanh_of.
  const std::uint32_t entry = magnitude >> 9;
  std::int64_t result = 0x7FFFLL << 10;
  if (entry < 255) {
    const std::uint32_t low = kSigmoidTable[entry];
    const std::uint32_t high = kSigmoidTable[entry + 1];
    result = (std::int64_t{low} << 9) + std::int64_t{magnitude & 0x1FF} * (high - low);
  }
  // Negative x uses 1 - sigmoid(|x|), with 2^25 standing for 1. For x = 12288, entry 24 holds
  // 47911 and gives 23956; x = -12288 gives 8812, and the two add up to 32768. Saturated inputs
  // end at 32767 and 1.
  result = x >= 0 ? result + (1 << 9) : (1 << 25) - result + (1 << 9) - 1;
  return static_cast<std::int32_t>(result >> 10);
}

}  // namespace

bool computes_by_activation_table(const Layer& layer, const TensorValues& input) {
  if (layer.type != ElementType::int16 || input.type != ElementType::int16 ||
      !per_tensor_quantised(layer) || !per_tensor_quantised(input))
    return false;
  // tanh_of and sigmoid_of produce steps of 2^-15 around 0 and never look at the layer's
  // quantisation, so it must match exactly. The last bound keeps the multiplier in input_rescale
  // below 2^31.
  return layer.quant.zero_point[0] == 0 && layer.quant.scale[0] == 1.0f / 32768.0f &&
         input.quant.zero_point[0] == 0 && input.quant.scale[0] > 0.0f &&
         static_cast<double>(input.quant.scale[0]) * 3.0 * 4096.0 < 2147483648.0;
}

TensorValues activation_by_table(const Layer& layer, const TensorValues& input, bool tanh) {
  // Depends on the input's scale alone, so it is worked out once for all elements.
  const InputRescale rescale = input_rescale(input.quant.scale[0]);
  std::vector<std::int32_t> out(input.stored.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::int32_t x = table_steps(input.stored[k], rescale);
    out[k] = tanh ? tanh_of(x) : sigmoid_of(x);
  }
  return finish_stored(layer, std::move(out));
}

}  // namespace bryndal::model_check::detail
