// The finished buffer's header and the element-type tables.

#include <algorithm>
#include <cstring>

#include "bryndal/element_types.h"
#include "emitter_fixture.h"

namespace bryndal {
namespace {

std::uint32_t read_u32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// Buffers of several sizes before finishing, so that the alignment padding
// between the identifier and the data takes different lengths.
TEST(BetterBuilder, FinishPlacesRootOffsetThenIdentifierAndAlignsTheWhole) {
  for (std::size_t name_length : {0u, 1u, 3u, 4u, 7u, 12u}) {
    BetterBuilder builder;
    const auto name = builder.CreateString(std::string(name_length, 'm'));
    builder.CreateVector(std::vector<std::int64_t>{1, 2});  // an 8-byte minimum alignment
    vynx::ModelBuilder model(builder);
    model.add_name(name);
    const auto root = model.Finish();
    builder.FinishWithFileIdentifierx(root, "VYNx");
    const auto bytes = builder.Output();

    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), "VYNx");
    EXPECT_EQ(bytes.size() % builder.GetBufferMinAlignment(), 0u);
    // The root offset leads to the Model table, whose name reads back.
    const std::uint32_t root_at = read_u32(bytes, 0);
    EXPECT_LT(root_at, bytes.size());
    testkit::VynFile file(bytes);
    ASSERT_TRUE(file.ok()) << file.problem();
    EXPECT_EQ(file.unpacked().name, std::string(name_length, 'm'));
  }
}

// A Model table named `name` after `payload` bytes of data.
void build_model(BetterBuilder& builder, const std::vector<std::uint8_t>& payload,
                 const std::string& name) {
  builder.CreateVector(payload);
  const auto name_offset = builder.CreateString(name);
  vynx::ModelBuilder model(builder);
  model.add_name(name_offset);
  builder.FinishWithFileIdentifierx(model.Finish(), "VYNx");
}

std::vector<std::uint8_t> pattern(std::size_t size, unsigned step) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * step);
  return bytes;
}

// The released bytes are the finished buffer whether the store had room to
// spare (the buffer stays at its back), fitted, or grew while building, and
// they outlive the builder that wrote them.
TEST(BetterBuilder, ReleaseOutputHandsOverTheFinishedBytes) {
  struct Case {
    std::size_t initial_size;
    std::size_t payload;
  };
  for (const Case& c : {Case{0, 0}, Case{0, 100}, Case{64, 5000}, Case{1 << 20, 100},
                        Case{1 << 20, 3 << 20}, Case{16 << 20, 3 << 20}}) {
    const std::vector<std::uint8_t> payload = pattern(c.payload, 7);
    std::vector<std::uint8_t> copied;
    FileBytes released;
    std::size_t alignment = 0;
    const std::string label = std::to_string(c.initial_size) + "/" + std::to_string(c.payload);
    {
      BetterBuilder builder(c.initial_size);
      build_model(builder, payload, "m");
      copied = builder.Output();
      alignment = builder.GetBufferMinAlignment();
      released = builder.ReleaseOutput();
      EXPECT_EQ(builder.GetSize(), 0u) << label;
    }
    ASSERT_EQ(released.size(), copied.size()) << label;
    EXPECT_TRUE(std::equal(released.begin(), released.end(), copied.begin())) << label;
    // Aligned as its widest scalar needs, as the base builder keeps it.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(released.data()) % alignment, 0u) << label;
    testkit::VynFile file(released);
    ASSERT_TRUE(file.ok()) << label << ": " << file.problem();
    EXPECT_EQ(file.unpacked().name, "m") << label;
    const auto at = std::search(released.begin(), released.end(), payload.begin(), payload.end());
    EXPECT_TRUE(payload.empty() || at != released.end()) << label;
  }
}

// A builder released once builds the next file in a store of its own: the
// first file's bytes stay as they were.
TEST(BetterBuilder, BuildsAgainAfterReleaseWithoutTouchingTheFirstFile) {
  BetterBuilder builder(1 << 20);
  build_model(builder, pattern(3 << 20, 3), "first");
  const FileBytes first = builder.ReleaseOutput();
  const std::vector<std::uint8_t> first_copy = first;
  build_model(builder, pattern(100, 5), "second");
  const FileBytes second = builder.ReleaseOutput();
  EXPECT_EQ(std::vector<std::uint8_t>(first), first_copy);
  testkit::VynFile first_file(first);
  testkit::VynFile second_file(second);
  ASSERT_TRUE(first_file.ok()) << first_file.problem();
  ASSERT_TRUE(second_file.ok()) << second_file.problem();
  EXPECT_EQ(first_file.unpacked().name, "first");
  EXPECT_EQ(second_file.unpacked().name, "second");
}

// Nothing built: nothing released, and the builder still works.
TEST(BetterBuilder, ReleasesNothingBeforeTheFirstWrite) {
  BetterBuilder builder;
  const FileBytes nothing = builder.ReleaseOutput();
  EXPECT_TRUE(nothing.empty());
  EXPECT_TRUE(nothing.span().empty());
  build_model(builder, {}, "m");
  testkit::VynFile file(builder.ReleaseOutput());
  ASSERT_TRUE(file.ok()) << file.problem();
}

TEST(BetterBuilder, RefusesAnIdentifierThatIsNotFourBytes) {
  // "VYNé" is four characters but five bytes in UTF-8: it would push the
  // identifier out of bytes 4-7.
  for (const char* fid : {"", "VYN", "VYNxx", "VYN\xc3\xa9"}) {
    BetterBuilder builder;
    vynx::ModelBuilder model(builder);
    const auto root = model.Finish();
    const std::size_t before = builder.GetSize();
    test::expect_error([&] { builder.FinishWithFileIdentifierx(root, fid); }, ErrorKind::value,
                       "fid must be 4 chars");
    EXPECT_EQ(builder.GetSize(), before) << "fid '" << fid << "' wrote bytes";
  }
}

TEST(ElementTypeTables, HoldTheTenNumericTypesInOrder) {
  const std::vector<DType> expected{DType::int8,   DType::uint8,  DType::int16, DType::uint16,
                                    DType::int32,  DType::uint32, DType::int64, DType::uint64,
                                    DType::float32, DType::float64};
  ASSERT_EQ(kTypeFlags.size(), expected.size());
  ASSERT_EQ(kDtypeFlags.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(kTypeFlags[i].type, expected[i]) << i;
    EXPECT_EQ(kDtypeFlags[i].type, expected[i]) << i;
  }
  EXPECT_EQ(*find_type_flag(DType::int16), flatbuffers::ET_SHORT);
  EXPECT_EQ(*find_type_flag(DType::float64), flatbuffers::ET_DOUBLE);
  EXPECT_EQ(*find_dtype_flag(DType::uint8), vynx::Datatype::U8);
  EXPECT_EQ(*find_dtype_flag(DType::uint64), vynx::Datatype::U64);
  for (DType missing : {DType::float16, DType::boolean, DType::complex64, DType::complex128,
                        DType::string}) {
    EXPECT_FALSE(find_type_flag(missing)) << dtype_name(missing);
    EXPECT_FALSE(find_dtype_flag(missing)) << dtype_name(missing);
  }
  auto error = test::expect_error([] { dtype_flag(DType::float16, "n"); }, ErrorKind::lookup,
                                  "element type float16 of 'n'");
  EXPECT_EQ(error.subject(), "n");
}

}  // namespace
}  // namespace bryndal
