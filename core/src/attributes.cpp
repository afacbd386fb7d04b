/*
 * Keeps a record as a list of key/value entries in insertion order and reads them back by type.
 * The typed getters go through typed(), which uses at() and so the linear find(), so a missing key
 * raises a lookup error and a value of the wrong kind a value error. The text under "op" is also
 * held in op_ with its state in op_state_, and whatever adds, replaces or erases that entry has to
 * keep the two in step. QuantParams reads and writes its keys through the same methods.
 */
#include "bryndal/attributes.h"

#include <sstream>
#include <utility>

#include "bryndal/error.h"

namespace bryndal {
namespace {

// The last branch takes whatever type is not named above it, so a new alternative of Value needs
// its own branch or errors will call it a list of records.
template <class T>
constexpr std::string_view kind_name() {
  if constexpr (std::is_same_v<T, None>) return "none";
  else if constexpr (std::is_same_v<T, bool>) return "boolean";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "integer";
  else if constexpr (std::is_same_v<T, double>) return "float";
  else if constexpr (std::is_same_v<T, std::string>) return "text";
  else if constexpr (std::is_same_v<T, Ints>) return "list of integers";
  else if constexpr (std::is_same_v<T, NodeRef>) return "node reference";
  else if constexpr (std::is_same_v<T, NodeRefs>) return "list of node references";
  else if constexpr (std::is_same_v<T, DType>) return "element type";
  else if constexpr (std::is_same_v<T, Tensor>) return "tensor";
  else if constexpr (std::is_same_v<T, Bytes>) return "bytes";
  else return "list of records";
}

std::string_view value_kind(const Value& value) {
  return std::visit([](const auto& v) { return kind_name<std::decay_t<decltype(v)>>(); }, value);
}

// Converts nothing: a float read as an integer raises, even if it is whole. The reference points
// into the record, so it must not outlive the entry.
template <class T>
const T& typed(const NodeAttributes& record, std::string_view key) {
  const Value& value = record.at(key);
  if (const T* held = std::get_if<T>(&value)) return *held;
  raise_value_error("key '" + std::string(key) + "' holds a " + std::string(value_kind(value)) +
                        ", expected a " + std::string(kind_name<T>()),
                    std::string(key));
}

void append_ints(std::ostringstream& out, const Ints& values) {
  out << '[';
  for (std::size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
  out << ']';
}

bool values_equal(const Value& a, const Value& b) {
  // Different kinds are unequal whatever they hold, so integer 1 differs from float 1.0. The check
  // also makes the std::get below valid, since both sides then hold the same alternative.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& lhs) -> bool {
        using T = std::decay_t<decltype(lhs)>;
        const T& rhs = std::get<T>(b);
        if constexpr (std::is_same_v<T, Tensor>) {
          return lhs.equal(rhs);
        } else if constexpr (std::is_same_v<T, RecordList>) {
          if (lhs.items.size() != rhs.items.size()) return false;
          for (std::size_t i = 0; i < lhs.items.size(); ++i)
            if (!(lhs.items[i] == rhs.items[i])) return false;
          return true;
        } else {
          // Floats compare exactly, so a NaN makes a record unequal even to its own copy.
          return lhs == rhs;
        }
      },
      a);
}

}  // namespace

// The text is for reading, not for parsing back or comparing: a string has no quotes, so the text
// "None" looks like an empty value, a float has the stream's six digits (0.1234567 gives
// 0.123457), and a tensor shows its type and shape but no data.
std::string describe(const Value& value) {
  std::ostringstream out;
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, None>) out << "None";
        else if constexpr (std::is_same_v<T, bool>) out << (v ? "True" : "False");
        else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) out << v;
        else if constexpr (std::is_same_v<T, std::string>) out << v;
        else if constexpr (std::is_same_v<T, Ints>) append_ints(out, v);
        else if constexpr (std::is_same_v<T, NodeRef>) out << v.name;
        else if constexpr (std::is_same_v<T, NodeRefs>) {
          out << '[';
          for (std::size_t i = 0; i < v.size(); ++i) out << (i ? ", " : "") << v[i].name;
          out << ']';
        } else if constexpr (std::is_same_v<T, DType>) out << dtype_name(v);
        else if constexpr (std::is_same_v<T, Tensor>) {
          out << "tensor " << dtype_name(v.dtype()) << ' ';
          append_ints(out, v.shape());
        } else if constexpr (std::is_same_v<T, Bytes>) out << v.size() << " bytes";
        else out << v.items.size() << " records";
      },
      value);
  return out.str();
}

// Going through set() keeps keys unique and notes "op"; a key given twice keeps its first position
// and its last value.
NodeAttributes::NodeAttributes(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const auto& [key, value] : entries) set(key, value);
}

// Null when the key is absent. The pointer leads into entries_, so adding or erasing an entry can
// invalidate it.
const Value* NodeAttributes::find(std::string_view key) const {
  for (const auto& entry : entries_)
    if (entry.first == key) return &entry.second;
  return nullptr;
}

Value* NodeAttributes::find(std::string_view key) {
  if (key == "op") op_state_ = OpState::unread;  // the caller may write through it
  for (auto& entry : entries_)
    if (entry.first == key) return &entry.second;
  return nullptr;
}

// A value that is not text leaves the same state as a missing "op". It is const because only the
// cached copy changes, not the entries.
void NodeAttributes::note_op(const Value& value) const {
  if (const auto* text = std::get_if<std::string>(&value)) {
    op_ = *text;
    op_state_ = OpState::text;
  } else {
    op_.clear();
    op_state_ = OpState::none;
  }
}

// Uses the const find(), as the other overload would mark the cached text unread again.
void NodeAttributes::read_op() const {
  const Value* value = std::as_const(*this).find("op");
  if (value) {
    note_op(*value);
  } else {
    op_.clear();
    op_state_ = OpState::none;
  }
}

bool NodeAttributes::has(std::string_view key) const { return find(key) != nullptr; }

// Unlike has(), treats a key that holds None as if it were absent.
bool NodeAttributes::has_value(std::string_view key) const {
  const Value* value = find(key);
  return value && !std::holds_alternative<None>(*value);
}

const Value& NodeAttributes::at(std::string_view key) const {
  if (const Value* value = find(key)) return *value;
  raise_lookup_error("record has no key '" + std::string(key) + "'", std::string(key));
}

Value& NodeAttributes::at(std::string_view key) {
  if (Value* value = find(key)) return *value;
  raise_lookup_error("record has no key '" + std::string(key) + "'", std::string(key));
}

// An existing key keeps its place in the order; a new one goes to the end.
void NodeAttributes::set(std::string_view key, Value value) {
  Value* existing = find(key);
  if (existing) {
    *existing = std::move(value);
  } else {
    entries_.emplace_back(std::string(key), std::move(value));
    existing = &entries_.back().second;
  }
  // Comes last because the find() above has marked "op" unread, and reads the stored entry because
  // `value` has been moved from.
  if (key == "op") note_op(*existing);
}

// The other record wins on shared keys, even where it holds None; keys it lacks stay as they are.
void NodeAttributes::update(const NodeAttributes& other) {
  for (const auto& [key, value] : other.entries_) set(key, value);
}

bool NodeAttributes::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      if (key == "op") {
        op_.clear();
        op_state_ = OpState::none;
      }
      // Leaves at once, since the erase has invalidated the iterator and set() allows no second
      // entry of this key.
      return true;
    }
  }
  return false;
}

std::vector<std::string> NodeAttributes::keys() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& entry : entries_) names.push_back(entry.first);
  return names;
}

const std::string& NodeAttributes::text(std::string_view key) const {
  return typed<std::string>(*this, key);
}

// Accepts a boolean as 1 or 0, while boolean() does not accept an integer in return.
std::int64_t NodeAttributes::integer(std::string_view key) const {
  const Value& value = at(key);
  if (const bool* flag = std::get_if<bool>(&value)) return *flag ? 1 : 0;
  return typed<std::int64_t>(*this, key);
}

// Falls back to integer(), so true reads as 1.0, and an error for text says that an integer was
// expected. Integers beyond 2^53 may be rounded.
double NodeAttributes::number(std::string_view key) const {
  const Value& value = at(key);
  if (const double* real = std::get_if<double>(&value)) return *real;
  return static_cast<double>(integer(key));
}

bool NodeAttributes::boolean(std::string_view key) const { return typed<bool>(*this, key); }

const Ints& NodeAttributes::ints(std::string_view key) const { return typed<Ints>(*this, key); }

const std::string& NodeAttributes::ref(std::string_view key) const {
  return typed<NodeRef>(*this, key).name;
}

const NodeRefs& NodeAttributes::refs(std::string_view key) const {
  return typed<NodeRefs>(*this, key);
}

DType NodeAttributes::dtype(std::string_view key) const { return typed<DType>(*this, key); }

const Tensor& NodeAttributes::tensor(std::string_view key) const {
  return typed<Tensor>(*this, key);
}

// Absent and None both give nullopt, but a value of another kind still raises.
std::optional<std::string> NodeAttributes::optional_ref(std::string_view key) const {
  if (!has_value(key)) return std::nullopt;
  return ref(key);
}

// Order counts: the same entries set in a different order make unequal records.
bool NodeAttributes::operator==(const NodeAttributes& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first != other.entries_[i].first) return false;
    if (!values_equal(entries_[i].second, other.entries_[i].second)) return false;
  }
  return true;
}

// Needs both the scale and the zero point; with just one of them the record counts as having no
// parameters. A value that is present but not a tensor raises.
std::optional<QuantParams> QuantParams::read(const NodeAttributes& record) {
  if (!record.has_value("quant_scale") || !record.has_value("zero_point")) return std::nullopt;
  QuantParams params{record.tensor("quant_scale"), record.tensor("zero_point"), std::nullopt};
  if (record.has_value("quant_axis")) params.quant_axis = record.integer("quant_axis");
  return params;
}

void QuantParams::write(NodeAttributes& record) const {
  record.set("quant_scale", quant_scale);
  record.set("zero_point", zero_point);
  // Without an axis the key is not touched, so one already in the record stays.
  if (quant_axis) record.set("quant_axis", *quant_axis);
}

}  // namespace bryndal
