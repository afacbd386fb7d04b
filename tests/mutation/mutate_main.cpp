// bryndal-mutate: converts damaged copies of sound models, each in a child
// process under limits, and reports every case that crashed, hung, grew
// beyond the memory bound, failed without one clear error or left a bad
// file. Exit status 1 when there was any such finding.
//
//   bryndal-mutate --format tflite --cases 2000 --seeds tests/data
//   bryndal-mutate --format onnx --cases 1 --first 1234 --keep   # one case again
//
// A converted case must also pass the written-graph check (every layer fits
// its operands) unless --no-written-graph-check; --families picks the
// mutation families (bytes, fields, extents; all three by default).

#include <poll.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mutation/case_runner.h"
#include "mutation/mutation.h"

namespace {

namespace fs = std::filesystem;
using namespace bryndal::mutation;

// Turns the arguments into a Settings, loads the seed models and drives a fixed set of Running
// slots, one Worker and one directory to a slot, until the requested case numbers are used up. The
// loop in main gives an idle slot the next number, draws a seed and a mutation from it, lays the
// files out and starts the worker. A finished case goes through report, which counts it in the
// Tally and can save its files. That must happen before the slot is filled again, because
// lay_out_case wipes the directory the files are copied from.
struct Settings {
  Format format = Format::tflite;
  bool format_given = false;
  std::uint64_t cases = 1000;
  std::uint64_t first = 0;
  std::uint64_t seed = 27;
  std::size_t jobs = 1;
  std::size_t max_seed_bytes = 400000;
  std::vector<std::string> seed_dirs;
  std::string findings_dir;
  std::string work_dir;
  bool keep = false;
  bool list_seeds = false;
  Families families;
  Limits limits;
};

const char* const kUsage =
    "usage: bryndal-mutate --format tflite|onnx|ir-graph|ir-weights [--cases N] [--first N]\n"
    "         [--seed N] [--jobs N] [--seeds DIR]... [--max-seed-bytes N] [--findings DIR]\n"
    "         [--work DIR] [--keep] [--cpu-limit S] [--wall-limit S] [--memory-mb N]\n"
    "         [--families bytes,fields,extents] [--no-written-graph-check] [--list-seeds]\n";

// Bad input leaves in two ways, and main answers both with status 2: false for an unknown option,
// a format or family list that does not parse, or a missing --format or --seeds; an exception for
// an option without its value or a number that cannot be read. A repeated --seeds adds a
// directory.
bool parse_arguments(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Takes the following argument and moves the loop's own index past it: for --cases 5 at
    // positions 1 and 2 the loop goes on at 3.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(option + " needs a value");
      return argv[++i];
    };
    if (option == "--format") {
      if (!parse_format(value(), settings.format)) return false;
      settings.format_given = true;
    } else if (option == "--cases") {
      settings.cases = std::stoull(value());
    } else if (option == "--first") {
      settings.first = std::stoull(value());
    } else if (option == "--seed") {
      settings.seed = std::stoull(value());
    } else if (option == "--jobs") {
      // Zero slots would leave main's loop with cases to run and nothing to run them in, so it
      // would never end.
      settings.jobs = std::max<std::size_t>(1, std::stoul(value()));
    } else if (option == "--seeds") {
      settings.seed_dirs.push_back(value());
    } else if (option == "--max-seed-bytes") {
      settings.max_seed_bytes = std::stoul(value());
    } else if (option == "--findings") {
      settings.findings_dir = value();
    } else if (option == "--work") {
      settings.work_dir = value();
    } else if (option == "--keep") {
      settings.keep = true;
    } else if (option == "--list-seeds") {
      settings.list_seeds = true;
    } else if (option == "--families") {
      if (!parse_families(value(), settings.families)) return false;
    } else if (option == "--no-written-graph-check") {
      settings.limits.written_graph_check = false;
    } else if (option == "--cpu-limit") {
      settings.limits.cpu_seconds = std::stod(value());
    } else if (option == "--wall-limit") {
      settings.limits.wall_seconds = std::stod(value());
    } else if (option == "--memory-mb") {
      settings.limits.memory_mb = std::stoul(value());
    } else {
      return false;
    }
  }
  return settings.format_given && !settings.seed_dirs.empty();
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The files of one case in a slot directory; returns the model argument the
// host would be given.
std::string lay_out_case(const Settings& settings, const fs::path& slot, const SeedModel& seed,
                         const Bytes& mutated) {
  std::error_code error;
  // Clears the last case's files and its output, so that neither can be taken for this case's. On
  // a slot's first case there may be nothing to remove, which is no error.
  fs::remove_all(slot, error);
  fs::create_directories(slot / "out");
  switch (settings.format) {
    case Format::tflite: write_bytes(slot / "case.tflite", mutated); return slot / "case.tflite";
    case Format::onnx: write_bytes(slot / "case.onnx", mutated); return slot / "case.onnx";
    // Both IR formats lay out the same pair, graph in case.pb and weights in case.npy; only which
    // of them gets the mutated bytes differs. The returned path is their shared stem, without an
    // extension.
    case Format::ir_graph:
      write_bytes(slot / "case.pb", mutated);
      write_bytes(slot / "case.npy", seed.companion);
      return slot / "case";
    case Format::ir_weights:
      write_bytes(slot / "case.pb", seed.companion);
      write_bytes(slot / "case.npy", mutated);
      return slot / "case";
  }
  return {};
}

// One slot of the run. The worker and the directory stay for the whole run, while index, seed_name
// and what are overwritten when the next case starts, so they describe a case only until then.
struct Running {
  std::uint64_t index = 0;
  std::string seed_name;
  std::string what;
  fs::path slot;
  std::unique_ptr<Worker> worker;
};

// A finished case adds one to exactly one of the three counters, so their sum is the number of
// cases done; main's progress line relies on that.
struct Tally {
  std::uint64_t converted = 0;
  std::uint64_t refused = 0;
  std::uint64_t findings = 0;
  std::map<std::string, std::uint64_t> by_kind;
};

void report(const Settings& settings, const Running& run, const Outcome& outcome, Tally& tally) {
  if (!is_finding(outcome.verdict)) {
    (outcome.verdict == Verdict::converted ? tally.converted : tally.refused) += 1;
    return;
  }
  ++tally.findings;
  const std::string first_line = outcome.detail.substr(0, outcome.detail.find('\n'));
  // Groups findings by verdict and at most 100 characters of the detail's first line, so failures
  // that differ only further on count as one kind.
  tally.by_kind[std::string(verdict_name(outcome.verdict)) + ": " + first_line.substr(0, 100)] += 1;
  std::printf("FINDING %s case %llu (seed %s; %s): %s: %s\n", format_name(settings.format),
              static_cast<unsigned long long>(run.index), run.seed_name.c_str(), run.what.c_str(),
              verdict_name(outcome.verdict), outcome.detail.c_str());
  std::fflush(stdout);
  if (settings.findings_dir.empty()) return;
  const fs::path target = fs::path(settings.findings_dir) /
                          (std::string(format_name(settings.format)) + "-" + std::to_string(run.index));
  std::error_code error;
  fs::create_directories(target, error);
  // Takes the model files at the top of the slot; the out directory is not a regular file and is
  // passed over.
  for (const auto& entry : fs::directory_iterator(run.slot, error))
    if (entry.is_regular_file()) fs::copy_file(entry.path(), target / entry.path().filename(),
                                               fs::copy_options::overwrite_existing, error);
  fs::copy_file(run.slot.string() + ".stderr", target / "stderr.txt",
                fs::copy_options::overwrite_existing, error);
  std::ofstream note(target / "finding.txt");
  note << "seed " << run.seed_name << "\nmutation " << run.what << "\n"
       << verdict_name(outcome.verdict) << ": " << outcome.detail << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  try {
    if (!parse_arguments(argc, argv, settings)) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bryndal-mutate: %s\n%s", error.what(), kUsage);
    return 2;
  }

  // A case picks its seed by position in this list, so repeating a case number needs the same
  // --seeds directories in the same order and the same --max-seed-bytes.
  std::vector<SeedModel> seeds;
  std::size_t too_large = 0;
  for (const auto& dir : settings.seed_dirs)
    for (auto& seed : load_seeds(settings.format, dir, settings.max_seed_bytes, &too_large))
      seeds.push_back(std::move(seed));
  if (too_large > 0)
    std::printf("%s: %zu models above %zu bytes left out (--max-seed-bytes)\n",
                format_name(settings.format), too_large, settings.max_seed_bytes);
  if (seeds.empty()) {
    std::fprintf(stderr, "bryndal-mutate: no %s models in the seed directories\n",
                 format_name(settings.format));
    return 2;
  }
  // Listing does not end the program: the cases still run afterwards, and --cases 0 gives the list
  // without them.
  if (settings.list_seeds)
    for (const auto& seed : seeds)
      std::printf("seed %s (%zu bytes)\n", seed.name.c_str(), seed.model.size() + seed.companion.size());

  fs::path work = settings.work_dir;
  if (work.empty()) {
    std::string pattern = (fs::temp_directory_path() / "bryndal-mutate-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      std::perror("bryndal-mutate: mkdtemp");
      return 2;
    }
    work = pattern;
  }
  // The workers inherit it: the import logs that mutated IR graphs make go
  // into the work directory, and with it.
  setenv("TMPDIR", work.c_str(), 1);

  const double started = monotonic_seconds();
  Tally tally;
  std::vector<Running> running(settings.jobs);
  std::uint64_t next = settings.first;
  const std::uint64_t end = settings.first + settings.cases;
  std::size_t active = 0;
  for (std::size_t slot = 0; slot < running.size(); ++slot) {
    running[slot].slot = work / ("slot" + std::to_string(slot));
    // The error output goes beside the slot directory, slot0.stderr next to slot0, so wiping the
    // slot for the next case leaves it alone and report finds it under that name.
    running[slot].worker =
        std::make_unique<Worker>(settings.limits, running[slot].slot.string() + ".stderr");
  }

  while (next < end || active > 0) {
    // Fill idle slots.
    for (auto& run : running) {
      if (run.worker->busy() || next >= end) continue;
      run.index = next++;
      // Seed choice and mutation draw from one stream in this order. A draw added before or
      // between them would change what the case numbers stand for.
      Random random(case_seed(settings.seed, settings.format, run.index));
      const SeedModel& seed = seeds[random.below(seeds.size())];
      Mutant mutant = mutate(settings.format, seed.model, random, settings.families);
      run.seed_name = seed.name;
      run.what = std::move(mutant.what);
      const std::string model = lay_out_case(settings, run.slot, seed, mutant.model);
      run.worker->start(model, (run.slot / "out").string());
      ++active;
    }
    std::vector<pollfd> fds;
    for (auto& run : running)
      if (run.worker->busy()) fds.push_back({run.worker->result_fd(), POLLIN, 0});
    // Readiness is only a reason to wake early. The loop below asks each busy worker through
    // poll_case whether or not its descriptor was readable, and the 20 ms bound keeps that going
    // when nothing is written.
    poll(fds.data(), fds.size(), 20);
    for (auto& run : running) {
      if (!run.worker->busy() || !run.worker->poll_case()) continue;
      const Outcome outcome = run.worker->finish();
      report(settings, run, outcome, tally);
      if (settings.keep)
        std::printf("case %llu (seed %s; %s): %s %s\n", static_cast<unsigned long long>(run.index),
                    run.seed_name.c_str(), run.what.c_str(), verdict_name(outcome.verdict),
                    outcome.detail.c_str());
      --active;
      const std::uint64_t done = tally.converted + tally.refused + tally.findings;
      if (done % 10000 == 0) {
        std::printf("%s: %llu cases, %llu findings, %.0f s\n", format_name(settings.format),
                    static_cast<unsigned long long>(done),
                    static_cast<unsigned long long>(tally.findings), monotonic_seconds() - started);
        std::fflush(stdout);
      }
    }
  }

  running.clear();  // ends the workers
  const double seconds = monotonic_seconds() - started;
  std::printf("%s: %llu cases from %zu models (%llu converted, %llu refused), %llu findings, %.1f s\n",
              format_name(settings.format), static_cast<unsigned long long>(settings.cases),
              seeds.size(), static_cast<unsigned long long>(tally.converted),
              static_cast<unsigned long long>(tally.refused),
              static_cast<unsigned long long>(tally.findings), seconds);
  for (const auto& [kind, count] : tally.by_kind)
    std::printf("  %llu x %s\n", static_cast<unsigned long long>(count), kind.c_str());
  // Removes only a directory that mkdtemp made in this run; one named with --work belongs to the
  // caller and stays, as does a temporary one under --keep.
  if (!settings.keep && settings.work_dir.empty()) {
    std::error_code error;
    fs::remove_all(work, error);
  }
  return tally.findings == 0 ? 0 : 1;
}
