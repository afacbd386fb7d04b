#include "bryndal/created_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <cstring>

namespace bryndal {

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  // Those a user or a limit sends (kill, the terminal's interrupt and quit
  // keys, a closed terminal, timers, a limit on processor time), and the
  // program's own faults, whose default action writes a core file.
  for (const int signal_number :
       {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
        SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT, SIGSYS, SIGTRAP, SIGILL, SIGABRT, SIGBUS, SIGFPE,
        SIGSEGV})
    sigaddset(&set, signal_number);
  for (int real_time = SIGRTMIN; real_time <= SIGRTMAX; ++real_time) sigaddset(&set, real_time);
  return set;
}

void end_as_signal_would(int signal_number) noexcept {
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  sigaction(signal_number, &by_default, nullptr);
  sigset_t pending;
  sigemptyset(&pending);
  sigaddset(&pending, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &pending, nullptr);
  raise(signal_number);
}

namespace {

// The MakingFiles stretches under way, and whether a handler has begun to
// end the process. Lock-free, so that a handler may read and change them.
std::atomic<int> stretches_under_way{0};
std::atomic<bool> process_ending{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// How long a handler waits for the stretches of other threads: they make a
// name or rename one, never more.
constexpr int kStretchWaitMilliseconds = 5000;

}  // namespace

MakingFiles::MakingFiles() {
  const sigset_t held = ending_signals();
  pthread_sigmask(SIG_BLOCK, &held, &before_);
  stretches_under_way.fetch_add(1);
  if (process_ending.load()) {
    // A handler is removing what was made and ending the process: nothing
    // more is made. The signals stay held here, so this waits for the end.
    stretches_under_way.fetch_sub(1);
    for (;;) ::pause();
  }
}

MakingFiles::~MakingFiles() {
  stretches_under_way.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

void stop_making_files() noexcept {
  process_ending.store(true);
  const timespec pause_between{0, 1'000'000};
  for (int waited = 0; stretches_under_way.load() > 0 && waited < kStretchWaitMilliseconds;
       ++waited)
    ::nanosleep(&pause_between, nullptr);
}

// Built whole before it is linked in, and never changed after but for the
// handle of a directory, opened the first time something in it is removed:
// a signal handler that walks the list meanwhile sees it either with or
// without the entry.
struct CreatedFiles::Entry {
  enum class Kind { file, directory, existing_directory };
  char* path;       // in full, as messages and drop_newest know it
  char* name;       // in its folder
  int folder;       // the folder's handle, owned; -1 when `in` is the folder
  const Entry* in;  // the folder, recorded before
  Kind kind;
  mutable int handle;  // a directory's own handle once opened, owned
  Entry* older;
};

namespace {

using Entry = CreatedFiles::Entry;

char* copy_text(const std::string& text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

Entry* make_entry(const std::string& path, const std::string& name, int folder, const Entry* in,
                  Entry::Kind kind) {
  return new Entry{copy_text(path), copy_text(name), folder, in, kind, -1, nullptr};
}

int open_directory(int at, const char* name) {
  return ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The handle of the directory `entry` is, opened through its folders the
// first time; -1 when one of them cannot be opened (too many open files).
// Only openat: it may run in a signal handler. Folders are opened from the
// outermost down, one level each, so depth does not matter.
int handle_of(const Entry& entry);

int folder_handle(const Entry& entry) {
  if (entry.folder >= 0) return entry.folder;
  return entry.in ? handle_of(*entry.in) : -1;
}

int handle_of(const Entry& entry) {
  if (entry.handle >= 0) return entry.handle;
  const int folder = folder_handle(entry);
  if (folder < 0) return -1;
  entry.handle = open_directory(folder, entry.name);
  return entry.handle;
}

void close_handles(const Entry& entry) {
  if (entry.handle >= 0) ::close(entry.handle);
  entry.handle = -1;
  if (entry.folder >= 0) ::close(entry.folder);
}

void free_entry(Entry* entry) {
  close_handles(*entry);
  delete[] entry->path;
  delete[] entry->name;
  delete entry;
}

// unlinkat relative to the folder's handle, or by the whole path where no
// handle could be opened. The directory's own handle is closed first. Only
// calls that a signal handler may make.
void remove_path(const Entry& entry) {
  if (entry.kind == Entry::Kind::existing_directory) return;
  const bool directory = entry.kind == Entry::Kind::directory;
  if (directory && entry.handle >= 0) {
    ::close(entry.handle);
    entry.handle = -1;
  }
  const int folder = folder_handle(entry);
  const int flags = directory ? AT_REMOVEDIR : 0;
  if (folder >= 0)
    ::unlinkat(folder, entry.name, flags);
  else
    ::unlinkat(AT_FDCWD, entry.path, flags);
}

}  // namespace

CreatedFiles::~CreatedFiles() { keep_all(); }

CreatedFiles::Mark CreatedFiles::link_in(Entry* entry) {
  entry->older = newest_.load(std::memory_order_relaxed);
  newest_.store(entry, std::memory_order_release);
  return entry;
}

CreatedFiles::Mark CreatedFiles::add(const std::string& path, bool directory) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end - 1);
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1,
                                       end - (slash == std::string::npos ? 0 : slash + 1));
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  const int handle = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened: the path itself is unlinked.
  const Entry::Kind kind = directory ? Entry::Kind::directory : Entry::Kind::file;
  return link_in(make_entry(path, handle >= 0 ? name : path, handle, nullptr, kind));
}

CreatedFiles::Mark CreatedFiles::add_at(int folder, const std::string& name,
                                        const std::string& path, bool directory) {
  const int handle = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  const Entry::Kind kind = directory ? Entry::Kind::directory : Entry::Kind::file;
  return link_in(make_entry(path, handle >= 0 ? name : path, handle, nullptr, kind));
}

CreatedFiles::Mark CreatedFiles::add_in(Mark folder, const std::string& name,
                                        const std::string& path, bool directory) {
  const Entry::Kind kind = directory ? Entry::Kind::directory : Entry::Kind::file;
  return link_in(make_entry(path, name, -1, folder, kind));
}

CreatedFiles::Mark CreatedFiles::add_existing_directory(int handle, const std::string& path) {
  Entry* entry = make_entry(path, path, -1, nullptr, Entry::Kind::existing_directory);
  entry->handle = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
  return link_in(entry);
}

CreatedFiles::Mark CreatedFiles::add_existing_directory(Mark folder, const std::string& name,
                                                        const std::string& path) {
  return link_in(make_entry(path, name, -1, folder, Entry::Kind::existing_directory));
}

void CreatedFiles::drop_newest(const std::string& path) {
  Entry* entry = newest_.load(std::memory_order_relaxed);
  if (!entry || path != entry->path) return;
  newest_.store(entry->older, std::memory_order_release);
  free_entry(entry);
}

void CreatedFiles::remove_since(Mark mark) noexcept {
  for (Entry* entry = newest_.load(std::memory_order_relaxed); entry && entry != mark;) {
    // Unlinked from the record before the path goes, so that a signal now
    // at most removes the path twice.
    newest_.store(entry->older, std::memory_order_release);
    remove_path(*entry);
    Entry* older = entry->older;
    free_entry(entry);
    entry = older;
  }
}

void CreatedFiles::keep_all() noexcept {
  for (Entry* entry = newest_.exchange(nullptr); entry;) {
    Entry* older = entry->older;
    free_entry(entry);
    entry = older;
  }
}

void CreatedFiles::remove_all_from_signal_handler() const noexcept {
  for (const Entry* entry = newest_.load(std::memory_order_acquire); entry; entry = entry->older)
    remove_path(*entry);
}

}  // namespace bryndal
