#pragma once
#pragma GCC visibility push(default)

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bryndal/dtype.h"
#include "bryndal/tensor.h"

namespace bryndal {

class NodeAttributes;

// The absent value ("none"): a key may be present and hold none, which is not
// the same as the key being absent.
struct None {
  bool operator==(const None&) const = default;
};

// A reference to a graph node. References are a value kind of their own so
// that a text parameter ("relu", "nhwc") is never mistaken for a node that
// happens to carry the same name.
struct NodeRef {
  std::string name;
  bool operator==(const NodeRef&) const = default;
};

using NodeRefs = std::vector<NodeRef>;
using Ints = std::vector<std::int64_t>;
using Bytes = std::vector<std::uint8_t>;

// Ordered list of nested records (kept only on a few importer-private keys).
struct RecordList {
  std::vector<NodeAttributes> items;
};

using Value = std::variant<None, bool, std::int64_t, double, std::string, Ints, NodeRef,
                           NodeRefs, DType, Tensor, Bytes, RecordList>;

// Short human-readable form of a value, for messages and printouts.
std::string describe(const Value& value);

// The open record of one node: keys iterate in the order they were first set;
// setting a key again keeps its place.
class NodeAttributes {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = std::vector<Entry>::iterator;

  NodeAttributes() = default;
  NodeAttributes(std::initializer_list<Entry> entries);

  bool has(std::string_view key) const;
  // Present and not none.
  bool has_value(std::string_view key) const;
  const Value& at(std::string_view key) const;
  Value& at(std::string_view key);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  void set(std::string_view key, Value value);
  // Sets every entry of other, in other's order.
  void update(const NodeAttributes& other);
  // Returns whether the key was there.
  bool erase(std::string_view key);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<std::string> keys() const;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  // Writing through these may change `op`: it is read from the entries again.
  iterator begin() {
    op_state_ = OpState::unread;
    return entries_.begin();
  }
  iterator end() {
    op_state_ = OpState::unread;
    return entries_.end();
  }

  // Typed reads; each fails with a lookup error when the key is absent and a
  // value error when it holds another kind of value.
  const std::string& text(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;  // bool counts as 0 or 1
  double number(std::string_view key) const;         // integer or float
  bool boolean(std::string_view key) const;
  const Ints& ints(std::string_view key) const;
  const std::string& ref(std::string_view key) const;
  const NodeRefs& refs(std::string_view key) const;
  DType dtype(std::string_view key) const;
  const Tensor& tensor(std::string_view key) const;

  // The node named under key, or nothing when the key is absent or none
  // (how an optional operand such as `bias` is read).
  std::optional<std::string> optional_ref(std::string_view key) const;

  // The keys every node carries. Every scan of a graph reads `op`, so the
  // record keeps its text at hand rather than searching the entries.
  const std::string& op() const {
    const std::string* text = find_op();
    return text ? *text : this->text("op");  // the second fails as text() does
  }
  // The text of `op`, or null when the key is absent or holds no text.
  const std::string* find_op() const {
    if (op_state_ == OpState::unread) read_op();
    return op_state_ == OpState::text ? &op_ : nullptr;
  }
  const Ints& output_shape() const { return ints("output_shape"); }
  DType datatype() const { return dtype("datatype"); }

  bool operator==(const NodeAttributes& other) const;

 private:
  // text: op_ holds the `op` entry's text; none: the entry is absent or holds
  // no text; unread: a mutable access may have changed the entry since.
  enum class OpState : unsigned char { text, none, unread };
  void read_op() const;
  void note_op(const Value& value) const;

  std::vector<Entry> entries_;
  // A copy of the `op` text inside the record, so that a scan finds it where
  // it reads the record, with no table shared between records or graphs. A
  // reference to it lasts as long as the record and its op. A record is not
  // read from several threads at once.
  mutable std::string op_;
  mutable OpState op_state_ = OpState::none;
};

// The affine quantisation of a node's output, read from or written to the
// three keys `quant_scale`, `zero_point` and `quant_axis`.
struct QuantParams {
  Tensor quant_scale;  // float32, one entry or one per channel
  Tensor zero_point;   // integer, as many entries as quant_scale
  std::optional<std::int64_t> quant_axis;

  // Present only when both the scale and the zero point are.
  static std::optional<QuantParams> read(const NodeAttributes& record);
  void write(NodeAttributes& record) const;
};

}  // namespace bryndal

#pragma GCC visibility pop
