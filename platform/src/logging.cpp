#include "bryndal/logging.h"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "bryndal/error.h"
#include "bryndal/output_lines.h"

namespace bryndal::platform {

struct ImportLog::File {
  std::mutex mutex;
  std::string path;
  int fd = -1;

  ~File() {
    if (fd >= 0) ::close(fd);
  }

  // Makes the file on first use; the caller holds the mutex.
  void open() {
    if (fd >= 0) return;
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path folder = fs::temp_directory_path(error);
    if (error)
      throw Error(ErrorKind::io,
                  "cannot find a temporary directory for the import log: " + error.message());
    // mkostemps creates the file with O_EXCL and mode 0600, so no other user
    // can have placed or can read it; the records go to that very file.
    const std::string pattern = (folder / "bryndal_ir_import_XXXXXX.log").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int made = mkostemps(name.data(), 4, O_CLOEXEC);
    if (made < 0)
      throw Error(ErrorKind::io,
                  "cannot create the import log in " + folder.string() + ": " +
                      std::strerror(errno),
                  folder.string());
    fd = made;
    path = name.data();
    print_line("Unsupported IR nodes are logged in " + path);
  }

  void write(const char* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    open();
    while (size > 0) {
      const ssize_t written = ::write(fd, data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0)
        throw Error(ErrorKind::io, "cannot write the import log " + path + ": " +
                                       std::strerror(errno),
                    path);
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }
};

namespace {

// A file sink whose file is made by the first record. Every record is
// written straight to the file, so nothing waits in a buffer.
class LazyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LazyFileSink(std::shared_ptr<ImportLog::File> file) : file_(std::move(file)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    file_->write(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::shared_ptr<ImportLog::File> file_;
};

}  // namespace

ImportLog::ImportLog(std::shared_ptr<File> file) : file_(std::move(file)) {}

std::string ImportLog::path() const {
  std::lock_guard<std::mutex> lock(file_->mutex);
  file_->open();
  return file_->path;
}

bool ImportLog::created() const {
  std::lock_guard<std::mutex> lock(file_->mutex);
  return file_->fd >= 0;
}

ImportLog setup_logger() {
  auto file = std::make_shared<ImportLog::File>();
  auto logger =
      std::make_shared<spdlog::logger>("bryndal_ir_import", std::make_shared<LazyFileSink>(file));
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  // The importer's fallback writes through the process-wide default
  // logger, so a host can add sinks of its own to the same records.
  spdlog::set_default_logger(std::move(logger));
  return ImportLog(std::move(file));
}

}  // namespace bryndal::platform
