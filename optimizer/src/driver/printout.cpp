/*
 * Prints the model graph node by node for a person to step through, and reorders shape lists
 * between layouts. The printout walks the graph in topological order, reads records and tensors
 * without changing them, and takes one line of input after each printed node. The layout
 * conversion stands apart from it and uses only its arguments.
 */
#include <algorithm>
#include <cctype>
#include <string>

#include "bryndal/error.h"
#include "bryndal/operation_names.h"
#include "bryndal/optimizer.h"
#include "bryndal/output_lines.h"
#include "passes_support.h"

namespace bryndal {
namespace {

using passes::record_text;

std::string lower_case(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Where `letter` stands in `layout`; a layout without it, or one that puts
// it beyond the list, cannot say where that entry goes.
std::size_t letter_position(const std::string& layout, char letter, std::size_t list_size) {
  const std::size_t position = layout.find(letter);
  if (position == std::string::npos)
    raise_value_error("layout '" + layout + "' has no '" + std::string(1, letter) + "' dimension",
                      layout);
  // An empty list fails here for whichever layout is looked up first.
  if (position >= list_size)
    raise_value_error("layout '" + layout + "' puts '" + std::string(1, letter) + "' at position " +
                          std::to_string(position) + ", beyond a list of " +
                          std::to_string(list_size) + " entries",
                      layout);
  return position;
}

}  // namespace

void BryndalOptimizer::print_network(bool print_constants, bool print_tensors,
                                     std::istream& input) const {
  const ConversionScope scope(context_);
  for (const std::string& name : topological_sort(qz_nx_graph)) {
    const NodeAttributes& record = qz_nx_graph.node(name);
    // A skipped constant takes no input line; a record without an op is still printed.
    if (!print_constants && record.has("op") && record.op() == ops::kConstant) continue;
    print_line(name);
    print_lines(record_text(record));
    if (print_tensors) {
      // populate_tensors moved array data out of the records, so it is looked up here by node
      // name.
      if (auto entry = tensor_dict.find(name); entry != tensor_dict.end())
        print_lines(entry->second.to_string());
    }
    // Two empty lines between nodes.
    print_line("");
    print_line("");
    std::string line;
    // The text of the line is ignored. The last node waits too, so input needs one line per
    // printed node.
    if (!std::getline(input, line))
      throw Error(
          ErrorKind::io,
          "print_network: input ended after node '" + name + "', before the printout finished",
          name);
  }
}

// Only n and c are looked up; the other entries keep their relative order whatever their letters.
// {1, 224, 200, 3} from NHWC to NCHW gives rest {224, 200} and result {1, 3, 224, 200}.
std::vector<std::int64_t> convert_format(const std::vector<std::int64_t>& shape, std::string from,
                                         std::string to) {
  from = lower_case(std::move(from));
  to = lower_case(std::move(to));
  const std::size_t in_n = letter_position(from, 'n', shape.size());
  const std::size_t in_c = letter_position(from, 'c', shape.size());
  const std::size_t out_n = letter_position(to, 'n', shape.size());
  const std::size_t out_c = letter_position(to, 'c', shape.size());

  std::vector<std::int64_t> rest;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (i != in_n && i != in_c) rest.push_back(shape[i]);

  std::vector<std::int64_t> result(shape.size());
  // Never runs past rest: out_n and out_c are different positions inside the list, leaving exactly
  // rest.size() others.
  auto next = rest.begin();
  for (std::size_t i = 0; i < result.size(); ++i) {
    if (i == out_n)
      result[i] = shape[in_n];
    else if (i == out_c)
      result[i] = shape[in_c];
    else
      result[i] = *next++;
  }
  return result;
}

}  // namespace bryndal
