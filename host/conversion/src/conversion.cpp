// The conversion and the writing of its outputs, shared by every host.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "bryndal/error.h"
#include "bryndal/file_descriptor.h"
#include "bryndal/host_conversion.h"
#include "bryndal/host_verify.h"
#include "bryndal/output_file.h"
#include "bryndal/vyn_utils.h"

namespace bryndal::host {
namespace {

namespace fs = std::filesystem;

// A model that is not a regular file (standard input, a FIFO, a device, a
// link to one) is read as a stream, to a bound: /dev/zero ends in one line.
bool is_stream(const std::string& model) {
  struct stat info {};
  return ::stat(model.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

ModelBytes read_stream(const std::string& model) {
  if (model == kStandardInput)
    return make_model_bytes(read_stream_bytes(STDIN_FILENO, "standard input"));
  const int fd = ::open(model.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    throw Error(ErrorKind::io, model + ": cannot be read: " + std::strerror(errno), model);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return make_model_bytes(read_stream_bytes(fd, model));
}

// A path that leads to standard input through a link (/dev/stdin,
// /dev/fd/0) is read as standard input is, by its bytes: the file behind
// it, redirected there, has a name the importers cannot choose by.
bool names_standard_input(const std::string& model) {
  struct stat link {};
  struct stat file {};
  struct stat input {};
  return ::lstat(model.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
         ::stat(model.c_str(), &file) == 0 && ::fstat(STDIN_FILENO, &input) == 0 &&
         file.st_dev == input.st_dev && file.st_ino == input.st_ino;
}

}  // namespace

ModelInput model_input(const std::string& model) {
  if (model == kStandardInput || is_stream(model) || names_standard_input(model))
    return read_stream(model);
  return model;
}

std::optional<MissingModel> missing_model(const std::string& model) {
  std::error_code error;
  if (model == kStandardInput || fs::exists(model, error) || fs::exists(model + ".pb", error) ||
      model.starts_with(kModelHubPrefix) || vyn_utils::mmdnn_model_exists(model) ||
      vyn_utils::mxnet_model_exists(model) || vyn_utils::caffe_model_exists(model))
    return std::nullopt;
  // A folder on the way that may not be entered or read.
  struct stat info {};
  if (::stat(model.c_str(), &info) != 0 && errno != ENOENT && errno != ENOTDIR)
    return MissingModel{std::string("cannot be read: ") + std::strerror(errno), errno};
  return MissingModel{"no such file or directory", ENOENT};
}

std::string default_model_name(const std::string& model) {
  return model == kStandardInput ? "model" : fs::path(model).stem().string();
}

std::optional<ModelFileState> model_file_state(const ModelInput& model) {
  const auto* path = std::get_if<std::string>(&model);
  struct stat info {};
  if (!path || ::stat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto nanoseconds = [](const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
  };
  return ModelFileState{info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim),
                        nanoseconds(info.st_ctim)};
}

Conversion convert(ModelInput input, const std::string& name, const OptimizerOptions& options,
                   const ExporterOptions& export_options, bool keep_map_picture,
                   ConversionStage* stage, const VerifyOptions* verify) {
  ConversionStage unused;
  ConversionStage& now = stage ? *stage : unused;
  Conversion conversion;
  conversion.model_state = model_file_state(input);
  // The reading of the check's inputs and the conversion share the driver's
  // outside components, and so one Python process.
  DriverSetup setup;
  if (verify && verify->inputs && setup.outside.source_runtime) {
    if (setup.outside.settings) *setup.outside.settings = outside_settings(options);
    const ConversionScope scope(options.context);
    now.now = "reading the check's samples";
    refuse_unusable_samples(input, *verify, *setup.outside.source_runtime);
  }
  now.now = "importing the model";
  // Only a check reads the model file again, to compare.
  ConversionContext digest;
  if (verify) digest.model_digest = &conversion.model_digest;
  const ConversionScope reading(digest);
  conversion.driver =
      std::make_unique<BryndalOptimizer>(std::move(input), options, std::move(setup));
  BryndalExporter exporter(*conversion.driver, name, export_options);
  now.now = "optimising the model and building the model file";
  conversion.bytes = exporter.run(keep_map_picture ? &conversion.map_picture : nullptr);
  conversion.plan = exporter.plan_figures();
  return conversion;
}

namespace {

// The outputs of a conversion put in place together, or none: the model
// file at `output` when given, the picture, the report. A failure is an I/O
// error whose line starts with the output it names.
std::vector<std::string> write_outputs(const std::string* output,
                                       std::span<const std::uint8_t> bytes,
                                       const std::optional<PendingMemoryMap>& map_picture,
                                       CreatedFiles* created, const OutputRequest* report) {
  std::optional<std::vector<std::uint8_t>> picture;
  if (map_picture) picture = map_picture->draw();
  // Written together, or none is: a failure leaves every path as it was.
  std::vector<OutputRequest> outputs;
  if (output) outputs.push_back({*output, bytes});
  const std::size_t picture_at = outputs.size();
  if (picture) outputs.push_back({memory_map_target(map_picture->save_map), *picture});
  if (report) outputs.push_back(*report);
  if (outputs.empty()) return {};
  const OutputsWrite written = write_output_files(outputs, created);
  if (written.failure.empty()) return written.warnings;
  // The line starts with the output's name, whatever the failure holds.
  const std::string& path = outputs[written.failed].path;
  if (picture && written.failed == picture_at)
    throw memory_map_unwritten(path, written.failure);
  const std::string name = output_label(path);
  throw Error(ErrorKind::io, name + ": cannot be written: " + written.failure,
              output && written.failed == 0 ? name : path);
}

}  // namespace

std::vector<std::string> write_model_file(const std::string& output,
                                          std::span<const std::uint8_t> bytes,
                                          const std::optional<PendingMemoryMap>& map_picture,
                                          CreatedFiles* created, const OutputRequest* report) {
  if (output.empty()) throw Error(ErrorKind::io, "an empty path names no file", "-o ''");
  return write_outputs(&output, bytes, map_picture, created, report);
}

std::vector<std::string> write_map_and_report(const std::optional<PendingMemoryMap>& map_picture,
                                              CreatedFiles* created,
                                              const OutputRequest* report) {
  return write_outputs(nullptr, {}, map_picture, created, report);
}

std::optional<OptionError> output_problem(const std::string& output, std::string_view cannot) {
  // Standard output by any name (/dev/stdout into a file of a folder this
  // user cannot write) is written into, as a shell's redirection opened it:
  // the write needs nothing of its folder.
  if (output == kStandardOutputPath || is_standard_output(output)) return std::nullopt;
  const std::string lead = std::string(cannot) + ": ";
  // The words are those of a write that fails, said before the conversion.
  const auto refusal = [&](int error) {
    return OptionError{output, lead + std::strerror(error)};
  };
  struct stat info {};
  const bool exists = ::stat(output.c_str(), &info) == 0;
  // A path that cannot name a file (a name longer than its folder takes, a
  // loop of links) fails the write the same way.
  if (!exists && errno != ENOENT) return refusal(errno);
  if (exists) {
    if (S_ISDIR(info.st_mode)) return refusal(EISDIR);
    if (!S_ISREG(info.st_mode)) return std::nullopt;
  }
  fs::path folder = fs::path(output).parent_path();
  if (folder.empty()) folder = ".";
  struct stat folder_info {};
  if (::stat(folder.c_str(), &folder_info) != 0) return refusal(errno);
  if (!S_ISDIR(folder_info.st_mode)) return refusal(ENOTDIR);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return refusal(errno);
  // Another user's file in a sticky folder (/tmp) cannot be replaced by
  // this one, only written into: where it may not be written either, the
  // write would fail after the whole conversion and its check.
  const uid_t user = ::geteuid();
  const bool replaceable = !exists || user == 0 || (folder_info.st_mode & S_ISVTX) == 0 ||
                           info.st_uid == user || folder_info.st_uid == user;
  if (!replaceable && ::access(output.c_str(), W_OK) != 0) return refusal(errno);
  // Nor does a mode tell an immutable or append-only file, or an
  // append-only folder: their writes fail after the whole conversion.
  if (const std::string why = refused_by_attributes(output); !why.empty())
    return OptionError{output, lead + why};
  return std::nullopt;
}

std::optional<OptionError> OutputDescriptors::reserve(const std::string& output,
                                                     std::size_t outputs,
                                                     std::size_t also_free) {
  // Each output holds its folder and its temporary file open until all are
  // in place (one written in place also its old bytes' copy), and the
  // folder's flush opens one more: two each and two besides is what the
  // writing takes at most but for those copies.
  const std::size_t kept = 2 + 2 * outputs;
  // One more is free for what the conversion opens meanwhile, one at a
  // time: the model's files, a module as it is loaded.
  const std::size_t wanted = kept + also_free + 1;
  // Pipes, two descriptors each, and nothing of the file system asked; an
  // odd count ends in a copy of one of them, so that exactly as many are
  // asked as the run needs.
  while (held_.size() < wanted) {
    int ends[2] = {-1, -1};
    const bool last_one = held_.size() + 1 == wanted && !held_.empty();
    const bool made = last_one ? (ends[0] = ::fcntl(held_.front(), F_DUPFD_CLOEXEC, 0)) >= 0
                               : ::pipe2(ends, O_CLOEXEC) == 0;
    if (!made) {
      const int error = errno;
      release();
      return OptionError{output, "cannot be written: " + error_reason(error)};
    }
    for (const int end : ends)
      if (end >= 0) held_.push_back(end);
  }
  while (held_.size() > kept) {
    ::close(held_.back());
    held_.pop_back();
  }
  return std::nullopt;
}

void OutputDescriptors::release() {
  for (const int fd : held_) ::close(fd);
  held_.clear();
}

std::string output_label(const std::string& path) {
  return path == kStandardOutputPath ? "standard output" : path;
}

std::string bounded_line(const std::string& given) {
  if (given.size() <= kMostFailureLineBytes) return given;
  // A note of an earlier cut is taken off, and its count added to this one.
  std::string line = given;
  std::size_t earlier = 0;
  constexpr std::string_view kOpen = " ... (";
  constexpr std::string_view kClose = " more characters)";
  if (line.ends_with(kClose)) {
    const std::size_t open = line.rfind(kOpen);
    const std::size_t digits = open == std::string::npos ? 0 : open + kOpen.size();
    const std::size_t end = line.size() - kClose.size();
    if (open != std::string::npos && end > digits && end - digits <= 9 &&
        std::all_of(line.begin() + static_cast<std::ptrdiff_t>(digits),
                    line.begin() + static_cast<std::ptrdiff_t>(end),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      earlier = std::stoul(line.substr(digits, end - digits));
      line.erase(open);
    }
  }
  const auto said = [&](std::size_t kept) {
    const auto left = static_cast<std::size_t>(
        std::count_if(line.begin() + static_cast<std::ptrdiff_t>(std::min(kept, line.size())),
                      line.end(),
                      [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    return " ... (" + std::to_string(left + earlier) + " more characters)";
  };
  // The count grows as the cut moves back, and may take a digit more.
  std::size_t kept = kMostFailureLineBytes;
  while (kept > 0 && (kept + said(kept).size() > kMostFailureLineBytes ||
                      (static_cast<unsigned char>(line[kept]) & 0xC0) == 0x80))
    --kept;
  return line.substr(0, kept) + said(kept);
}

namespace {

// The most bytes of a file's name a failure line shows: the line is cut at
// kMostFailureLineBytes, and a name near that long would push out the
// reason after it ("File name too long").
constexpr std::size_t kMostNameBytes = 400;

bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A name longer than kMostNameBytes as its start and its end (the file's
// own name), with a count of the characters left out between them; never
// cut inside a UTF-8 character.
std::string shortened_name(const std::string& name) {
  std::size_t head = kMostNameBytes / 2;
  std::size_t tail = name.size() - kMostNameBytes / 2;
  while (head > 0 && continues_character(name[head])) --head;
  while (tail < name.size() && continues_character(name[tail])) ++tail;
  const auto left = std::count_if(name.begin() + static_cast<std::ptrdiff_t>(head),
                                  name.begin() + static_cast<std::ptrdiff_t>(tail),
                                  [](char c) { return !continues_character(c); });
  return name.substr(0, head) + " ... (" + std::to_string(left) + " more characters) ... " +
         name.substr(tail);
}

}  // namespace

std::string failure_line(const std::string& file, const std::string& message,
                         std::string_view lead) {
  // Loader messages usually name the file already.
  std::string text = message.find(file) == std::string::npos ? file + ": " + message : message;
  if (file.size() > kMostNameBytes) {
    const std::string shown = shortened_name(file);
    for (std::size_t at = text.find(file); at != std::string::npos;
         at = text.find(file, at + shown.size()))
      text.replace(at, file.size(), shown);
  }
  return bounded_line(std::string(lead) + printable(text));
}

std::string conversion_failure_line(const std::exception& failure, const std::string& label,
                                    std::string_view lead) {
  if (const auto* error = dynamic_cast<const Error*>(&failure))
    return failure_line(
        error->kind() == ErrorKind::io && !error->subject().empty() ? error->subject() : label,
        error->message(), lead);
  return failure_line(label, failure.what(), lead);
}

std::string out_of_memory_message(const ConversionStage& stage, const std::string& model) {
  std::string text = std::string("out of memory while ") + stage.now;
  std::error_code error;
  const std::uintmax_t size = fs::file_size(model, error);
  if (!error) text += " (a model file of " + std::to_string(size) + " bytes)";
  return text;
}

}  // namespace bryndal::host
