#pragma once
#pragma GCC visibility push(default)

#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace bryndal {

class BryndalOptimizer;

// One pass call of the optimisation sequence.
struct PassStep {
  int step = 0;               // steps that share a number share their guard
  std::string_view name;      // the pass's method name
  std::string_view skip_key;  // empty: no skip key switches it off
  // Option guard, evaluated when the step is reached; null: no option guard.
  bool (*guard)(const BryndalOptimizer&) = nullptr;
  // Returns whether it changed the graph. Empty: the step is passed over
  // (a driver set up without that pass, as tests make one).
  std::function<bool(BryndalOptimizer&)> pass;
};

// The pass sequence in run order, made afresh for each driver.
std::vector<PassStep> pass_sequence();

// A skip key and, in a few words, what the steps it switches off do.
struct SkipKey {
  std::string_view key;
  std::string_view skips;
};

// Every skip key of the pass sequence, in run order, each once.
std::span<const SkipKey> skip_keys();

}  // namespace bryndal

#pragma GCC visibility pop
