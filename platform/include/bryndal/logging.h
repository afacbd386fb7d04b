#pragma once
#pragma GCC visibility push(default)

#include <memory>
#include <string>

namespace bryndal::platform {

// The log file of one IR import. The file is made when the first record is
// written (or its path is first asked for), not before, so an import that has
// nothing to log leaves nothing behind: it is created exclusively, readable by
// its owner only, in the system's temporary directory, and its path is
// printed on standard output at that moment. Once made it stays; the user
// reads it after the conversion.
class ImportLog {
 public:
  struct File;
  explicit ImportLog(std::shared_ptr<File> file);

  // The file's path, making the file first when it does not exist yet.
  // Fails with an io error when it cannot be made.
  std::string path() const;
  // Whether the file has been made.
  bool created() const;

 private:
  std::shared_ptr<File> file_;
};

// Sets up the logging facility for an IR import: the process-wide default
// logger writes its records at information level and above, each flushed at
// once, to a new ImportLog, which it returns. No file is made here.
ImportLog setup_logger();

}  // namespace bryndal::platform

#pragma GCC visibility pop
