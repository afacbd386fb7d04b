// What the IR handlers check, said per operation for --list-operators.
// Each note names an operation of the dispatch table (a note without one
// fails the listing and its test).

#include <string_view>

#include "bryndal/irgraph_loader.h"
#include "bryndal/operator_support.h"

namespace bryndal {
namespace {

constexpr OperatorNote kNotes[] = {
    {"Max", "a reduction over constant axes only; no element-wise Max of two tensors"},
    {"Min", "a reduction over constant axes only; no element-wise Min of two tensors"},
};

}  // namespace

OperatorList IrgraphLoader::supported_operators() {
  return bryndal::supported_operators(handlers().names(), "import_", {}, kNotes);
}

OperatorList bryndal_irgraph_operators() { return IrgraphLoader::supported_operators(); }

}  // namespace bryndal
