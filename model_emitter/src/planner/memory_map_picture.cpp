// The memory-map picture, drawn with cairo. Each live layer of a step is one
// rectangle in scaled coordinates rather than a pixel of an image of
// steps x Blocks, so that a plan of many Blocks needs no image of that size.

#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bryndal/created_files.h"
#include "bryndal/error.h"
#include "bryndal/memory_map_picture.h"
#include "bryndal/output_file.h"
#include "bryndal/shared_library.h"
#include "emitter_internal.h"

namespace bryndal {
namespace {

// An 8 by 8 inch figure at 100 dots per inch.
constexpr int kFigurePixels = 800;
// The margins leave a plot of 680 by 680 units (800 - 90 - 30 and 800 - 40 - 80); left and bottom
// are wider because the labels stand there.
constexpr double kLeft = 90, kRight = 30, kTop = 40, kBottom = 80;
// Counts intervals, so the loop over 0 to kTicks draws six ticks on each axis.
constexpr int kTicks = 5;

// Uniform in [20, 255) by rejection, so that the colours depend on the
// generator alone and not on a standard library's distributions.
std::uint8_t colour_channel(std::mt19937& generator) {
  constexpr std::uint64_t kSpan = 255 - 20;
  // The largest multiple of 235 within 2^32, 4294967160. Draws from there up, the last 136 values,
  // are refused, since keeping them would make the low remainders slightly likelier. The product
  // needs 64 bits because 2^32 does not fit in 32.
  constexpr std::uint64_t kLimit = (std::uint64_t{1} << 32) / kSpan * kSpan;
  for (;;) {
    const std::uint64_t draw = generator();
    if (draw < kLimit) return static_cast<std::uint8_t>(20 + draw % kSpan);
  }
}

// cairo, loaded when a map is drawn. Linked in, it and the libraries it
// brings (pixman, fontconfig, freetype, png, X11 and xcb) were loaded at
// every start of the converter, a third of the time a small model takes.
class Cairo {
 public:
  // Either every function below is bound or the constructor throws, so code holding a Cairo calls
  // the pointers without testing them.
  explicit Cairo(const std::string& target)
      : target_(target), library_("libcairo.so.2") {
    if (!library_.loaded()) fail();
    bind(create, "cairo_create");
    bind(destroy, "cairo_destroy");
    bind(fill, "cairo_fill");
    bind(image_surface_create, "cairo_image_surface_create");
    bind(line_to, "cairo_line_to");
    bind(move_to, "cairo_move_to");
    bind(paint, "cairo_paint");
    bind(rectangle, "cairo_rectangle");
    bind(restore, "cairo_restore");
    bind(rotate, "cairo_rotate");
    bind(save, "cairo_save");
    bind(select_font_face, "cairo_select_font_face");
    bind(set_antialias, "cairo_set_antialias");
    bind(set_font_size, "cairo_set_font_size");
    bind(set_line_width, "cairo_set_line_width");
    bind(set_source_rgb, "cairo_set_source_rgb");
    bind(show_text, "cairo_show_text");
    bind(status_to_string, "cairo_status_to_string");
    bind(stroke, "cairo_stroke");
    bind(surface_destroy, "cairo_surface_destroy");
    bind(surface_flush, "cairo_surface_flush");
    bind(surface_write_to_png_stream, "cairo_surface_write_to_png_stream");
    bind(text_extents, "cairo_text_extents");
    bind(translate, "cairo_translate");
  }
  Cairo(const Cairo&) = delete;
  Cairo& operator=(const Cairo&) = delete;

  // Each type is taken from cairo's header, so a pointer cannot drift from the real signature. The
  // operand of decltype is not evaluated, so naming the function here does not call for linking
  // against it.
  decltype(&::cairo_create) create = nullptr;
  decltype(&::cairo_destroy) destroy = nullptr;
  decltype(&::cairo_fill) fill = nullptr;
  decltype(&::cairo_image_surface_create) image_surface_create = nullptr;
  decltype(&::cairo_line_to) line_to = nullptr;
  decltype(&::cairo_move_to) move_to = nullptr;
  decltype(&::cairo_paint) paint = nullptr;
  decltype(&::cairo_rectangle) rectangle = nullptr;
  decltype(&::cairo_restore) restore = nullptr;
  decltype(&::cairo_rotate) rotate = nullptr;
  decltype(&::cairo_save) save = nullptr;
  decltype(&::cairo_select_font_face) select_font_face = nullptr;
  decltype(&::cairo_set_antialias) set_antialias = nullptr;
  decltype(&::cairo_set_font_size) set_font_size = nullptr;
  decltype(&::cairo_set_line_width) set_line_width = nullptr;
  decltype(&::cairo_set_source_rgb) set_source_rgb = nullptr;
  decltype(&::cairo_show_text) show_text = nullptr;
  decltype(&::cairo_status_to_string) status_to_string = nullptr;
  decltype(&::cairo_stroke) stroke = nullptr;
  decltype(&::cairo_surface_destroy) surface_destroy = nullptr;
  decltype(&::cairo_surface_flush) surface_flush = nullptr;
  decltype(&::cairo_surface_write_to_png_stream) surface_write_to_png_stream = nullptr;
  decltype(&::cairo_text_extents) text_extents = nullptr;
  decltype(&::cairo_translate) translate = nullptr;

 private:
  // Called from the constructor's body, where target_ and library_ are already initialised, so
  // both can go into the message.
  [[noreturn]] void fail() const {
    throw Error(ErrorKind::io, target_ + ": the memory map cannot be drawn: " + library_.error(),
                target_);
  }
  template <class Function>
  void bind(Function*& function, const char* name) {
    if (!library_.bind(function, name)) fail();
  }

  std::string target_;
  SharedLibrary library_;
};

// Holds a plain pointer to the Cairo whose function frees the surface, so that Cairo must outlive
// the surface.
struct SurfaceDeleter {
  const Cairo* cairo;
  void operator()(cairo_surface_t* surface) const { cairo->surface_destroy(surface); }
};
struct ContextDeleter {
  const Cairo* cairo;
  void operator()(cairo_t* context) const { cairo->destroy(context); }
};

// Centres the text on x only; y is its baseline. The current font of `cr` is used, so it must be
// set before.
void centred_text(const Cairo& cairo, cairo_t* cr, const std::string& text, double x, double y) {
  cairo_text_extents_t extents;
  cairo.text_extents(cr, text.c_str(), &extents);
  // The ink starts x_bearing to the right of the current point, so the bearing is taken off too:
  // with x = 90, a width of 20 and a bearing of 1, the text starts at 79 and its ink covers 80 to
  // 100.
  cairo.move_to(cr, x - extents.width / 2 - extents.x_bearing, y);
  cairo.show_text(cr, text.c_str());
}

// Axis frame, tick labels from 0 to the extent, and the two axis labels.
void draw_axes(const Cairo& cairo, cairo_t* cr, std::int64_t steps, std::int64_t blocks) {
  const double width = kFigurePixels - kLeft - kRight;
  const double height = kFigurePixels - kTop - kBottom;
  cairo.set_source_rgb(cr, 0, 0, 0);
  cairo.set_line_width(cr, 1);
  cairo.rectangle(cr, kLeft, kTop, width, height);
  cairo.stroke(cr);
  cairo.select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo.set_font_size(cr, 12);
  for (int i = 0; i <= kTicks; ++i) {
    const double x = kLeft + width * i / kTicks;
    const double y = kTop + height * i / kTicks;
    // Both ticks lie outside the frame, 5 units long, so they cover nothing of the plot.
    cairo.move_to(cr, x, kTop + height);
    cairo.line_to(cr, x, kTop + height + 5);
    cairo.move_to(cr, kLeft - 5, y);
    cairo.line_to(cr, kLeft, y);
    cairo.stroke(cr);
    // The label is cut to a whole number while the tick stays at its exact fifth: 7 steps give 0,
    // 1, 2, 4, 5 and 7. Multiplying before dividing makes the last label the full extent.
    centred_text(cairo, cr, std::to_string(steps * i / kTicks), x, kTop + height + 20);
    const std::string block_label = std::to_string(blocks * i / kTicks);
    cairo_text_extents_t extents;
    cairo.text_extents(cr, block_label.c_str(), &extents);
    // Right-aligned, its ink ending 8 units left of the frame. y grows downwards in cairo, so
    // adding half the height centres the label on its tick, and Block 0 is at the top.
    cairo.move_to(cr, kLeft - 8 - extents.width - extents.x_bearing, y + extents.height / 2);
    cairo.show_text(cr, block_label.c_str());
  }
  cairo.set_font_size(cr, 15);
  centred_text(cairo, cr, "Time Step", kLeft + width / 2, kFigurePixels - 30);
  // The rotation is kept between save and restore so that later drawing is not turned. Moving the
  // origin first lets the text be centred at 0, 0, and the negative angle makes it read upwards.
  cairo.save(cr);
  cairo.translate(cr, 25, kTop + height / 2);
  cairo.rotate(cr, -std::numbers::pi / 2);
  centred_text(cairo, cr, "Kilobytes", 0, 0);
  cairo.restore(cr);
}

}  // namespace

// Colours are dealt in the order of the lifetimes, not of the layer numbers, from a fixed seed:
// the same lifetimes get the same colours in every run. A layer without a lifetime keeps the
// value-initialised Colour.
std::vector<Colour> memory_map_colours(const LayerLifetimes& layer_steps,
                                       std::size_t layer_count) {
  std::mt19937 generator(3);
  std::vector<Colour> colour_map(layer_count);
  std::vector<bool> coloured(layer_count, false);
  std::set<Colour> taken;
  for (const LayerLifetime& lifetime : layer_steps.lifetimes) {
    const std::size_t layer = lifetime.layer;
    // The range test must come first, as it guards the index into `coloured`. A repeated layer
    // keeps its first colour and uses up no draws.
    if (layer >= layer_count || coloured[layer]) continue;
    Colour colour;
    // The whole colour is drawn again when another layer has it, so no two layers with lifetimes
    // share one.
    do {
      for (auto& channel : colour) channel = colour_channel(generator);
    } while (taken.count(colour));
    taken.insert(colour);
    colour_map[layer] = colour;
    coloured[layer] = true;
  }
  return colour_map;
}

std::string memory_map_target(const std::string& save_map) {
  std::error_code error;
  // With an error code the test does not throw: a path that does not exist or cannot be examined
  // counts as no directory and is taken as the file's own name.
  if (std::filesystem::is_directory(save_map, error))
    return (std::filesystem::path(save_map) / "mem_map.png").string();
  return save_map;
}

std::optional<std::vector<std::uint8_t>> draw_memory_map(const LayerLifetimes& layer_steps,
                                                         const LayerBlocks& layer_blocks,
                                                         const BlockStarts& starts,
                                                         std::int64_t block_count,
                                                         const std::string& save_map) {
  print_line("Saving Map...");
  const std::size_t num_layers = layer_blocks.count();
  // Tested before the colours are dealt and cairo is loaded, so a plan over the limit costs
  // neither and ends with no picture rather than an error.
  if (num_layers > kMaxMapLayers) {
    print_line("Too many layers to generate the memory map image");
    return std::nullopt;
  }
  const std::vector<Colour> colour_map = memory_map_colours(layer_steps, num_layers);

  const std::string target = memory_map_target(save_map);
  // Declared before the surface and the context, and therefore destroyed after them: their
  // deleters call through it.
  const Cairo cairo(target);
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
      cairo.image_surface_create(CAIRO_FORMAT_RGB24, kFigurePixels, kFigurePixels),
      SurfaceDeleter{&cairo});
  std::unique_ptr<cairo_t, ContextDeleter> context(cairo.create(surface.get()),
                                                   ContextDeleter{&cairo});
  cairo_t* cr = context.get();
  cairo.set_source_rgb(cr, 1, 1, 1);
  cairo.paint(cr);

  // Black marks a Block that holds no live layer in that step.
  const double width = kFigurePixels - kLeft - kRight;
  const double height = kFigurePixels - kTop - kBottom;
  cairo.set_source_rgb(cr, 0, 0, 0);
  cairo.rectangle(cr, kLeft, kTop, width, height);
  cairo.fill(cr);
  // Guards the divisions below. A plan without layers or Blocks still gives a picture, with a
  // black plot and its axes.
  if (num_layers > 0 && block_count > 0) {
    // Neighbouring rectangles must meet without a blended seam.
    cairo.set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    const double column = width / static_cast<double>(num_layers);
    const double row = height / static_cast<double>(block_count);
    // One rectangle per step, so that every column has the same edges.
    for (const LayerLifetime& lifetime : layer_steps.lifetimes) {
      const std::size_t layer = lifetime.layer;
      // `at` throws when there are fewer starts than layers, which makes the unchecked
      // starts[layer] below valid. A layer without a start is left out.
      if (layer >= num_layers || !starts.at(layer)) continue;
      const Colour& colour = colour_map[layer];
      cairo.set_source_rgb(cr, colour[0] / 255.0, colour[1] / 255.0, colour[2] / 255.0);
      // `last` is included. With 4 layers and 10 Blocks a column is 170 wide and a row 68 high, so
      // a layer of 2 Blocks at start 3, live in steps 1 to 2, gives rectangles at x = 260 and 430,
      // y = 244, each 136 high.
      for (std::size_t i = lifetime.first; i <= lifetime.last && i < num_layers; ++i) {
        cairo.rectangle(cr, kLeft + column * static_cast<double>(i),
                        kTop + row * static_cast<double>(*starts[layer]), column,
                        row * static_cast<double>(layer_blocks.sizes[layer]));
        // Filling also clears the path, so the next rectangle starts afresh, while the source
        // colour stays set.
        cairo.fill(cr);
      }
    }
    cairo.set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  }
  // Drawn after the layers so that the frame lies over their edges. The time axis ends at the
  // number of layers, as each layer has one column.
  draw_axes(cairo, cr, static_cast<std::int64_t>(num_layers), block_count);
  cairo.surface_flush(surface.get());

  // Encoded in memory, to be written by the rules of every output path.
  std::vector<std::uint8_t> png;
  // The callback captures nothing, because cairo takes a plain function pointer; the vector
  // reaches it through `closure`. The data may come in several pieces, which are appended in
  // order.
  const cairo_status_t status = cairo.surface_write_to_png_stream(
      surface.get(),
      [](void* closure, const unsigned char* data, unsigned int length) {
        auto& out = *static_cast<std::vector<std::uint8_t>*>(closure);
        out.insert(out.end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  if (status != CAIRO_STATUS_SUCCESS)
    throw Error(ErrorKind::io,
                target + ": the memory map cannot be written: " + cairo.status_to_string(status),
                target);
  return png;
}

void save_memory_map(const LayerLifetimes& layer_steps, const LayerBlocks& layer_blocks,
                     const BlockStarts& starts, std::int64_t block_count,
                     const std::string& save_map, CreatedFiles* created) {
  const std::optional<std::vector<std::uint8_t>> png =
      draw_memory_map(layer_steps, layer_blocks, starts, block_count, save_map);
  // No picture is not a failure here: the reason has already been printed.
  if (!png) return;
  const std::string target = memory_map_target(save_map);
  const OutputWrite written = write_output_file(target, *png, created);
  // An empty failure text means the write succeeded. The throw comes before the file is recorded
  // and before "Saved" is printed.
  if (!written.failure.empty()) throw memory_map_unwritten(target, written.failure);
  // The picture belongs to the model file: a conversion that ends without
  // one takes away a picture it made, and never a file that was there.
  if (created && written.new_file) created->add(written.file, false);
  print_line("Saved");
}

Error memory_map_unwritten(const std::string& target, const std::string& failure) {
  // The name serves both as the start of the message and as the error's subject, so standard
  // output is named in words in both.
  const std::string name = target == kStandardOutputPath ? "standard output" : target;
  return Error(ErrorKind::io, name + ": the memory map cannot be written: " + failure, name);
}

}  // namespace bryndal
