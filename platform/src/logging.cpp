#include "bryndal/logging.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "bryndal/error.h"

namespace bryndal::platform {

std::string setup_logger() {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path folder = fs::temp_directory_path(error);
  if (error)
    throw Error(ErrorKind::io,
                "cannot find a temporary directory for the import log: " + error.message());
  // mkstemps creates the file with O_EXCL and mode 0600, so no other user can
  // have placed or can read it; the sink then appends to that very file.
  std::string pattern = (folder / "bryndal_ir_import_XXXXXX.log").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemps(name.data(), 4);
  if (fd < 0)
    throw Error(ErrorKind::io,
                "cannot create the import log in " + folder.string() + ": " + std::strerror(errno),
                folder.string());
  ::close(fd);
  const std::string path(name.data());
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
    auto logger = std::make_shared<spdlog::logger>("bryndal_ir_import", std::move(sink));
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    // The importer's fallback writes through the process-wide default
    // logger, so a host can add sinks of its own to the same records.
    spdlog::set_default_logger(std::move(logger));
  } catch (const spdlog::spdlog_ex& failure) {
    throw Error(ErrorKind::io, "cannot open the import log " + path + ": " + failure.what(), path);
  }
  return path;
}

}  // namespace bryndal::platform
