#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bryndal {

// The whole file as bytes. A file that cannot be opened or read is an io
// error naming `what` and the path, with the platform's reason:
// "cannot open TensorFlow Lite model 'm.tflite': No such file or directory".
std::vector<std::uint8_t> read_file_bytes(const std::string& path, const std::string& what);

}  // namespace bryndal
