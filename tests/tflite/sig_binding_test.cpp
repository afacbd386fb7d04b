// The TensorFlow Lite tensor-map table: built, finished and read back, and
// the buffers the reader must refuse instead of reading past their end.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/padding.h"
#include "bryndal/sig_binding.h"

namespace bryndal::sig_binding_test {
namespace {

using Buffer = std::vector<std::uint8_t>;

// Says which fields get written: an unset optional means its Add call is skipped, which differs
// from writing an empty string or 0. index_first swaps the order of the two Add calls, which may
// move the fields within the table but must not change what is read back.
struct Fields {
  std::optional<std::string> name;
  std::optional<std::uint32_t> index;
  bool index_first = false;
};

// One table as the root of a finished buffer.
Buffer finished(const Fields& fields, bool force_defaults = false, const char* identifier = "TFL3",
                bool size_prefixed = false) {
  flatbuffers::FlatBufferBuilder builder;
  builder.ForceDefaults(force_defaults);
  flatbuffers::Offset<flatbuffers::String> name;
  // The string has to be complete before SigBindingStart, as the builder cannot create one while a
  // table is open.
  if (fields.name) name = builder.CreateString(*fields.name);
  const auto start = SigBindingStart(builder);
  if (fields.index && fields.index_first) SigBindingAddTensorIndex(builder, *fields.index);
  if (fields.name) SigBindingAddName(builder, name);
  if (fields.index && !fields.index_first) SigBindingAddTensorIndex(builder, *fields.index);
  const auto table = SigBindingEnd(builder, start);
  // The prefix puts a 4-byte length in front, so the root offset moves from byte 0 to byte 4 and
  // the identifier from byte 4 to byte 8.
  if (size_prefixed) builder.FinishSizePrefixed(table, identifier);
  else builder.Finish(table, identifier);
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// Copies the name into an owned string, because the view from Name() points into the buffer and
// some callers pass a reader over a temporary one. A missing name stays nullopt, distinct from an
// empty one.
std::optional<std::string> name_of(const SigBinding& reader) {
  const auto name = reader.Name();
  return name ? std::optional<std::string>(std::string(*name)) : std::nullopt;
}

TEST(SigBinding, TablesReadBackWhatWasBuilt) {
  struct Case {
    const char* what;
    Fields fields;
    std::optional<std::string> name;
    std::uint32_t index;
  };
  const Case cases[] = {
      {"name and index", {"input_0", 5u}, "input_0", 5},
      {"index before name", {"input_0", 5u, true}, "input_0", 5},
      {"no fields", {}, std::nullopt, 0},
      {"an empty name is not none", {"", std::nullopt}, "", 0},
      {"index 0", {"x", 0u}, "x", 0},
      {"largest index", {std::nullopt, 0xFFFFFFFFu}, std::nullopt, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool force : {false, true}) {
      const Buffer buffer = finished(c.fields, force);
      const SigBinding reader = SigBinding::GetRootAsSigBinding(buffer, 0);
      EXPECT_EQ(name_of(reader), c.name);
      EXPECT_EQ(reader.TensorIndex(), c.index);
    }
  }
}

// A tensor index of 0 is left out unless the builder forces defaults; both
// read back as 0.
TEST(SigBinding, ForceDefaultsStoresAZeroIndex) {
  const Buffer left_out = finished({std::nullopt, 0u});
  // The buffers match byte for byte: an index equal to the default leaves no trace, so a reader
  // cannot tell it from one that was never added.
  EXPECT_EQ(left_out, finished({}));
  const Buffer stored = finished({std::nullopt, 0u}, true);
  EXPECT_GT(stored.size(), left_out.size());
  EXPECT_EQ(SigBinding::GetRootAsSigBinding(stored, 0).TensorIndex(), 0u);
}

// Both tables have the same field layout, so the builder can share one vtable between them. Each
// table must still lead to its own values.
TEST(SigBinding, TwoTablesInOneBuilderKeepTheirOwnFields) {
  flatbuffers::FlatBufferBuilder builder;
  std::vector<flatbuffers::Offset<SigBinding>> tables;
  for (const auto& [text, index] : {std::pair<const char*, std::uint32_t>{"first", 1}, {"second", 2}}) {
    const auto name = builder.CreateString(text);
    const auto start = SigBindingStart(builder);
    SigBindingAddName(builder, name);
    SigBindingAddTensorIndex(builder, index);
    tables.push_back(SigBindingEnd(builder, start));
  }
  EXPECT_NE(tables[0].o, tables[1].o);
  builder.Finish(builder.CreateVector(tables));
  const std::span<const std::uint8_t> buffer(builder.GetBufferPointer(), builder.GetSize());
  // The root here is a vector, not a table. Reading its elements as plain uoffset_t makes Get(i)
  // return the stored number instead of following it.
  const auto* vector = flatbuffers::GetRoot<flatbuffers::Vector<flatbuffers::uoffset_t>>(buffer.data());
  SigBinding reader;
  for (std::uint32_t i = 0; i < 2; ++i) {
    // The element's position plus the offset it stores: the table's start.
    const auto* element = reinterpret_cast<const std::uint8_t*>(vector->Data()) + 4 * i;
    reader.Init(buffer, static_cast<std::size_t>(element - buffer.data()) + vector->Get(i));
    EXPECT_EQ(name_of(reader), i == 0 ? "first" : "second");
    EXPECT_EQ(reader.TensorIndex(), i + 1);
  }
}

TEST(SigBinding, IdentifierTest) {
  const Buffer plain = finished({"x", 1u});
  EXPECT_TRUE(SigBinding::SigBindingBufferHasIdentifier(plain, 0));
  EXPECT_FALSE(SigBinding::SigBindingBufferHasIdentifier(finished({"x", 1u}, false, "VYNx"), 0));
  // With a null identifier, Finish writes none, and bytes 4 to 7 belong to whatever follows the
  // root offset.
  EXPECT_FALSE(SigBinding::SigBindingBufferHasIdentifier(finished({"x", 1u}, false, nullptr), 0));
  // Another identifier is not tested when reading.
  EXPECT_EQ(name_of(SigBinding::GetRootAsSigBinding(finished({"x", 1u}, false, "VYNx"), 0)), "x");

  const Buffer prefixed = finished({"x", 7u}, false, "TFL3", true);
  EXPECT_TRUE(SigBinding::SigBindingBufferHasIdentifier(prefixed, 0, true));
  // Without the prefix flag the check looks at bytes 4 to 7, which hold the root offset in a
  // prefixed buffer.
  EXPECT_FALSE(SigBinding::SigBindingBufferHasIdentifier(prefixed, 0, false));
  // Offset 4 steps over the length prefix to the root offset, which counts from its own position.
  EXPECT_EQ(SigBinding::GetRootAsSigBinding(prefixed, 4).TensorIndex(), 7u);

  // Too short to hold an identifier.
  EXPECT_FALSE(SigBinding::SigBindingBufferHasIdentifier(Buffer(7, 0), 0));
  // An offset equal to the size leaves no bytes to compare, which must give false and not a read
  // past the end.
  EXPECT_FALSE(SigBinding::SigBindingBufferHasIdentifier(plain, plain.size()));
}

// FlatBuffers offsets are relative to where they are stored, so the table still works after being
// moved by 12 bytes. The 0xAB filler would give a root offset far outside the buffer if the 12
// were ignored.
TEST(SigBinding, AFlatbufferInsideALargerBufferIsFoundAtItsOffset) {
  const Buffer table = finished({"inner", 9u});
  Buffer outer(12, 0xAB);
  outer.insert(outer.end(), table.begin(), table.end());
  EXPECT_TRUE(SigBinding::SigBindingBufferHasIdentifier(outer, 12));
  const SigBinding reader = SigBinding::GetRootAsSigBinding(outer, 12);
  EXPECT_EQ(name_of(reader), "inner");
  EXPECT_EQ(reader.TensorIndex(), 9u);
}

// A table whose vtable is too short for a field has that field absent.
TEST(SigBinding, AShortVtableLeavesTheLaterFieldsAbsent) {
  // root uoffset 8 | vtable: size 4, table size 4 | table: soffset 4 to the vtable.
  const Buffer no_fields = {8, 0, 0, 0, 4, 0, 4, 0, 4, 0, 0, 0};
  // The root offset leads to the table at 8, and 8 - 4 puts the vtable at 4. Its size of 4 covers
  // just the two size entries, so no field has a slot.
  const SigBinding empty = SigBinding::GetRootAsSigBinding(no_fields, 0);
  EXPECT_EQ(empty.Name(), std::nullopt);
  EXPECT_EQ(empty.TensorIndex(), 0u);
  // A vtable of size 6 has the name only. vtable at 4: size 6, table size 8,
  // name at +4; table at 12: soffset 8, name uoffset 4, so the string is at
  // 20 with length 0.
  const Buffer named = {12, 0, 0, 0, 6, 0, 8, 0, 4, 0, 0, 0, 8, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0};
  // The table at 12 finds its vtable at 12 - 8 = 4. The name field is at 12 + 4 = 16 and points to
  // 16 + 4 = 20. The slot for the index would begin at vtable byte 6, which is already its end, so
  // the index falls back to 0.
  const SigBinding reader = SigBinding::GetRootAsSigBinding(named, 0);
  EXPECT_EQ(name_of(reader), "");
  EXPECT_EQ(reader.TensorIndex(), 0u);
}

TEST(SigBinding, ReadsOutsideTheBufferAreRefused) {
  const Buffer whole = finished({"a_long_tensor_name", 3u});
  const SigBinding complete = SigBinding::GetRootAsSigBinding(whole, 0);
  ASSERT_EQ(name_of(complete), "a_long_tensor_name");
  // Every cut of the buffer either reads what lies inside it or is refused.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE("first " + std::to_string(size) + " bytes");
    // The span shortens the view but the bytes behind it stay allocated, so reading too far would
    // not crash. The checks below have to reveal it.
    const std::span<const std::uint8_t> cut(whole.data(), size);
    try {
      const SigBinding reader = SigBinding::GetRootAsSigBinding(cut, 0);
      const auto name = reader.Name();
      if (name) {
        // The name may end exactly at the cut, hence less than or equal.
        EXPECT_LE(name->data() + name->size(), reinterpret_cast<const char*>(cut.data() + size));
      }
      // Called for its bounds check alone; the value does not matter here.
      reader.TensorIndex();
    } catch (const Error& e) {
      // A refusal must be this kind of Error and quote the size of the cut, not of the whole
      // buffer. Other exception types leave the try block and fail the test.
      EXPECT_EQ(e.kind(), ErrorKind::value);
      EXPECT_NE(std::string(e.what()).find("outside the buffer of " + std::to_string(size) + " bytes"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_THROW(SigBinding::GetRootAsSigBinding(Buffer{}, 0), Error);
  // A string length that runs past the end.
  Buffer lying = whole;
  const std::string_view name = *complete.Name();
  // A FlatBuffers string keeps its 4-byte length right before its characters. The position is
  // measured in whole, and holds for lying because that is a copy with the same layout.
  const auto length_at = static_cast<std::size_t>(reinterpret_cast<const std::uint8_t*>(name.data()) -
                                                  whole.data()) - 4;
  // The length is little-endian, so this sets its highest byte: 18 (0x12) becomes 0x7F000012, far
  // more than the buffer holds.
  lying[length_at + 3] = 0x7F;
  EXPECT_THROW(SigBinding::GetRootAsSigBinding(lying, 0).Name(), Error);
}

TEST(SigBinding, InitMovesTheReaderAndAnUnboundReaderIsAnError) {
  SigBinding reader;
  EXPECT_THROW(reader.Name(), Error);
  EXPECT_THROW(reader.TensorIndex(), Error);
  const Buffer first = finished({"one", 1u});
  const Buffer second = finished({"two", 2u});
  // Init takes the position of the table itself. The root offset is stored at byte 0, so its value
  // is that position.
  reader.Init(first, flatbuffers::ReadScalar<flatbuffers::uoffset_t>(first.data()));
  EXPECT_EQ(name_of(reader), "one");
  // Rebinding has to replace both the buffer and the position, or the reads below would mix the
  // two tables.
  reader.Init(second, flatbuffers::ReadScalar<flatbuffers::uoffset_t>(second.data()));
  EXPECT_EQ(name_of(reader), "two");
  EXPECT_EQ(reader.TensorIndex(), 2u);
}

TEST(PaddingCodes, AreTheCodesTfliteBuffersStore) {
  // Checked at compile time, so a changed code stops the build before a test runs.
  static_assert(Padding::SAME == 0 && Padding::VALID == 1);
  // The values -1 and 2 lie directly on either side of the two valid codes and must match neither.
  for (int code : {-1, 2, 127}) {
    EXPECT_NE(code, Padding::SAME);
    EXPECT_NE(code, Padding::VALID);
  }
}

}  // namespace
}  // namespace bryndal::sig_binding_test
