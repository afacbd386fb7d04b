#pragma once
#pragma GCC visibility push(default)

// The operator types of a model that its importer has no handler for,
// gathered over the whole model before anything is imported, so that one
// run names every one of them instead of stopping at the first.

#include <cstddef>
#include <string>
#include <vector>

#include "bryndal/error.h"

namespace bryndal {

// One operator type without a converter: how many nodes of the model have
// it, the first of them, and why no layer computes it where that is known.
struct UnsupportedOperatorType {
  std::string type;
  std::string first_node;
  std::string reason;
  std::size_t count = 0;
};

// The value error of a model with such types, which carries them, so that a
// host can hand them over as data as well as in its line.
class UnsupportedOperatorsError : public Error {
 public:
  UnsupportedOperatorsError(const std::string& message, std::vector<UnsupportedOperatorType> types);
  const std::vector<UnsupportedOperatorType>& types() const { return types_; }

 private:
  std::vector<UnsupportedOperatorType> types_;
};

class UnsupportedOperators {
 public:
  // One node of an unsupported type, and why no layer computes it where
  // that is known; types keep the order they are first met.
  void add(const std::string& type, const std::string& node, const std::string& reason = {});
  bool empty() const { return types_.empty(); }

  // Raises the UnsupportedOperatorsError that names each type with its count and first
  // node, and what helps; does nothing when there is none. `source` is the
  // model's label, which the line starts with.
  void refuse(const std::string& source) const;

 private:
  std::vector<UnsupportedOperatorType> types_;
};

}  // namespace bryndal

#pragma GCC visibility pop
