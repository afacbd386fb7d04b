#pragma once
#pragma GCC visibility push(default)

// The limits a shell sets on this process (ulimit), in the words of the
// lines that meet them, and the failure of a thread that found no room to
// start under them.

#include <stdexcept>
#include <string>
#include <system_error>

#include "bryndal/error.h"

namespace bryndal {

// " under its address-space limit of 976 MiB (ulimit -v)", or "" where the
// process has none.
std::string address_space_limit_words();

// The limit a thread or process that could not start, or a process that
// ended without a word of its own, has most likely met: the address space,
// where it is limited; else the user's processes (" under its limit of 12
// processes (ulimit -u)"), which only a user other than root meets. "" where
// neither is set.
std::string thread_limit_words();

// A failure for want of memory or threads (a Python process that could not
// start, or ended without answering, under such a limit): a check it stops
// cannot finish, and is refused as one that ran out of memory, not skipped.
class WantingResources : public Error {
 public:
  using Error::Error;
};

// A thread that could not be started: its stack found no room in the
// address space, or the user's processes are at their limit. Its text is
// one line, "cannot start WHAT under ... (ulimit -v): REASON"; the command
// line prints it after the model's name, and the package raises it as the
// lack of memory it is.
class ThreadNotStarted : public std::runtime_error {
 public:
  // `what`: the thread's work ("a thread of the check"); `failure`: what
  // std::thread threw.
  ThreadNotStarted(const std::string& what, const std::system_error& failure);
};

}  // namespace bryndal

#pragma GCC visibility pop
