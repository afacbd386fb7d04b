#pragma once

// Hostile model files made from sound ones. Every mutated case is a pure
// function of the base seed, the format and the case number, so a run (and
// one case of it) can be repeated exactly.

#include <cstdint>
#include <string>
#include <vector>

namespace bryndal::mutation {

using Bytes = std::vector<std::uint8_t>;

// The file the mutation works on. An IR model is two files: a case damages
// one of them (the graph or the weights) and keeps the other as it is.
enum class Format { tflite, onnx, ir_graph, ir_weights };

const char* format_name(Format format);
// Accepts the names format_name gives; false for any other.
bool parse_format(const std::string& text, Format& format);

struct SeedModel {
  std::string name;  // file stem, for reports
  Bytes model;       // the file the format mutates
  Bytes companion;   // IR only: the other file of the pair, kept unchanged
};

// The sound models of `format` in `directory`; IR pairs need both files.
// A dot in a name is part of the name ("alexa_v0.1.onnx"); only the ONNX
// references of IR models ("*.ref.onnx") are left out. Files above
// `max_bytes` are left out too, so that a run stays quick unless asked;
// `too_large` (when given) counts them.
std::vector<SeedModel> load_seeds(Format format, const std::string& directory,
                                  std::size_t max_bytes, std::size_t* too_large = nullptr);

// Small deterministic generator (SplitMix64): the same numbers on every
// platform and library, which the standard distributions do not promise.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in [0, bound); 0 when bound is 0.
  std::uint64_t below(std::uint64_t bound) { return bound == 0 ? 0 : next() % bound; }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

 private:
  std::uint64_t state_;
};

std::uint64_t case_seed(std::uint64_t run_seed, Format format, std::uint64_t index);

struct Mutant {
  Bytes model;
  std::string what;  // the mutations applied, for a report
};

// Byte-level damage: truncation, bit flips, zeroed, duplicated, deleted and
// random regions, and interesting integers written over the data.
Mutant mutate_bytes(const Bytes& original, Random& random);

// Damage that keeps the container well formed, so that the importer's own
// checks are reached: huge and negative dimensions and counts, indices out of
// range, cycles, mismatched data sizes. Falls back to byte damage when the
// seed does not decode.
Mutant mutate_tflite_fields(const Bytes& original, Random& random);
Mutant mutate_onnx_fields(const Bytes& original, Random& random);
Mutant mutate_ir_graph_fields(const Bytes& original, Random& random);
Mutant mutate_ir_weights_fields(const Bytes& original, Random& random);

// Shape lies that keep the file well formed and every number plausible: one
// declared extent changed (a tensor's or value's declared shape, an integer
// constant or option that holds extents), or one constant's shape changed
// with its data refilled to match. The IR weights file has no such family:
// its shapes are the graph's.
Mutant mutate_tflite_extents(const Bytes& original, Random& random);
Mutant mutate_onnx_extents(const Bytes& original, Random& random);
Mutant mutate_ir_graph_extents(const Bytes& original, Random& random);

// The families a run draws its cases from.
struct Families {
  bool bytes = true;
  bool fields = true;
  bool extents = true;
};
// Accepts a comma-separated list of "bytes", "fields" and "extents".
bool parse_families(const std::string& text, Families& families);

// One case: a shape lie (two cases in five, where the format has the
// family), else byte or field damage (about half each), sometimes stacked.
// Without the extent family a case is what it was before the family came.
Mutant mutate(Format format, const Bytes& original, Random& random, const Families& families = {});

}  // namespace bryndal::mutation
