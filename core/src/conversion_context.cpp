#include "bryndal/conversion_context.h"

#include <iostream>

#include "bryndal/error.h"

namespace bryndal {
namespace {

// One per thread, so that two conversions in two threads keep apart; it is
// only ever set for the length of a scope.
thread_local ConversionContext current_context;

}  // namespace

ConversionScope::ConversionScope(const ConversionContext& context) : previous_(current_context) {
  if (context.output) current_context.output = context.output;
  if (context.stop) current_context.stop = context.stop;
  if (context.verbose) current_context.verbose = true;
  if (context.model_digest) current_context.model_digest = context.model_digest;
}

ConversionScope::~ConversionScope() { current_context = previous_; }

std::ostream& conversion_output() {
  return current_context.output ? *current_context.output : std::cout;
}

bool conversion_verbose() { return current_context.verbose; }

std::optional<std::uint32_t>* conversion_model_digest() { return current_context.model_digest; }

void check_stopped() {
  if (current_context.stop && current_context.stop->load(std::memory_order_relaxed))
    throw Error(ErrorKind::interrupted, "the conversion was interrupted; nothing was written");
}

}  // namespace bryndal
