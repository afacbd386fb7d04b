#pragma once

// The SHA-256 digest of bytes, for a report that names the file it
// describes: a reader tells by it whether the model beside the report is
// the one checked.

#include <cstdint>
#include <span>
#include <string>

namespace bryndal::host {

// The digest as 64 lowercase hex digits, as sha256sum prints it.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace bryndal::host
