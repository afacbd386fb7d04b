#pragma once
#pragma GCC visibility push(default)

#include <cstddef>
#include <optional>
#include <set>

namespace bryndal {

// A walk through the positions 0 .. count - 1 of a node order that a rewrite
// can send back: the positions it marks again, all behind the walk's front,
// come first, earliest first. A pass whose rewrite can make only nodes near
// it match walks this way instead of scanning the whole graph again after
// each rewrite, and meets the same matches in the same order.
class LookBackWalk {
 public:
  explicit LookBackWalk(std::size_t count) : count_(count) {}

  // The next position to look at, or nothing once the walk is done.
  std::optional<std::size_t> next() {
    if (!again_.empty()) {
      const std::size_t at = *again_.begin();
      again_.erase(again_.begin());
      return at;
    }
    if (front_ < count_) return front_++;
    return std::nullopt;
  }

  // Marks a position to be looked at again, if the walk has passed it.
  void again(std::size_t position) {
    if (position < front_) again_.insert(position);
  }

 private:
  std::size_t count_;
  std::size_t front_ = 0;
  std::set<std::size_t> again_;
};

}  // namespace bryndal

#pragma GCC visibility pop
