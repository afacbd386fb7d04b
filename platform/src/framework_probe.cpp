/*
 * Runs a small Python program in a child process to learn whether a module can be imported there.
 * The child reports through two channels, its exit status for the outcome and a pipe on its
 * standard output for the version or the error text. The parent drains the pipe to its end, then
 * reaps the child, and only then turns status and text into a result or an error.
 */
#include "bryndal/framework_probe.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "bryndal/error.h"

extern char** environ;

namespace bryndal::vyn_utils {
namespace {

// The module name arrives as sys.argv[1], so no text of the caller ever
// becomes program code. Exit status 3 marks an import error; any other
// failure prints its last line and exits 4.
constexpr const char kProbeProgram[] =
    "import importlib, sys\n"
    "try:\n"
    "    module = importlib.import_module(sys.argv[1])\n"
    "except ImportError:\n"
    "    sys.exit(3)\n"
    "except BaseException as error:\n"
    "    print('%s: %s' % (type(error).__name__, error))\n"
    "    sys.exit(4)\n"
    "print(getattr(module, '__version__', ''))\n";

constexpr int kModuleMissing = 3;

// Closes both ends of a pipe unless released.
struct PipeEnds {
  int fds[2] = {-1, -1};
  ~PipeEnds() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

// Trailing line ends are dropped first, so "a\nb\n" gives "b"; earlier output, such as text a
// module prints while loading, is cut off.
std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const auto cut = text.rfind('\n');
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

}  // namespace

PythonModuleStatus probe_python_module(const std::string& module) {
  PipeEnds output;
  if (pipe2(output.fds, O_CLOEXEC) != 0)
    throw Error(ErrorKind::io, "cannot ask python3 for module " + module + ": " +
                                   std::strerror(errno), module);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on standard output loses the close-on-exec flag, so it survives the exec while
  // both original pipe ends close in the child.
  posix_spawn_file_actions_adddup2(&actions, output.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = kProbeProgram;
  std::string name = module;
  std::string interpreter = "python3";
  std::string flag = "-c";
  // -I: ignore the user's environment and site directories, so that the
  // answer is the system installation's.
  std::string isolated = "-I";
  std::vector<char*> argv = {interpreter.data(), isolated.data(), flag.data(), program.data(),
                             name.data(), nullptr};
  pid_t child = 0;
  // posix_spawnp returns its error number instead of setting errno, hence strerror(spawned) below.
  const int spawned = posix_spawnp(&child, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds the write end open, read never reports end of file and the loop below
  // would hang. Storing -1 keeps the destructor from closing the descriptor twice.
  close(output.fds[1]);
  output.fds[1] = -1;
  if (spawned != 0)
    throw Error(ErrorKind::unsupported,
                "cannot ask python3 for module " + module + ": " + std::strerror(spawned), module);

  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t got = read(output.fds[0], buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  int status = 0;
  // Waiting comes after draining, since a child blocked on a full pipe would never exit.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, last_line(text)};
  if (WIFEXITED(status) && WEXITSTATUS(status) == kModuleMissing) return {false, {}};
  // Reached for other exit codes and for a child killed by a signal, where the text may be empty.
  const std::string reason = last_line(text);
  throw Error(ErrorKind::unsupported,
              "python3 failed while loading module " + module +
                  (reason.empty() ? std::string() : ": " + reason),
              module);
}

}  // namespace bryndal::vyn_utils
