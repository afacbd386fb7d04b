// The loader's shared helpers: message filling, output lines, text checks,
// the clamp to [-1, 1] a quantised output may hold by itself, and the
// readers of a tensor.

#include <cmath>
#include <optional>
#include <utility>

#include "bryndal/lowerings.h"
#include "bryndal/operation_names.h"
#include "loader_support.h"

namespace bryndal::flatgraph {

// Fills the first "%s" or "%d" only, and both take the same text. A '%' before any other character
// is stepped over, so "50% of %s" is filled at the second '%'. There is no "%%" escape: "%%s"
// keeps its first '%' and loses the rest to the value.
std::string fill_message(std::string_view pattern, std::string_view value) {
  std::string text(pattern);
  std::size_t at = text.find('%');
  while (at != std::string::npos && at + 1 < text.size() && text[at + 1] != 's' &&
         text[at + 1] != 'd')
    at = text.find('%', at + 1);
  // A pattern without a placeholder, or one whose last candidate is a closing '%', comes back
  // unchanged and the value is dropped.
  if (at == std::string::npos || at + 1 >= text.size()) return text;
  return text.replace(at, 2, value);
}

std::string fill_message(std::string_view pattern, std::int64_t value) {
  return fill_message(pattern, std::to_string(value));
}

// Decodes each sequence to its code point, because the bit patterns alone would let overlong forms
// and surrogates through. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      code = lead & 0x07;
    } else {
      // A continuation byte (0x80 to 0xBF) in the lead position ends here, as does 0xF8 or above.
      return false;
    }
    // The last continuation byte sits at i + extra, so a sequence cut off by the end of the text
    // fails before it is read.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    // The smallest value is looked up by sequence length: C0 80 decodes to 0, below the 0x80 that
    // two bytes must reach, and is refused.
    if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// The result views the string held behind find_op, so it must not outlive that string. A record
// without an op gives an empty view.
std::string_view op_of(const NodeAttributes& record) {
  const std::string* op = record.find_op();
  return op ? std::string_view(*op) : std::string_view();
}

// Only prints a line; the caller carries on with the import.
void note_constant_input(const FlatgraphLoader& loader, const tflite::Operator& op,
                         const NodeAttributes& data) {
  if (data.has("np_tensor"))
    print_line(fill_message(loader.calc_not_implemented_message, loader.builtin_name(op)));
}

// The returned function holds the loader by reference and must not outlive it. It looks through
// all the model's tensors, including those with no node in the graph yet.
NameReserved model_tensor_names(const FlatgraphLoader& loader) {
  return [&loader](std::string_view candidate) {
    for (std::size_t t = 0; t < loader.tensor_count(); ++t)
      if (loader.tensor_name(static_cast<std::int64_t>(t)) == candidate) return true;
    return false;
  };
}

// Names in planned are chosen but not yet in the graph, where the search could not see them.
std::string free_node_name(const FlatgraphLoader& loader, const std::string& base,
                           const std::set<std::string>& planned) {
  const NameReserved tensors = model_tensor_names(loader);
  return bryndal::free_node_name(loader.nxgraph, base, [&](std::string_view candidate) {
    return planned.count(std::string(candidate)) != 0 || tensors(candidate);
  });
}

namespace {

// The stored range of an integer output type.
std::optional<std::pair<std::int64_t, std::int64_t>> stored_range(DType type) {
  if (type == DType::int8) return std::pair<std::int64_t, std::int64_t>{-128, 127};
  if (type == DType::uint8) return std::pair<std::int64_t, std::int64_t>{0, 255};
  if (type == DType::int16) return std::pair<std::int64_t, std::int64_t>{-32768, 32767};
  return std::nullopt;
}

}  // namespace

// True when storing the output already cuts it at -1 and 1, so both bounds must land on or beyond
// the ends of the type. For int8 with zero point 0, scale 1/128 gives -128 and 128 and holds;
// scale 1/127 gives -127, leaving -128 to stand for a value below -1.
bool clamp_to_one_holds_by_itself(const NodeAttributes& record, DType type) {
  const auto range = stored_range(type);
  const std::optional<QuantParams> quant = QuantParams::read(record);
  if (!range || !quant || quant->quant_scale.size() != 1) return false;
  const double scale = quant->quant_scale.as_doubles().front();
  const std::int64_t zero = quant->zero_point.as_int64s().front();
  // Written as a negation so that a NaN scale is refused too.
  if (!(scale > 0) || !std::isfinite(scale)) return false;
  return zero + std::llround(-1.0 / scale) <= range->first &&
         zero + std::llround(1.0 / scale) >= range->second;
}

// Asks for one positive finite scale but not for its reach: int8 with scale 0.05 passes here, yet
// fails clamp_to_one_holds_by_itself. Float types give false.
bool clamps_to_one_in_real_numbers(const NodeAttributes& record, DType type) {
  const std::optional<QuantParams> quant = QuantParams::read(record);
  if (!stored_range(type) || !quant || quant->quant_scale.size() != 1) return false;
  const double scale = quant->quant_scale.as_doubles().front();
  return scale > 0 && std::isfinite(scale);
}

// For a type other than float32 the clamp runs between a dequantise and a quantise node. The last
// node takes the given name, so whatever reads that name gets the clamped result.
void add_clamp_to_one(FlatgraphLoader& loader, const std::string& name, const std::string& x,
                      const Ints& shape, DType type, const NodeAttributes& quantisation) {
  const NameReserved reserved = model_tensor_names(loader);
  if (type == DType::float32) {
    lower_clamp(loader.nxgraph, name, x, -1.0, 1.0, shape, std::nullopt, reserved);
    return;
  }
  std::set<std::string> planned;
  const std::string real = free_node_name(loader, name + "_bd_real", planned);
  // The first name is not in the graph until its node is added below, so it is recorded before the
  // second is chosen.
  planned.insert(real);
  const std::string clamped = free_node_name(loader, name + "_bd_clamped", planned);
  add_node_reading(loader.nxgraph, real,
                   {{"op", std::string(ops::kDequant)},
                    {"x", NodeRef{x}},
                    {"datatype", DType::float32},
                    {"output_shape", shape}},
                   {x});
  lower_clamp(loader.nxgraph, clamped, real, -1.0, 1.0, shape, std::nullopt, reserved);
  NodeAttributes stored{{"op", std::string(ops::kQuant)},
                        {"x", NodeRef{clamped}},
                        {"datatype", type},
                        {"format", std::string("none")},
                        {"output_shape", shape}};
  // Only the keys present are copied, so the stored node declares no parameter that the given
  // quantisation lacks.
  for (const char* key : {"quant_scale", "zero_point", "quant_axis"})
    if (quantisation.has(key)) stored.set(key, quantisation.at(key));
  add_node_reading(loader.nxgraph, name, stored, {clamped});
}

void refuse_clamp_to_one(const std::string& where, const std::string& what,
                         const NodeAttributes& quantisation, DType type,
                         const std::string& subject) {
  // The scale is blamed only where an integer output does carry quantisation; otherwise the
  // shorter message stands.
  const bool quantised = stored_range(type) && QuantParams::read(quantisation);
  raise_value_error(where + what + " cannot be written: no layer clamps to [-1, 1]" +
                        (quantised ? ", and the output is not quantised with one positive scale"
                                   : ""),
                    subject);
}

// Gives one entry per input position, in operator order: an operator that multiplies a tensor by
// itself appears twice, with positions 0 and 1. Being a model output does not count as a reader.
std::vector<Reader> readers_of(const FlatgraphLoader& loader, std::int32_t tensor) {
  std::vector<Reader> readers;
  for (std::size_t o = 0; o < loader.operator_count(); ++o) {
    const tflite::Operator& op = loader.operator_at(static_cast<std::int64_t>(o));
    for (std::size_t k = 0; k < loader.input_count(op); ++k)
      if (loader.input_tensor(op, k) == tensor) readers.push_back({&op, o, k});
  }
  return readers;
}

}  // namespace bryndal::flatgraph
