#include "bryndal/output_lines.h"

#include <iostream>

namespace bryndal {

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f && byte != '\\') {
      out += c;
      continue;
    }
    out += '\\';
    switch (byte) {
      case '\\': out += '\\'; break;
      case '\a': out += 'a'; break;
      case '\b': out += 'b'; break;
      case '\f': out += 'f'; break;
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      case '\v': out += 'v'; break;
      default:
        out += static_cast<char>('0' + (byte >> 6));
        out += static_cast<char>('0' + ((byte >> 3) & 7));
        out += static_cast<char>('0' + (byte & 7));
    }
  }
  return out;
}

void print_line(std::string_view line) { std::cout << printable(line) << '\n' << std::flush; }

void print_lines(std::string_view text) {
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    print_line(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

void print_warning(std::string_view text) {
  std::cout << "WARNING: " << printable(text) << '\n' << std::flush;
}

}  // namespace bryndal
