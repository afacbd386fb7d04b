// The README's lists of the operators no handler covers are kept in step
// with the importers' dispatch tables. Each list stands between the markers
// <!-- operators:KEY --> and <!-- end -->, as `NAME` entries sorted by name;
// an entry `PREFIX*` stands for every name with that prefix. On a mismatch
// the test prints the list the README should hold.

#include <onnx/defs/schema.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "bryndal/flatgraph_loader.h"
#include "bryndal/irgraph_loader.h"
#include "bryndal/protograph_loader.h"
#include "host/host_run.h"
#include "schema/tflite_generated.h"

namespace bryndal::host_test {
namespace {

using NameSet = std::set<std::string>;

// The `names` between the markers of one list, in the order written; no
// list is a test failure.
std::vector<std::string> readme_list(const std::string& key) {
  const std::string text = read_text(BRYNDAL_README);
  const std::string begin = "<!-- operators:" + key + " -->";
  const std::size_t start = text.find(begin);
  if (start == std::string::npos) {
    ADD_FAILURE() << "README.md has no list " << begin;
    return {};
  }
  const std::size_t end = text.find("<!-- end -->", start);
  if (end == std::string::npos) {
    ADD_FAILURE() << "the list " << key << " has no end marker";
    return {};
  }
  std::vector<std::string> names;
  for (std::size_t at = text.find('`', start); at < end; at = text.find('`', at)) {
    const std::size_t close = text.find('`', at + 1);
    names.push_back(text.substr(at + 1, close - at - 1));
    at = close + 1;
  }
  return names;
}

// The operation names a table has a handler for ("import_Conv" -> "Conv").
template <class Table>
NameSet handled(const Table& table) {
  NameSet names;
  for (const std::string& method : table.names()) names.insert(method.substr(table.prefix().size()));
  return names;
}

// What the README should list: `uncovered`, with every run of names that
// share a prefix of `groups` written as that prefix and a star.
std::vector<std::string> expected_entries(const NameSet& uncovered, const NameSet& universe,
                                          const std::vector<std::string>& groups) {
  std::vector<std::string> entries;
  NameSet grouped;
  for (const std::string& prefix : groups) {
    bool whole = true;
    for (const std::string& name : universe)
      if (name.starts_with(prefix) && !uncovered.count(name)) whole = false;
    if (!whole) continue;
    entries.push_back(prefix + "*");
    for (const std::string& name : uncovered)
      if (name.starts_with(prefix)) grouped.insert(name);
  }
  for (const std::string& name : uncovered)
    if (!grouped.count(name)) entries.push_back(name);
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string as_markdown(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& entry : entries) text += (text.empty() ? "`" : ", `") + entry + "`";
  return text;
}

// Checks one README list against the names no handler covers.
void expect_list(const std::string& key, const NameSet& uncovered, const NameSet& universe,
                 const std::vector<std::string>& groups = {}) {
  SCOPED_TRACE(key);
  const std::vector<std::string> listed = readme_list(key);
  NameSet claimed;
  for (const std::string& entry : listed) {
    if (!entry.ends_with("*")) {
      EXPECT_TRUE(uncovered.count(entry)) << entry << " is listed but should not be";
      claimed.insert(entry);
      continue;
    }
    const std::string prefix = entry.substr(0, entry.size() - 1);
    bool any = false;
    for (const std::string& name : universe) {
      if (!name.starts_with(prefix)) continue;
      any = true;
      EXPECT_TRUE(uncovered.count(name)) << entry << " covers " << name << ", which should not be listed";
      claimed.insert(name);
    }
    EXPECT_TRUE(any) << entry << " matches no operator";
  }
  for (const std::string& name : uncovered)
    EXPECT_TRUE(claimed.count(name)) << name << " should be listed but is not";
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end())) << "the list is not sorted";
  const std::vector<std::string> expected = expected_entries(uncovered, universe, groups);
  EXPECT_EQ(listed, expected) << "README.md should list, between its markers:\n"
                              << as_markdown(expected);
}

TEST(ReadmeLimits, TfliteListsTheBuiltinOperatorsReportedUnsupported) {
  // A built-in operator is reported unsupported when its entry is one of the
  // reporters, CUSTOM's included, or when it has no entry (the fallback).
  NameSet reporters = {"CUSTOM"};
#define BRYNDAL_NAME_OF(NAME) reporters.insert(#NAME);
  BRYNDAL_TFLITE_REPORTED_OPERATORS(BRYNDAL_NAME_OF)
#undef BRYNDAL_NAME_OF
  const NameSet table = handled(FlatgraphLoader::handlers());
  NameSet universe, uncovered;
  for (const tflite::BuiltinOperator op : tflite::EnumValuesBuiltinOperator()) {
    if (op == tflite::BuiltinOperator::PLACEHOLDER_FOR_GREATER_OP_CODES) continue;
    const std::string name = tflite::EnumNameBuiltinOperator(op);
    universe.insert(name);
    if (!table.count(name) || reporters.count(name)) uncovered.insert(name);
  }
  EXPECT_TRUE(uncovered.count("CUSTOM"));
  EXPECT_FALSE(uncovered.count("CONV_2D"));
  expect_list("tflite", uncovered, universe, {"STABLEHLO_"});
}

TEST(ReadmeLimits, OnnxListsTheStandardOperatorTypesOutsideTheDispatchTable) {
  const NameSet table = handled(ProtographLoader::handlers());
  NameSet universe, uncovered;
  for (const onnx::OpSchema& schema : onnx::OpSchemaRegistry::get_all_schemas()) {
    if (!schema.domain().empty() && schema.domain() != "ai.onnx") continue;
    universe.insert(schema.Name());
    if (!table.count(schema.Name())) uncovered.insert(schema.Name());
  }
  EXPECT_TRUE(uncovered.count("HardSigmoid"));
  EXPECT_FALSE(uncovered.count("Conv"));
  expect_list("onnx", uncovered, universe);
}

TEST(ReadmeLimits, IrListsTheOperationsOfTheHandlerTable) {
  // IR graphs have no closed set of operations: the README lists those with
  // a handler, and every other one is refused or passed through.
  const NameSet table = handled(IrgraphLoader::handlers());
  EXPECT_TRUE(table.count("Conv"));
  expect_list("ir", table, table);
}

}  // namespace
}  // namespace bryndal::host_test
