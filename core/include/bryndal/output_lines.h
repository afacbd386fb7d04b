#pragma once
#pragma GCC visibility push(default)

// Progress, statistics and warnings are whole lines on standard output, the
// same for every module. Each line is flushed as it is written, so what a
// conversion printed stands in order before the message of a failure that
// follows it.

#include <string_view>

namespace bryndal {

// Writes the text and a line end.
void print_line(std::string_view line);

// Writes "WARNING: " followed by the text, as one line. The few warnings that
// begin otherwise ("Warning!", "[warning]") keep their own text through
// print_line.
void print_warning(std::string_view text);

}  // namespace bryndal

#pragma GCC visibility pop
