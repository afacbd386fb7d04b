// The conversion context: where a thread's conversion prints and whether it
// was asked to stop, set for the length of a scope.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "bryndal/conversion_context.h"
#include "bryndal/error.h"
#include "bryndal/model_input.h"
#include "bryndal/output_lines.h"

namespace bryndal {
namespace {

TEST(ConversionContext, LinesGoToTheScopesStreamAndTheOuterOneComesBack) {
  std::ostringstream outer;
  std::ostringstream inner;
  {
    const ConversionScope first({&outer, nullptr});
    print_line("one");
    {
      const ConversionScope second({&inner, nullptr});
      print_warning("two");
    }
    // A context with nothing set changes nothing.
    const ConversionScope empty({});
    print_line("three");
  }
  EXPECT_EQ(outer.str(), "one\nthree\n");
  EXPECT_EQ(inner.str(), "WARNING: two\n");
  EXPECT_EQ(&conversion_output(), &std::cout);
}

TEST(ConversionContext, AStopRequestFailsTheNextCheckOfItsThreadOnly) {
  std::atomic<bool> stop{false};
  const ConversionScope scope({nullptr, &stop});
  EXPECT_NO_THROW(check_stopped());
  stop = true;
  try {
    check_stopped();
    ADD_FAILURE() << "not stopped";
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), ErrorKind::interrupted);
  }
  bool other_stopped = true;
  std::thread other([&] {
    try {
      check_stopped();
      other_stopped = false;
    } catch (const Error&) {
    }
  });
  other.join();
  EXPECT_FALSE(other_stopped);
}

TEST(ConversionContext, ThreadsPrintToTheirOwnStreams) {
  std::ostringstream streams[4];
  std::thread threads[4];
  for (int i = 0; i < 4; ++i)
    threads[i] = std::thread([&, i] {
      const ConversionScope scope({&streams[i], nullptr});
      for (int line = 0; line < 200; ++line) print_line("thread " + std::to_string(i));
    });
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < 4; ++i) {
    std::string expected;
    for (int line = 0; line < 200; ++line) expected += "thread " + std::to_string(i) + "\n";
    EXPECT_EQ(streams[i].str(), expected);
  }
}

// The digest of a model file's bytes is zlib's CRC-32, which the check's
// Python computes of its own read; it is kept only where a scope asks.
TEST(ConversionContext, AModelFilesDigestIsKeptWhereAScopeAsksForIt) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("digest-" + std::to_string(::getpid()));
  std::string text = "123456789";
  for (int i = 0; i < 1000; ++i) text += static_cast<char>(i * 7);
  std::ofstream(file, std::ios::binary) << text;
  const auto bytes = [](std::string_view part) {
    return std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
  };
  EXPECT_EQ(bytes_digest(bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(bytes_digest(bytes("")), 0u);
  std::optional<std::uint32_t> digest;
  read_file_buffer(file.string(), "model");
  EXPECT_FALSE(digest);
  {
    ConversionContext asking;
    asking.model_digest = &digest;
    const ConversionScope scope(asking);
    read_file_buffer(file.string(), "model");
  }
  std::filesystem::remove(file);
  // Python's zlib.crc32 of the same bytes.
  EXPECT_EQ(digest, 0x0CC9D979u);
  EXPECT_EQ(conversion_model_digest(), nullptr);
}

}  // namespace
}  // namespace bryndal
