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

// The limit a thread that could not start has most likely met: the address
// space its stack is mapped in, where it is limited; else the user's
// processes, which root's threads never meet.
std::string thread_limit_words() {
  std::string words = address_space_limit_words();
  if (words.empty() && ::geteuid() != 0)
    words = limit_words(RLIMIT_NPROC, " under its limit of ", 0, " processes (ulimit -u)");
  return words;
}

}  // namespace process_limits_cpp

std::string address_space_limit_words() {
  return process_limits_cpp::limit_words(RLIMIT_AS, " under its address-space limit of ", 20,
                                         " MiB (ulimit -v)");
}

ThreadNotStarted::ThreadNotStarted(const std::string& what, const std::system_error& failure)
    : std::runtime_error("cannot start " + what + process_limits_cpp::thread_limit_words() + ": " +
                         failure.code().message()) {}

}  // namespace bryndal
