#include "bryndal/created_files.h"

#include <unistd.h>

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

// Built whole before it is linked in, and never changed after: a signal
// handler that walks the list meanwhile sees it either with or without the
// entry.
struct CreatedFiles::Entry {
  char* path;
  bool directory;
  Entry* older;
};

namespace {

void remove_path(const CreatedFiles::Entry& entry);

}  // namespace

CreatedFiles::~CreatedFiles() { keep_all(); }

void CreatedFiles::add(const std::string& path, bool directory) {
  char* text = new char[path.size() + 1];
  std::memcpy(text, path.c_str(), path.size() + 1);
  Entry* entry = new Entry{text, directory, newest_.load(std::memory_order_relaxed)};
  newest_.store(entry, std::memory_order_release);
}

void CreatedFiles::drop_newest(const std::string& path) {
  Entry* entry = newest_.load(std::memory_order_relaxed);
  if (!entry || path != entry->path) return;
  newest_.store(entry->older, std::memory_order_release);
  delete[] entry->path;
  delete entry;
}

void CreatedFiles::remove_since(Mark mark) noexcept {
  for (Entry* entry = newest_.load(std::memory_order_relaxed); entry && entry != mark;) {
    // Unlinked from the record before the path goes, so that a signal now
    // at most removes the path twice.
    newest_.store(entry->older, std::memory_order_release);
    remove_path(*entry);
    Entry* older = entry->older;
    delete[] entry->path;
    delete entry;
    entry = older;
  }
}

void CreatedFiles::keep_all() noexcept {
  for (Entry* entry = newest_.exchange(nullptr); entry;) {
    Entry* older = entry->older;
    delete[] entry->path;
    delete entry;
    entry = older;
  }
}

void CreatedFiles::remove_all_from_signal_handler() const noexcept {
  for (const Entry* entry = newest_.load(std::memory_order_acquire); entry; entry = entry->older)
    remove_path(*entry);
}

namespace {

// unlink and rmdir only: both may be called from a signal handler.
void remove_path(const CreatedFiles::Entry& entry) {
  if (entry.directory)
    ::rmdir(entry.path);
  else
    ::unlink(entry.path);
}

}  // namespace

}  // namespace bryndal
