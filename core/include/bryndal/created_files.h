#pragma once
#pragma GCC visibility push(default)

// The files and directories a conversion has made (the temporary model file,
// an extracted archive, the memory-map picture), so that a conversion that
// does not succeed, or is stopped by a signal, can take them away again and
// leave the disk as it found it.

#include <signal.h>

#include <atomic>
#include <string>

namespace bryndal {

// The signals whose default action ends the process and that a handler can
// catch: when one arrives, what the conversion made is removed before the
// process ends as the signal would end it. SIGKILL and SIGSTOP cannot be
// caught; SIGPIPE and SIGXFSZ are left out, since the host ignores them, so
// that a closed pipe or a limit on the file size is a failed write reported
// in one line.
sigset_t ending_signals();

// For a handler of one of them that has removed what it had to: ends the
// process as `signal_number` would have by default (with a core file where
// that is its default). Only calls that a signal handler may make.
void end_as_signal_would(int signal_number) noexcept;

// A stretch in which this thread makes, moves or takes back what a record
// holds (a temporary file, the renames that put outputs in place). The
// ending signals are held in it, so its own thread never runs a handler
// halfway; a handler that runs in another thread meanwhile calls
// stop_making_files() first, which waits for the stretch to end, so that
// nothing is made after the handler's removal and before the process ends.
// Once a handler has called it, a new stretch never begins: its thread
// waits there for the process to end.
class MakingFiles {
 public:
  MakingFiles();
  ~MakingFiles();
  MakingFiles(const MakingFiles&) = delete;
  MakingFiles& operator=(const MakingFiles&) = delete;

 private:
  sigset_t before_;
};

// For a handler of an ending signal, before it removes what was made: no
// MakingFiles stretch begins from now on, and those under way in other
// threads are waited for (a bounded time, so that a handler that runs in a
// thread of its own stretch, as a termination may, still goes on). Only
// calls that a signal handler may make.
void stop_making_files() noexcept;

// Every entry is a name in a directory the record can reach by a handle:
// one it holds open, or a directory recorded before it. Removal goes
// through those handles (unlinkat), so that neither the depth of what was
// made, nor a directory renamed meanwhile, nor a path longer than the
// kernel resolves at once keeps anything from being removed.
class CreatedFiles {
 public:
  // A point in the record: what was added after it can be taken away alone.
  // It is also the entry just added, in which later entries may be made.
  struct Entry;
  using Mark = const Entry*;

  CreatedFiles() = default;
  ~CreatedFiles();
  CreatedFiles(const CreatedFiles&) = delete;
  CreatedFiles& operator=(const CreatedFiles&) = delete;

  // Records a path before it is made, so that a signal between the making
  // and the record cannot leave it behind; removing a path that was never
  // made does nothing. A directory is removed only when empty, after what
  // was made in it. Its parent directory is opened now.
  Mark add(const std::string& path, bool directory);
  // The same for `name` in the directory open as `folder` (a handle the
  // record duplicates); `path` names it in full.
  Mark add_at(int folder, const std::string& name, const std::string& path, bool directory);
  // The same for `name` in `folder`, a directory recorded before.
  Mark add_in(Mark folder, const std::string& name, const std::string& path, bool directory);
  // A directory that was there before, recorded only so that entries can
  // be made in it (add_in); it is never removed.
  Mark add_existing_directory(int handle, const std::string& path);
  Mark add_existing_directory(Mark folder, const std::string& name, const std::string& path);
  // Forgets the newest entry when it names `path`: the path could not be
  // made, and what stands there now is not the conversion's.
  void drop_newest(const std::string& path);

  Mark mark() const { return newest_.load(std::memory_order_acquire); }
  // Removes, newest first, every path added after `mark`.
  void remove_since(Mark mark) noexcept;
  void remove_all() noexcept { remove_since(nullptr); }
  // Forgets every entry and leaves the files: the conversion succeeded.
  void keep_all() noexcept;

  // remove_all for a signal handler: it only opens directories and unlinks,
  // and frees nothing, so it may interrupt any other member; the process
  // must end after it.
  void remove_all_from_signal_handler() const noexcept;

 private:
  Mark link_in(Entry* entry);

  std::atomic<Entry*> newest_{nullptr};
};

}  // namespace bryndal

#pragma GCC visibility pop
