#pragma once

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

namespace bryndal::host {

// A file the conversion reads, as a line names it.
struct FileRead {
  std::string what;
  std::string path;
};

// The files the model `model` (an IR model is a graph file and a weights
// file) and the --ext-constant files `constant_files` are read from.
std::vector<FileRead> files_read(const std::string& model,
                                 const std::vector<std::string>& constant_files);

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

// The first of `outputs` (the model file first, then the picture) that is
// one of `inputs`, or the picture when it is the model file; nothing when
// every output is a file of its own.
std::optional<SameFile> output_over_file_read(const std::vector<OutputPath>& outputs,
                                              const std::vector<FileRead>& inputs);

}  // namespace bryndal::host
