#include "bryndal/process_limits.h"

#include <sys/resource.h>
#include <unistd.h>

namespace bryndal {
namespace process_limits_cpp {

// The words of a limit that is set, or "".
std::string limit_words(int resource, const std::string& lead, unsigned shift,
                        const std::string& tail) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return "";
  return lead + std::to_string(limit.rlim_cur >> shift) + tail;
}

}  // namespace process_limits_cpp

// The address space a thread's stack is mapped in, where it is limited;
// else the user's processes, which the processes of root (the real user,
// whose processes the limit counts) never meet.
std::string thread_limit_words() {
  std::string words = address_space_limit_words();
  if (words.empty() && ::getuid() != 0)
    words = process_limits_cpp::limit_words(RLIMIT_NPROC, " under its limit of ", 0,
                                            " processes (ulimit -u)");
  return words;
}

std::string address_space_limit_words() {
  return process_limits_cpp::limit_words(RLIMIT_AS, " under its address-space limit of ", 20,
                                         " MiB (ulimit -v)");
}

ThreadNotStarted::ThreadNotStarted(const std::string& what, const std::system_error& failure)
    : std::runtime_error("cannot start " + what + thread_limit_words() + ": " +
                         failure.code().message()) {}

}  // namespace bryndal
