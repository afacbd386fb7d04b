// The loader's shared helpers: message filling, output lines, text checks.


#include "loader_support.h"

namespace bryndal::flatgraph {

std::string fill_message(std::string_view pattern, std::string_view value) {
  std::string text(pattern);
  std::size_t at = text.find('%');
  while (at != std::string::npos && at + 1 < text.size() && text[at + 1] != 's' &&
         text[at + 1] != 'd')
    at = text.find('%', at + 1);
  if (at == std::string::npos || at + 1 >= text.size()) return text;
  return text.replace(at, 2, value);
}

std::string fill_message(std::string_view pattern, std::int64_t value) {
  return fill_message(pattern, std::to_string(value));
}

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
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

std::string_view op_of(const NodeAttributes& record) {
  const std::string* op = record.find_op();
  return op ? std::string_view(*op) : std::string_view();
}

void note_constant_input(const FlatgraphLoader& loader, const tflite::Operator& op,
                         const NodeAttributes& data) {
  if (data.has("np_tensor"))
    print_line(fill_message(loader.calc_not_implemented_message, loader.builtin_name(op)));
}

NameReserved model_tensor_names(const FlatgraphLoader& loader) {
  return [&loader](std::string_view candidate) {
    for (std::size_t t = 0; t < loader.tensor_count(); ++t)
      if (loader.tensor_name(static_cast<std::int64_t>(t)) == candidate) return true;
    return false;
  };
}

std::string free_node_name(const FlatgraphLoader& loader, const std::string& base,
                           const std::set<std::string>& planned) {
  const NameReserved tensors = model_tensor_names(loader);
  return bryndal::free_node_name(loader.nxgraph, base, [&](std::string_view candidate) {
    return planned.count(std::string(candidate)) != 0 || tensors(candidate);
  });
}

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
