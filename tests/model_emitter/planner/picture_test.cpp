// The memory-map picture: where it is written, when it is not drawn, and
// its colours.

#include <cairo.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "bryndal/error.h"
#include "bryndal/memory_map_picture.h"
#include "kit/emitter_fixture.h"
#include "plan_fixtures.h"

namespace bryndal::picture_test {

using namespace plan_test;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, but the directory name depends only on the
// process id, so tests run in one process reuse the same path. Removing the whole tree in TearDown
// keeps one test's picture from satisfying another's existence checks, and the id keeps test
// processes running at the same time apart.
class MemoryMapPicture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("planner_picture_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The pruned plan of a diamond: in 0, A 3, B 0, C 2.
  std::vector<std::string> draw(const std::string& save_map) {
    const LayerBlocks blocks = blocks_of({{"in", 3}, {"A", 2}, {"B", 2}, {"C", 1}});
    // Read as lifetimes, these steps give in 0-1, A 1-3, B 2-3 and C 3-3. The layers are first
    // named in the order of their indices, so colour k of the picture belongs to layer k.
    const LayerLifetimes steps =
        steps_of(blocks, {{"in"}, {"A", "in"}, {"B", "A"}, {"C", "A", "B"}});
    test::StdoutCapture capture;
    // The starts follow the order in which the blocks were added. B may start at 0 like in,
    // because in ends in step 1 and B begins in step 2. A ends highest, at 3 + 2 = 5, which is the
    // total passed.
    save_memory_map(steps, blocks, {0, 3, 0, 2}, 5, save_map);
    return test::lines_of(capture.take());
  }

  fs::path dir_;
};

// The colours present in a PNG, read back with cairo.
std::set<Colour> colours_in(const fs::path& png, int* width = nullptr, int* height = nullptr) {
  // A file that can't be read yields an error surface, not a null pointer. The check below is an
  // EXPECT because ASSERT needs a void function; after a failure the null data pointer skips the
  // loop and an empty set is returned.
  cairo_surface_t* surface = cairo_image_surface_create_from_png(png.c_str());
  EXPECT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
  std::set<Colour> colours;
  const int w = cairo_image_surface_get_width(surface);
  const int h = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  for (int y = 0; data && y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Cairo keeps a pixel as a native-endian 32-bit word with red in bits 16-23, green in 8-15
      // and blue in 0-7; the top byte is ignored here. The stride counts bytes and may exceed 4 *
      // w, so rows must be stepped by it.
      const std::uint32_t pixel = *reinterpret_cast<const std::uint32_t*>(data + y * stride + 4 * x);
      colours.insert(Colour{static_cast<std::uint8_t>(pixel >> 16),
                            static_cast<std::uint8_t>(pixel >> 8), static_cast<std::uint8_t>(pixel)});
    }
  if (width) *width = w;
  if (height) *height = h;
  cairo_surface_destroy(surface);
  return colours;
}

TEST_F(MemoryMapPicture, ADirectoryGetsMemMapPngPaintedInTheLayersColours) {
  EXPECT_EQ(draw(dir_.string()), (Names{"Saving Map...", "Saved"}));
  const fs::path png = dir_ / "mem_map.png";
  ASSERT_TRUE(fs::exists(png));
  EXPECT_FALSE(fs::exists(dir_ / "mem_map.png.partial"));
  int width = 0, height = 0;
  const std::set<Colour> colours = colours_in(png, &width, &height);
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 800);
  const LayerBlocks blocks = blocks_of({{"in", 3}, {"A", 2}, {"B", 2}, {"C", 1}});
  // The expected colours are computed afresh from the same steps, which relies on the colours
  // depending on nothing that changes between calls.
  for (const Colour& colour : memory_map_colours(
           steps_of(blocks, {{"in"}, {"A", "in"}, {"B", "A"}, {"C", "A", "B"}}), 4))
    EXPECT_TRUE(colours.count(colour)) << int(colour[0]) << "," << int(colour[1]) << "," << int(colour[2]);
  // Step 0 holds only in, at Blocks 0-2, so Blocks 3 and 4 are free there.
  EXPECT_TRUE(colours.count(Colour{0, 0, 0})) << "free Blocks are black";
}

// Steps run left to right and Blocks top to bottom in the plot area; a
// layer is painted only in the columns of the steps that name it, and layers
// sharing Blocks in different steps share rows.
TEST_F(MemoryMapPicture, EachStepColumnShowsItsLiveLayersAtTheirBlocks) {
  draw(dir_.string());
  cairo_surface_t* surface = cairo_image_surface_create_from_png((dir_ / "mem_map.png").c_str());
  ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
  const auto pixel = [&](int step, int block) {
    // The plot area of the 800-pixel figure: 680 by 680 from (90, 40).
    const int x = static_cast<int>(90 + (step + 0.5) * 680 / 4);
    const int y = static_cast<int>(40 + (block + 0.5) * 680 / 5);
    const unsigned char* row =
        cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    const std::uint32_t value = *reinterpret_cast<const std::uint32_t*>(row + 4 * x);
    return Colour{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                  static_cast<std::uint8_t>(value)};
  };
  const LayerBlocks blocks = blocks_of({{"in", 3}, {"A", 2}, {"B", 2}, {"C", 1}});
  const auto colour = memory_map_colours(
      steps_of(blocks, {{"in"}, {"A", "in"}, {"B", "A"}, {"C", "A", "B"}}), 4);
  const Colour black{0, 0, 0};
  // Indexed as [step][block]. Block 2 shows the reuse: in holds it through step 1, it is free in
  // step 2, and C takes it in step 3.
  const std::vector<std::vector<Colour>> expected = {
      // Blocks 0 to 4 of each step: in 0-2, A 3-4, B 0-1, C 2.
      {colour[0], colour[0], colour[0], black, black},
      {colour[0], colour[0], colour[0], colour[1], colour[1]},
      {colour[2], colour[2], black, colour[1], colour[1]},
      {colour[2], colour[2], colour[3], colour[1], colour[1]},
  };
  for (int step = 0; step < 4; ++step)
    for (int block = 0; block < 5; ++block)
      EXPECT_EQ(pixel(step, block), expected[step][block]) << "step " << step << " block " << block;
  cairo_surface_destroy(surface);
}

TEST_F(MemoryMapPicture, AFilePathIsWrittenAndReplaced) {
  const fs::path png = dir_ / "plan.png";
  // The temporary stream closes at the end of this statement, so the old text is on disk before
  // the picture is drawn.
  std::ofstream(png) << "old";
  EXPECT_EQ(draw(png.string()), (Names{"Saving Map...", "Saved"}));
  EXPECT_GT(fs::file_size(png), 3u);
  // Four layer colours and the black of free Blocks make at least five.
  EXPECT_GT(colours_in(png).size(), 4u) << "the old text was replaced by a picture";
}

TEST_F(MemoryMapPicture, AnUnwritableTargetIsAnIoErrorNamingIt) {
  const std::string target = (dir_ / "no_such_dir" / "map.png").string();
  const Error error = test::expect_error([&] { draw(target); }, ErrorKind::io, target);
  EXPECT_EQ(error.subject(), target);
  EXPECT_FALSE(fs::exists(target + ".partial"));
}

TEST_F(MemoryMapPicture, MoreThan768LayersAreOnlyReported) {
  // Both sides of the limit are tried: 768 layers are still drawn, 769 are not.
  for (const std::size_t count : {std::size_t{768}, std::size_t{769}}) {
    LayerBlocks blocks;
    LayerLifetimes steps{count, {}};
    BlockStarts starts;
    for (std::size_t i = 0; i < count; ++i) {
      blocks.add("l" + std::to_string(i), 1);
      // Layer i is live in step i alone, so no two layers meet and all of them can start at Block
      // 0 in a plan of one Block.
      steps.lifetimes.push_back({i, i, i});
      starts.push_back(0);
    }
    const fs::path png = dir_ / ("map" + std::to_string(count) + ".png");
    test::StdoutCapture capture;
    save_memory_map(steps, blocks, starts, 1, png.string());
    const auto lines = test::lines_of(capture.take());
    if (count == 768) {
      EXPECT_EQ(lines, (Names{"Saving Map...", "Saved"}));
      EXPECT_TRUE(fs::exists(png));
    } else {
      EXPECT_EQ(lines, (Names{"Saving Map...", "Too many layers to generate the memory map image"}));
      EXPECT_FALSE(fs::exists(png));
    }
  }
}

// The picture belongs to a finished model file: an export that fails after
// planning leaves none, and a previous picture stays as it was.
TEST_F(MemoryMapPicture, IsDrawnOnlyForAnExportThatSucceeds) {
  struct Case {
    const char* what;
    bool fails;
  };
  for (const Case& c : {Case{"a writer fails after planning", true}, Case{"the export succeeds", false}}) {
    SCOPED_TRACE(c.what);
    const fs::path png = dir_ / "mem_map.png";
    // Each case starts without a picture, so the checks below can only see what its own export
    // wrote.
    fs::remove(png);
    test::FakeDriver driver;
    driver.add_input("x", {1, 4});
    driver.add_unary("y", "relu", "x", {1, 4});
    // A bool constant has no data field in the file: its writer fails after
    // the plan was made.
    if (c.fails) driver.add_constant("flags", Tensor::from_vector<bool>({true, false}, {2}));
    driver.orig_outputs = {"y"};
    ExporterOptions options;
    options.save_map = dir_.string();
    BryndalExporter exporter(driver, "net", options);
    test::StdoutCapture capture;
    if (c.fails) {
      test::expect_error([&] { exporter.run(); }, ErrorKind::value,
                         "constant 'flags' holds bool values, which the model file cannot store");
      EXPECT_FALSE(fs::exists(png));
    } else {
      testkit::VynFile file(exporter.run());
      EXPECT_TRUE(file.ok()) << file.problem();
      EXPECT_TRUE(fs::exists(png));
    }
    EXPECT_FALSE(fs::exists(dir_ / "mem_map.png.partial"));
    capture.take();
  }
  // With an earlier picture in place, a failing export does not touch it.
  const fs::path png = dir_ / "mem_map.png";
  std::ofstream(png) << "old";
  test::FakeDriver driver;
  driver.add_input("x", {1, 4});
  driver.add_constant("flags", Tensor::from_vector<bool>({true}, {1}));
  driver.orig_outputs = {"x"};
  ExporterOptions options;
  options.save_map = dir_.string();
  BryndalExporter exporter(driver, "net", options);
  test::StdoutCapture capture;
  EXPECT_THROW(exporter.run(), Error);
  capture.take();
  std::string kept;
  // This reads up to the first whitespace. A missing file would leave the string empty and a PNG
  // would begin with its signature, so either one fails the comparison.
  std::ifstream(png) >> kept;
  EXPECT_EQ(kept, "old");
}

TEST(MemoryMapColours, SameEveryRunDistinctAndInRange) {
  StepLists lists;
  // The 499 steps {0, 1} to {498, 499} name all 500 layers in index order. Each inner layer
  // appears in two consecutive steps, as lifetimes_of requires.
  for (std::size_t i = 0; i + 1 < 500; ++i) lists.push_back({i, i + 1});
  const LayerLifetimes steps = lifetimes_of(lists);
  const auto colours = memory_map_colours(steps, 500);
  EXPECT_EQ(colours, memory_map_colours(steps, 500));
  EXPECT_EQ(std::set<Colour>(colours.begin(), colours.end()).size(), 500u);
  for (const Colour& colour : colours)
    for (auto channel : colour) {
      // A floor of 20 in every channel keeps a layer from being mistaken for the black of free
      // Blocks.
      EXPECT_GE(channel, 20);
      EXPECT_LE(channel, 254);
    }
  // Colours follow the order in which the steps first name the layers.
  const auto reordered = memory_map_colours(lifetimes_of({{1}, {0, 1}}), 2);
  const auto forward = memory_map_colours(lifetimes_of({{0}, {1, 0}}), 2);
  // Layer 1 is named first in one list and layer 0 in the other, so both get the first colour; the
  // layers named second share the next one.
  EXPECT_EQ(reordered[1], forward[0]);
  EXPECT_EQ(reordered[0], forward[1]);
}

}  // namespace bryndal::picture_test
