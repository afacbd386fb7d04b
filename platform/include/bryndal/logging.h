#pragma once

#include <string>

namespace bryndal::platform {

// Sets up the logging facility for an IR import: a new private log file
// (created exclusively, readable by its owner only) in the system's temporary
// directory, written by the process-wide default logger at information level
// and above and flushed at every record. Returns the file's path. Fails with
// an io error when the file cannot be created.
std::string setup_logger();

}  // namespace bryndal::platform
