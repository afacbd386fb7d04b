// Seeds, the generator and format-blind byte damage.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "mutation/mutation.h"

namespace bryndal::mutation {
namespace {

namespace fs = std::filesystem;

// Supplies the starting models for the mutation tests and turns each into one damaged copy with a
// text of what was done. load_seeds reads the models, case_seed gives a case its own generator
// seed, and mutate picks a family: shape changes first, then byte damage or field changes,
// sometimes with byte damage on top. The caller's Random is passed by reference through these
// steps, so the order and number of draws are part of the result. One draw added or removed gives
// a different mutant for the same case seed.
Bytes read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Values that break size arithmetic: zero, sign bits, all ones, the largest
// 31-bit count and counts near the file size.
std::uint64_t interesting_value(Random& random, std::size_t size) {
  static const std::vector<std::uint64_t> table = {
      0, 1, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff,
      0x10000000, 0x40000000, 0xfffffffe, 0x7fffffffffffffffull, 0xffffffffffffffffull};
  // Counts near the file size cannot sit in the fixed table. For a 1000-byte file this gives 1000
  // to 1015, at or just past the end.
  if (random.chance(20)) return size + random.below(16);
  return random.pick(table);
}

// Stores the low `width` bytes, least significant first: 0x80000000 with width 4 becomes 00 00 00
// 80. A write that runs over the end is cut off there, so the file keeps its size. `width` must
// not pass 8, or the shift would reach the 64 bits of `value`.
void write_le(Bytes& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width && at + i < bytes.size(); ++i)
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A region length: mostly short, sometimes the 64 bytes that once emptied
// a whole operator table, sometimes long.
std::size_t region_length(Random& random, std::size_t size) {
  // Without this the default case would have to draw from an empty range.
  if (size == 0) return 0;
  std::size_t length = 0;
  switch (random.below(4)) {
    case 0: length = 1 + random.below(8); break;
    case 1: length = 64; break;
    case 2: length = 1 + random.below(512); break;
    default: length = 1 + random.below(size); break;
  }
  // 64 or 512 bytes can be more than a small file has. Callers clip once more, to what is left
  // after their own start offset.
  return std::min(length, size);
}

// Changes `bytes` in place and returns the description. `size` is the length before the change,
// and `at` is drawn for every kind of damage, even for truncation and bit flips, which do not use
// it.
std::string one_byte_mutation(Bytes& bytes, Random& random) {
  const std::size_t size = bytes.size();
  if (size == 0) return "empty";
  const std::size_t at = random.below(size);
  switch (random.below(8)) {
    case 0: {
      // Truncation: anywhere, but often near the end, where the last table
      // or tensor data sits.
      const std::size_t keep = random.chance(50) ? random.below(size)
                                                 : size - 1 - random.below(std::min<std::size_t>(size, 64));
      // Both draws keep less than the whole file, so at least one byte goes. The near-end draw for
      // 1000 bytes keeps 936 to 999; with 64 bytes or fewer it can reach 0.
      bytes.resize(keep);
      return "truncate to " + std::to_string(keep);
    }
    case 1: {
      const std::size_t flips = 1 + random.below(8);
      // The same bit can be drawn twice and flip back, so the text counts flips made, not bits
      // that differ in the end.
      for (std::size_t i = 0; i < flips; ++i) bytes[random.below(size)] ^= 1u << random.below(8);
      return "flip " + std::to_string(flips) + " bits";
    }
    case 2: {
      // `at` is below `size`, so at least one byte remains after it and the region ends inside the
      // file.
      const std::size_t length = std::min(region_length(random, size), size - at);
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), length, 0);
      return "zero " + std::to_string(length) + " at " + std::to_string(at);
    }
    case 3: {
      // A region copied over another place, as a botched copy would leave it.
      const std::size_t length = std::min(region_length(random, size), size - at);
      const std::size_t to = random.below(size);
      // The source is saved first because source and target may overlap, and a direct copy could
      // read bytes it had just overwritten.
      const Bytes region(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
      // The copy stops at the end of the file, so the size stays the same; the text gives the
      // length before that cut.
      for (std::size_t i = 0; i < length && to + i < size; ++i) bytes[to + i] = region[i];
      return "copy " + std::to_string(length) + " from " + std::to_string(at) + " to " +
             std::to_string(to);
    }
    case 4: {
      // A region repeated in place, which shifts everything after it.
      const std::size_t length = std::min(region_length(random, size), size - at);
      // Inserting a vector's own range into itself is not allowed, hence the separate copy.
      // Repeating 2 bytes at 1 turns "abcd" into "abcbcd".
      const Bytes region(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), region.begin(), region.end());
      return "repeat " + std::to_string(length) + " at " + std::to_string(at);
    }
    case 5: {
      const std::size_t length = std::min(region_length(random, size), size - at);
      // With `at` 0 and a length of the full size the file becomes empty; a further round then
      // reports "empty".
      bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
      return "delete " + std::to_string(length) + " at " + std::to_string(at);
    }
    case 6: {
      const std::size_t length = std::min<std::size_t>(1 + random.below(32), size - at);
      for (std::size_t i = 0; i < length; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(random.next());
      return "random " + std::to_string(length) + " at " + std::to_string(at);
    }
    default: {
      static const std::size_t widths[] = {1, 2, 4, 8};
      const std::size_t width = widths[random.below(4)];
      const std::uint64_t value = interesting_value(random, size);
      // Only the low bytes land when the value is wider than the field: 0xffff with width 1 writes
      // a single ff, while the text shows the full value in decimal.
      write_le(bytes, at, value, width);
      return "write " + std::to_string(value) + " (" + std::to_string(width) + " bytes) at " +
             std::to_string(at);
    }
  }
}

}  // namespace

const char* format_name(Format format) {
  switch (format) {
    case Format::tflite: return "tflite";
    case Format::onnx: return "onnx";
    case Format::ir_graph: return "ir-graph";
    case Format::ir_weights: return "ir-weights";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

// Compares against format_name, so the two directions cannot drift apart. A new format must also
// join the list here. `format` is left untouched when nothing matches.
bool parse_format(const std::string& text, Format& format) {
  for (Format candidate : {Format::tflite, Format::onnx, Format::ir_graph, Format::ir_weights}) {
    if (text == format_name(candidate)) {
      format = candidate;
      return true;
    }
  }
  return false;
}

// A directory that cannot be opened gives an empty list instead of an exception. `too_large` may
// be null; otherwise it is added to, not reset, so a caller can total several directories.
std::vector<SeedModel> load_seeds(Format format, const std::string& directory,
                                  std::size_t max_bytes, std::size_t* too_large) {
  std::vector<fs::path> paths;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const fs::path& path = entry.path();
    const std::string extension = path.extension().string();
    // An ONNX file such as "net.ref.onnx" is passed over: its stem "net.ref" ends in ".ref". The
    // IR formats take a .pb only when a .npy of the same stem stands beside it.
    const bool wanted = (format == Format::tflite && extension == ".tflite") ||
                        (format == Format::onnx && extension == ".onnx" &&
                         path.stem().extension() != ".ref") ||
                        (format != Format::tflite && format != Format::onnx &&
                         extension == ".pb" && fs::exists(fs::path(path).replace_extension(".npy")));
    if (wanted) paths.push_back(path);
  }
  // Directory iteration has no defined order; sorting keeps the position of each seed the same
  // from run to run.
  std::sort(paths.begin(), paths.end());
  std::vector<SeedModel> seeds;
  for (const auto& path : paths) {
    SeedModel seed;
    seed.name = path.stem().string();
    if (format == Format::ir_graph || format == Format::ir_weights) {
      // Both IR formats read the same pair. The half to be damaged goes into `model`, the other
      // travels along as `companion`.
      Bytes graph = read_whole_file(path);
      Bytes weights = read_whole_file(fs::path(path).replace_extension(".npy"));
      seed.model = format == Format::ir_graph ? std::move(graph) : std::move(weights);
      seed.companion = format == Format::ir_graph ? std::move(weights) : std::move(graph);
    } else {
      seed.model = read_whole_file(path);
    }
    // The limit covers both halves together, and a seed of exactly `max_bytes` is kept.
    if (seed.model.size() + seed.companion.size() <= max_bytes) seeds.push_back(std::move(seed));
    else if (too_large) ++*too_large;
  }
  return seeds;
}

// One SplitMix64 step. The arithmetic is meant to wrap, and the whole generator state is the one
// counter, so equal seeds give equal sequences.
std::uint64_t Random::next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Depends on nothing but its arguments, so one case can be rebuilt without running those before
// it. The number behind the format enumerator goes into the mix, so renumbering the enum changes
// the seeds.
std::uint64_t case_seed(std::uint64_t run_seed, Format format, std::uint64_t index) {
  Random mix(run_seed * 0x100000001b3ull + static_cast<std::uint64_t>(format) * 0x9e37ull);
  const std::uint64_t base = mix.next();
  Random per_case(base ^ (index * 0xd1b54a32d192ed03ull));
  return per_case.next();
}

Mutant mutate_bytes(const Bytes& original, Random& random) {
  Mutant mutant{original, {}};
  const std::size_t count = random.chance(70) ? 1 : 2 + random.below(3);
  for (std::size_t i = 0; i < count; ++i) {
    if (!mutant.what.empty()) mutant.what += "; ";
    // Each round works on the output of the last, so the offsets in the later parts of the text
    // refer to bytes already changed. There are one to four rounds.
    mutant.what += one_byte_mutation(mutant.model, random);
  }
  return mutant;
}

bool parse_families(const std::string& text, Families& families) {
  // Cleared first, so the caller's old choice is lost even when false is returned.
  families = {false, false, false};
  std::size_t start = 0;
  // `<=` lets an empty last piece be seen. For "bytes," the second round starts at 6, the text's
  // length, finds an empty name and fails; an empty text fails the same way.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string name = text.substr(start, end - start);
    if (name == "bytes") families.bytes = true;
    else if (name == "fields") families.fields = true;
    else if (name == "extents") families.extents = true;
    else return false;
    start = end + 1;
  }
  return families.bytes || families.fields || families.extents;
}

Mutant mutate(Format format, const Bytes& original, Random& random, const Families& families) {
  // There is no extents mutator for the weights, so with extents as the sole family they end up in
  // mutate_bytes below.
  const bool extents = families.extents && format != Format::ir_weights;
  if (extents && ((!families.bytes && !families.fields) || random.chance(40))) {
    Mutant mutant;
    switch (format) {
      case Format::tflite: mutant = mutate_tflite_extents(original, random); break;
      case Format::onnx: mutant = mutate_onnx_extents(original, random); break;
      default: mutant = mutate_ir_graph_extents(original, random); break;
    }
    // When the shape mutator found nothing to change, the other enabled families get their turn;
    // with none enabled the result goes back as it is.
    if (mutant.what != "nothing" || (!families.bytes && !families.fields)) return mutant;
  }
  // With both families on, chance decides between them; with fields alone this line is passed.
  if (!families.fields || (families.bytes && random.chance(45))) return mutate_bytes(original, random);
  Mutant mutant;
  switch (format) {
    case Format::tflite: mutant = mutate_tflite_fields(original, random); break;
    case Format::onnx: mutant = mutate_onnx_fields(original, random); break;
    case Format::ir_graph: mutant = mutate_ir_graph_fields(original, random); break;
    case Format::ir_weights: mutant = mutate_ir_weights_fields(original, random); break;
  }
  // Now and then a second, byte-level blow on top of a well-formed lie.
  if (random.chance(10)) {
    Mutant more = mutate_bytes(mutant.model, random);
    mutant.model = std::move(more.model);
    mutant.what += "; " + more.what;
  }
  return mutant;
}

}  // namespace bryndal::mutation
