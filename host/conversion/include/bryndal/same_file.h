#pragma once
#pragma GCC visibility push(default)

// Whether an output of the host would replace a file the conversion reads,
// or the other output: by device and inode (on an overlay, also those of
// the file in the layer it shows), by folder and name where a file
// is not there yet or a link leads to nothing, and by what the open files
// show where a file system in user space hides their numbers.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bryndal/host_conversion.h"
#include "bryndal/model_emitter.h"
#include "bryndal/optimizer.h"

namespace bryndal::host {

// A file the conversion reads, as a line names it.
struct FileRead {
  std::string what;
  std::string path;
};

// The files a conversion reads: those of the model `model` (an IR model is
// a graph file and a weights file, a SavedModel folder every file in it;
// empty: model bytes, which name no file), the --ext-constant files
// `constant_files`, the calibration samples (a file, or each file of their
// folder) and the SVM parameters' files.
std::vector<FileRead> files_read(const std::string& model,
                                 const std::vector<std::string>& constant_files,
                                 const OptimizerOptions& options,
                                 const ExporterOptions& export_options);

// An output given as its option and its path.
struct OutputPath {
  std::string option;
  std::string path;
};

// An output that would replace another file: its option, its path and what
// the other file is, as a line names it.
struct SameFile {
  std::string option;
  std::string path;
  std::string other;
};

// The first of `outputs` (the model file first, then the picture, then the
// check's report) that is one of `inputs`, or one that is an output before
// it; nothing when every output is a file of its own.
std::optional<SameFile> output_over_file_read(const std::vector<OutputPath>& outputs,
                                              const std::vector<FileRead>& inputs);

// The first output that would replace a file the conversion reads, or
// another output: the model file `model_file` (empty: none is written
// here), then the memory-map picture export_options asks for, then the
// check's report `report`. Every door refuses it before anything is made.
std::optional<SameFile> output_over_input(const std::string& model,
                                          const std::string& model_file,
                                          const OptimizerOptions& options,
                                          const ExporterOptions& export_options,
                                          const std::vector<std::string>& constant_files,
                                          const std::optional<std::string>& report = {});

}  // namespace bryndal::host

#pragma GCC visibility pop
