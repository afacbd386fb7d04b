// The conversion context: where a thread's conversion prints and whether it
// was asked to stop, set for the length of a scope.

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "bryndal/conversion_context.h"
#include "bryndal/error.h"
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

}  // namespace
}  // namespace bryndal
