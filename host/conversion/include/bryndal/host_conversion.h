#pragma once
#pragma GCC visibility push(default)

// A host's conversion from a model to the bytes of its file, and the writing
// of those bytes, as the command line does them. The Python package calls
// the same functions, so that both give the same file and the same lines.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bryndal/host_options.h"
#include "bryndal/memory_map_picture.h"
#include "bryndal/model_emitter.h"
#include "bryndal/optimizer.h"
#include "bryndal/output_file.h"

namespace bryndal::host {

// The model path that stands for standard input.
inline constexpr std::string_view kStandardInput = "-";

// What `model` names, as the driver takes it: standard input and anything
// else that is not a regular file (a FIFO, a device, a link to one) read as
// a stream, to a bound, into model bytes; a file or directory as its path.
ModelInput model_input(const std::string& model);

// Why a model path names no model: the reason as a line says it and the
// system's error number (ENOENT: nothing there).
struct MissingModel {
  std::string reason;
  int error_number;
};

// Why the path `model` names no model, when it does not: "no such file or
// directory", or why a folder on the way cannot be read. Model-hub handles,
// path prefixes of multi-file models and standard input name a model.
std::optional<MissingModel> missing_model(const std::string& model);

// The name stored in the file when none is given: the model file's stem,
// "model" for standard input.
std::string default_model_name(const std::string& model);

// A finished conversion: the driver, whose graph the summary and the last
// line describe, the bytes of the model file, and the memory-map picture
// asked for, drawn and written with the model file when `write_model_file`
// is given it.
// A model file as the conversion found it: its device and inode, size and
// the times of its last write and change. A file swapped in at its name, or
// written over, shows another (a rename changes the moved file's time of
// change, so that even a file swapped back shows it).
struct ModelFileState {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t written_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const ModelFileState&) const = default;
};

// The state of the regular file `model` names; none for bytes, a folder or
// a path that names no regular file.
std::optional<ModelFileState> model_file_state(const ModelInput& model);

struct Conversion {
  std::unique_ptr<BryndalOptimizer> driver;
  FileBytes bytes;
  std::optional<PendingMemoryMap> map_picture;
  // The activation-memory plan the file holds; none without one.
  std::optional<PlanFigures> plan;
  // The model file as the conversion began to read it: the check computes
  // the source by its name and must find the same file there.
  std::optional<ModelFileState> model_state;
  // The digest of the model file's bytes as the importer read them (see
  // bytes_digest), which the check's own read must have too: a file
  // written in place without its times changing (through a shared mapping,
  // within a second on a file system of whole seconds) shows only there.
  // None where the importer read no file (bytes, the outside formats) or
  // no check was to come.
  std::optional<std::uint32_t> model_digest;
};

// What a conversion is doing, for a line about a lack of memory.
struct ConversionStage {
  const char* now = "reading the model";
};

struct VerifyOptions;

// The driver imports the model, the exporter optimises and writes it into
// bytes. With `keep_map_picture` the picture is handed back undrawn, for the
// caller to write with the model file; without it, the exporter writes it.
// With `verify`, the options of the check to come, the user's inputs of the
// check are refused before the conversion where they cannot be used (see
// refuse_unusable_samples), by the source runtime the driver then takes,
// and the digest of the model file's bytes is kept for the check.
Conversion convert(ModelInput input, const std::string& name, const OptimizerOptions& options,
                   const ExporterOptions& export_options, bool keep_map_picture,
                   ConversionStage* stage = nullptr, const VerifyOptions* verify = nullptr);

// The model file at `output`, the memory-map picture and the check's
// `report` (when given), put in place together or not at all (see
// write_output_files), recorded in `created` while they are made. Returns
// the warnings of a write that could not keep everything (an owner, an old
// file); a failure is an I/O error whose message is the host's line for it.
std::vector<std::string> write_model_file(const std::string& output,
                                          std::span<const std::uint8_t> bytes,
                                          const std::optional<PendingMemoryMap>& map_picture,
                                          CreatedFiles* created,
                                          const OutputRequest* report = nullptr);

// The memory-map picture and the check's `report` (each where given) put
// in place together, or neither, as write_model_file puts them with the
// model file: for a host that hands the model file's bytes back rather than
// writing them (the Python package), once the check has passed. Returns
// the warnings; a failure is an I/O error whose message is the host's line.
std::vector<std::string> write_map_and_report(const std::optional<PendingMemoryMap>& map_picture,
                                              CreatedFiles* created,
                                              const OutputRequest* report = nullptr);

// Whether an output path (-o, --verify-report, the memory-map picture's
// target) can name a file to write: a name its folder takes, not a folder,
// in a folder that exists and may be written, nor a file or folder whose
// attributes refuse it (see refused_by_attributes); the refusal names the
// path, and says `cannot` before the reason, as the failed write would.
// Standard output and paths that are no regular file (devices, FIFOs)
// pass: they are written into.
std::optional<OptionError> output_problem(const std::string& output,
                                          std::string_view cannot = "cannot be written");

// The words of a memory-map picture that cannot be written (see
// memory_map_unwritten), for output_problem.
inline constexpr std::string_view kMapCannotBeWritten = "the memory map cannot be written";

// Descriptors held from before a conversion until its outputs are written,
// so that what the conversion and its check open meanwhile (the check's
// Python process, kept to the end) cannot take those the writing needs: a
// process near its limit of open files is refused before the conversion,
// as a folder that cannot be written is, not after the whole check.
class OutputDescriptors {
 public:
  // What the check's Python process keeps open in this one, with room to
  // spare: its pipes and their ends while it starts.
  static constexpr std::size_t kCheckDescriptors = 8;

  OutputDescriptors() = default;
  ~OutputDescriptors() { release(); }
  OutputDescriptors(const OutputDescriptors&) = delete;
  OutputDescriptors& operator=(const OutputDescriptors&) = delete;

  // Holds as many descriptors as writing `outputs` files together takes,
  // once `also_free` more were found free for what runs before the writing
  // and keeps its own open (the check's process: kCheckDescriptors); where
  // the process has not that many left, none, and the refusal naming
  // `output` in the words of the write that would fail.
  std::optional<OptionError> reserve(const std::string& output, std::size_t outputs,
                                     std::size_t also_free = 0);
  // Gives them back, for the writing.
  void release();

 private:
  std::vector<int> held_;
};

// The name an output is reported by: its path, "standard output" for "-".
std::string output_label(const std::string& path);

// The most a failure line holds, as it is shown (the program's name or the
// Python forms of the options in): one past it is cut, with a count of the
// characters left out.
inline constexpr std::size_t kMostFailureLineBytes = 1000;

// What leads each failure line the command-line host prints.
inline constexpr std::string_view kHostLead = "bryndal-convert: ";

// The line as it is shown, cut where it fits kMostFailureLineBytes with a
// count of the characters left out, never inside a UTF-8 character; a line
// cut before (then made longer) counts what both cuts left out.
std::string bounded_line(const std::string& line);

// The line that reports a failure about `file`: `lead`, then the message,
// led by the file unless the message names it; at most
// kMostFailureLineBytes in all.
std::string failure_line(const std::string& file, const std::string& message,
                         std::string_view lead = {});

// The line that reports a conversion of `label` (the model path, "standard
// input") that failed with `failure`, after `lead`; an I/O error about
// another file names that file instead.
std::string conversion_failure_line(const std::exception& failure, const std::string& label,
                                    std::string_view lead = {});

// The message of a lack of memory while `stage`, with the size of the model
// file where it has one.
std::string out_of_memory_message(const ConversionStage& stage, const std::string& model);

}  // namespace bryndal::host

#pragma GCC visibility pop
