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
// Files above `max_bytes` are left out, so that a run stays quick.
std::vector<SeedModel> load_seeds(Format format, const std::string& directory,
                                  std::size_t max_bytes);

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

// One case: byte or field damage (about half each), sometimes stacked.
Mutant mutate(Format format, const Bytes& original, Random& random);

}  // namespace bryndal::mutation
