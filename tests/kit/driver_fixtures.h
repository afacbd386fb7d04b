/*
 * Lets a driver test run without a real model or loader. FakeImports builds a registry whose
 * factories log what the driver passed them and return a FakeImporter, which yields a hand-built
 * graph when run. The file helpers work on real paths: ScratchDir owns a temporary tree,
 * WorkingDirectory switches into one for a scope, and write_tar fills archives from TarMember
 * lists. Both directory classes undo their effect in the destructor, so their order of declaration
 * matters when they are used together.
 */
#pragma once

// Shared fixtures of the driver tests: fake importers that hand over
// hand-built graphs, a scratch directory, and a tar writer.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bryndal/optimizer.h"

namespace bryndal::driver_test {

namespace fs = std::filesystem;

// Creates a node's attributes with only "op" set; callers add the rest.
inline NodeAttributes record(const std::string& op) { return NodeAttributes{{"op", op}}; }

// x -> conv(w) -> y: an input, a constant holding its data, and one node.
inline ImportResult small_import() {
  ImportResult result;
  NodeAttributes constant = record("constant");
  constant.set("np_tensor", Tensor::from_vector<float>({1, 2, 3, 4}, {2, 2}));
  NodeAttributes conv = record("conv");
  // The operands are named here by role and joined again by the edges below, so a change to one
  // must be made to the other.
  conv.set("input", NodeRef{"x"});
  conv.set("filter", NodeRef{"w"});
  result.graph.add_node("x", record("external"));
  result.graph.add_node("w", constant);
  result.graph.add_node("y", conv);
  // The edges are added in operand order, the input before the filter.
  result.graph.add_edge("x", "y");
  result.graph.add_edge("w", "y");
  result.inputs = {"x"};
  result.outputs = {"y"};
  return result;
}

class FakeImporter final : public Importer {
 public:
  // `runs` may be null when no count is wanted; otherwise it must outlive the importer, which
  // keeps only the pointer.
  FakeImporter(std::function<ImportResult()> make, int* runs)
      : make_(std::move(make)), runs_(runs) {}
  ImportResult run() override {
    // Counted before the graph is made, so a `make` that throws still counts as a run.
    if (runs_) ++*runs_;
    return make_();
  }

 private:
  std::function<ImportResult()> make_;
  int* runs_;
};

// What a fake factory saw when the driver chose it.
struct ImporterCall {
  ImportRoute route = ImportRoute::binary;
  ModelInput model;
  OptimizerOptions options;
  // The driver's attributes at the moment of the call.
  std::vector<std::int64_t> default_shape;
  std::string onnx_input_format;
  std::string input_type;
  std::string output_type;
};

// `calls` grows when the driver asks a factory for an importer, while `runs` grows only when that
// importer is run, so a test can tell the two apart. The factories hold a pointer to this object,
// so it must stay in place for as long as its registry is used.
struct FakeImports {
  std::function<ImportResult()> make = small_import;
  std::vector<ImporterCall> calls;
  int runs = 0;

  // A registry in which every route hands over make()'s graph.
  ImporterRegistry registry() {
    ImporterRegistry result;
    // Relies on the routes being numbered from zero without gaps and on caffe being the last; a
    // route added after it would get no factory.
    for (int r = 0; r <= static_cast<int>(ImportRoute::caffe); ++r) {
      const auto route = static_cast<ImportRoute>(r);
      result.set(
          route,
          [this, route](const ModelInput& model, const OptimizerOptions& options,
                        BryndalOptimizer& driver) -> std::unique_ptr<Importer> {
            // The driver's attributes are copied here, so later changes to the driver do not alter
            // the log.
            calls.push_back({route, model, options, driver.default_shape, driver.onnx_input_format,
                             driver.input_type, driver.output_type});
            // `make` is read at this moment, so a test may replace it even after the registry has
            // been built.
            return std::make_unique<FakeImporter>(make, &runs);
          });
    }
    return result;
  }

  // Only the importers are fake; the passes come from pass_sequence().
  DriverSetup setup() { return DriverSetup{registry(), pass_sequence()}; }
};

// A fresh directory, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp needs the six trailing X characters and overwrites them in place with the name it
    // chose.
    std::string pattern = (fs::temp_directory_path() / "bryndal-driver-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    // With an error code remove_all reports a failed removal without throwing a filesystem error,
    // which must not leave a destructor.
    std::error_code error;
    fs::remove_all(path_, error);
  }
  // A copy would remove the same directory a second time, while the other object still used it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  // Writes a file (and its directories) below the scratch directory.
  std::string write(const std::string& name, const std::string& content = "x") const {
    const fs::path file = path_ / name;
    fs::create_directories(file.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read at once.
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }

 private:
  fs::path path_;
};

// Runs a test body in another working directory and goes back after.
class WorkingDirectory {
 public:
  // The old directory is saved before the body changes it. The working directory belongs to the
  // whole process, so relative paths in every thread are affected.
  explicit WorkingDirectory(const fs::path& path) : previous_(fs::current_path()) {
    fs::current_path(path);
  }
  // Declare this object after the ScratchDir it points into. It is then destroyed first, and the
  // process has left the directory before it is removed.
  ~WorkingDirectory() { fs::current_path(previous_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path previous_;
};

// One member of a test archive.
struct TarMember {
  enum class Kind { file, directory, symlink, hardlink, fifo };
  std::string name;
  Kind kind = Kind::file;
  std::string data;  // file content, or the link target
};

// `name` is kept as given, so a test can pass absolute paths or ones with "..".
inline TarMember file_member(std::string name, std::string content = "data") {
  return {std::move(name), TarMember::Kind::file, std::move(content)};
}
inline TarMember dir_member(std::string name) {
  return {std::move(name), TarMember::Kind::directory, {}};
}
inline TarMember symlink_member(std::string name, std::string target) {
  return {std::move(name), TarMember::Kind::symlink, std::move(target)};
}
inline TarMember hardlink_member(std::string name, std::string target) {
  return {std::move(name), TarMember::Kind::hardlink, std::move(target)};
}

enum class Compression { none, gzip, bzip2, xz };

// Writes the members, names exactly as given, into a pax archive.
inline void write_tar(const std::string& path, const std::vector<TarMember>& members,
                      Compression compression = Compression::none) {
  struct archive* writer = archive_write_new();
  switch (compression) {
    case Compression::none:
      break;
    case Compression::gzip:
      archive_write_add_filter_gzip(writer);
      break;
    case Compression::bzip2:
      archive_write_add_filter_bzip2(writer);
      break;
    case Compression::xz:
      archive_write_add_filter_xz(writer);
      break;
  }
  archive_write_set_format_pax_restricted(writer);
  // ASSERT_EQ returns from the function on failure, which is why write_tar returns void. A caller
  // that must stop as well has to check for the failure itself.
  ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK)
      << archive_error_string(writer);
  for (const TarMember& member : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.name.c_str());
    archive_entry_set_perm(entry, 0644);
    switch (member.kind) {
      case TarMember::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the member's header, so it must be set before the header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(member.data.size()));
        break;
      case TarMember::Kind::directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        // Replaces the 0644 set above, because a directory needs the execute bit to be entered.
        archive_entry_set_perm(entry, 0755);
        break;
      case TarMember::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, member.data.c_str());
        break;
      case TarMember::Kind::hardlink:
        // A hard link is marked by its link target rather than by a file type of its own, and it
        // gets no data.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, member.data.c_str());
        break;
      case TarMember::Kind::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    // libarchive's status codes fall as they get worse, so this accepts success and warnings but
    // stops on failed and fatal results.
    ASSERT_GE(archive_write_header(writer, entry), ARCHIVE_WARN) << archive_error_string(writer);
    if (member.kind == TarMember::Kind::file && !member.data.empty())
      archive_write_data(writer, member.data.data(), member.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the compression filter, so the file is
  // complete only after this call.
  archive_write_close(writer);
  archive_write_free(writer);
}

// The members of a minimal SavedModel, below `prefix`.
inline std::vector<TarMember> saved_model_members(const std::string& prefix = "") {
  // The prefix is joined as it stands, so it needs its own slash: "model/" gives
  // "model/saved_model.pb".
  return {file_member(prefix + "saved_model.pb", "graph"), dir_member(prefix + "variables"),
          file_member(prefix + "variables/variables.index", "index")};
}

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace bryndal::driver_test
