#pragma once
#pragma GCC visibility push(default)

// What an importer converts, for a user who asks before converting: every
// operator of its dispatch table that has a converting handler, with the
// constraints that handler checks.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bryndal {

struct OperatorSupport {
  std::string name;
  std::string constraints;  // empty: none beyond the format's own rules
};
using OperatorList = std::vector<OperatorSupport>;

// One operator's constraints, as an importer states them beside its table.
struct OperatorNote {
  std::string_view name;
  std::string_view constraints;
};

// The operators of a dispatch table's method names ("import_CONV_2D"), less
// `reported` (handlers that only report an operator as unsupported), in
// name order, each with its note. A note naming no operator of the table is
// a lookup error: the notes and the table cannot drift apart unseen.
OperatorList supported_operators(const std::vector<std::string>& method_names,
                                 std::string_view prefix,
                                 std::span<const std::string_view> reported,
                                 std::span<const OperatorNote> notes);

}  // namespace bryndal

#pragma GCC visibility pop
