/*
 * Writes text to the conversion's output stream and flushes after every line, with printable
 * applied everywhere except in print_escaped_lines, which passes its text on unchanged.
 */
#include "bryndal/output_lines.h"

#include <ostream>

#include "bryndal/conversion_context.h"

namespace bryndal {

void print_line(std::string_view line) {
  conversion_output() << printable(line) << '\n' << std::flush;
}

void print_lines(std::string_view text) {
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    print_line(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return;
    // A trailing newline gives one more, empty line: "a\n" prints "a" and then "".
    start = end + 1;
  }
}

void print_escaped_lines(std::string_view text) {
  conversion_output() << text << '\n' << std::flush;
}

void print_warning(std::string_view text) {
  conversion_output() << "WARNING: " << printable(text) << '\n' << std::flush;
}

}  // namespace bryndal
