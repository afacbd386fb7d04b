/*
 * Builds small vynx buffers in memory and checks what testkit::VynFile reports about them. One
 * test serializes a model with two layers, hands the bytes to the reader and looks the layers up
 * by name. The other passes buffers that must leave ok() false. Strings and vectors are created
 * before the table that refers to them is started, because a FlatBufferBuilder cannot nest one
 * object inside another.
 */
#include <gtest/gtest.h>

#include "kit/vyn_reader.h"

namespace bryndal {
namespace {

std::vector<std::uint8_t> finish(flatbuffers::FlatBufferBuilder& builder,
                                 flatbuffers::Offset<vynx::Model> model) {
  builder.Finish(model, vynx::ModelIdentifier());
  // Copies the bytes out, since the builder owns its memory and frees it when it is destroyed.
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

// The optional scalars tell a written 0 from an absent field, which the
// runtime relies on for block 0 and channel axis 0.
TEST(VynxSchema, OptionalScalarsTellZeroFromAbsent) {
  flatbuffers::FlatBufferBuilder builder;
  auto zero_name = builder.CreateString("zero");
  vynx::LayerBuilder with_zero(builder);
  with_zero.add_name(zero_name);
  with_zero.add_block(0);
  with_zero.add_axis(0);
  with_zero.add_datatype(vynx::Datatype::I8);
  auto first = with_zero.Finish();
  auto bare_name = builder.CreateString("bare");
  vynx::LayerBuilder bare(builder);
  bare.add_name(bare_name);
  auto second = bare.Finish();
  auto layers = builder.CreateVector(std::vector{first, second});
  vynx::ModelBuilder model(builder);
  model.add_layers(layers);
  model.add_block_size(1024);
  auto bytes = finish(builder, model.Finish());

  testkit::VynFile file(bytes);
  ASSERT_TRUE(file.ok()) << file.problem();
  EXPECT_EQ(file.layer("zero").block, 0u);
  EXPECT_EQ(file.layer("zero").axis, 0);
  EXPECT_EQ(file.layer("zero").datatype, vynx::Datatype::I8);
  EXPECT_FALSE(file.layer("bare").block.has_value());
  EXPECT_FALSE(file.layer("bare").axis.has_value());
  EXPECT_FALSE(file.layer("bare").datatype.has_value());
  EXPECT_FALSE(file.layer("bare").panel_size.has_value());
  EXPECT_EQ(file.unpacked().block_size, 1024u);
  EXPECT_FALSE(file.unpacked().block_count.has_value());
}

TEST(VynxSchema, ReaderRejectsForeignOrDamagedBuffers) {
  flatbuffers::FlatBufferBuilder builder;
  vynx::ModelBuilder model(builder);
  auto root = model.Finish();
  // The root table is well formed, so the identifier is what sets this buffer apart.
  builder.Finish(root, "TFL3");
  std::vector<std::uint8_t> foreign(builder.GetBufferPointer(),
                                    builder.GetBufferPointer() + builder.GetSize());
  EXPECT_FALSE(testkit::VynFile(foreign).ok());
  // The root offset of 8 equals the buffer's size, so the root table would start just past the
  // last byte.
  EXPECT_FALSE(testkit::VynFile({0x08, 0, 0, 0, 'V', 'Y', 'N', 'x'}).ok());
  EXPECT_FALSE(testkit::VynFile({}).ok());
}

}  // namespace
}  // namespace bryndal
