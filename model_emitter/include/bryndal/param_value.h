#pragma once
#pragma GCC visibility push(default)

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "bryndal/attributes.h"
#include "bryndal/error.h"
#include "bryndal/tensor.h"

namespace bryndal {

// What a layer writer hands the tensor writer as a parameter's data: absent,
// a text, an integer (a boolean counts as one), a real number, an array, or a
// list of texts, integers or real numbers. The list keeps each item's own
// kind so that the tensor writer can refuse a mixed list instead of guessing.
class ParamValue {
 public:
  using Item = std::variant<std::string, bool, std::int64_t, double>;
  using List = std::vector<Item>;
  // A node value of a kind that no parameter has (a node reference, an
  // element type, bytes, records); kept only to be named in the refusal.
  struct Foreign {
    std::string kind;
  };
  using Held = std::variant<None, std::string, bool, std::int64_t, double, Tensor, List, Foreign>;

  ParamValue() = default;
  ParamValue(None) {}
  ParamValue(const char* text) : held_(std::string(text)) {}
  ParamValue(std::string text) : held_(std::move(text)) {}
  ParamValue(bool flag) : held_(flag) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  ParamValue(T value) : held_(static_cast<std::int64_t>(value)) {
    if constexpr (sizeof(T) == 8 && std::is_unsigned_v<T>) {
      if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max()))
        raise_value_error("integer parameter " + std::to_string(value) + " does not fit in int64");
    }
  }
  ParamValue(double value) : held_(value) {}
  ParamValue(Tensor array) : held_(std::move(array)) {}
  ParamValue(List items) : held_(std::move(items)) {}
  ParamValue(const Ints& values);
  ParamValue(const std::vector<double>& values);
  ParamValue(const std::vector<std::string>& values);
  // A node record's value, taken by its kind.
  ParamValue(const Value& value);

  const Held& held() const { return held_; }

 private:
  Held held_;
};

}  // namespace bryndal

#pragma GCC visibility pop
