#pragma once
#pragma GCC visibility push(default)

// Progress, statistics and warnings are whole lines on the conversion's
// output (standard output unless the host gives a stream of its own, see
// conversion_context.h), the same for every module. Each line is flushed as it is written, so what a
// conversion printed stands in order before the message of a failure that
// follows it.

#include <string>
#include <string_view>

#include "bryndal/error.h"

namespace bryndal {

// Writes the text, printable, and a line end.
void print_line(std::string_view line);

// Writes each line of a text of several lines (a dump of a record) as
// print_line writes one.
void print_lines(std::string_view text);

// Writes a text of several lines that its maker escaped already, as it
// stands: a protobuf text dump, whose strings show every byte that is not
// printable ASCII, and the backslash, as an escape. Escaped again, a
// backslash in a name would print doubled.
void print_escaped_lines(std::string_view text);

// Writes "WARNING: " followed by the text, as one line. The few warnings that
// begin otherwise ("Warning!", "[warning]") keep their own text through
// print_line.
void print_warning(std::string_view text);

}  // namespace bryndal

#pragma GCC visibility pop
