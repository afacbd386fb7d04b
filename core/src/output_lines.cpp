#include "bryndal/output_lines.h"

#include <iostream>

namespace bryndal {

void print_line(std::string_view line) { std::cout << line << '\n' << std::flush; }

void print_warning(std::string_view text) {
  std::cout << "WARNING: " << text << '\n' << std::flush;
}

}  // namespace bryndal
