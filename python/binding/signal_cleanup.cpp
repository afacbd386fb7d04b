#include "signal_cleanup.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace bryndal::python {
namespace {

// The records of the calls in progress. A signal handler can reach nothing
// but globals; it reads the slots and never changes them.
constexpr int kSlots = 64;
std::atomic<const CreatedFiles*> in_progress[kSlots];

// The handlers are set and put back under this lock, by the first call to
// begin and the last to end.
std::mutex installing;
int calls = 0;
struct sigaction before[NSIG];
bool ours[NSIG];

// The ending signals that are sent to a process (kill, a closed terminal,
// timers, limits), not those of its own faults, which a fault handler may
// want to see first.
sigset_t sent_signals() {
  sigset_t set = ending_signals();
  for (const int fault : {SIGSYS, SIGTRAP, SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV})
    sigdelset(&set, fault);
  return set;
}

void remove_and_end(int signal_number) {
  stop_making_files();
  for (const auto& slot : in_progress)
    if (const CreatedFiles* files = slot.load(std::memory_order_acquire))
      files->remove_all_from_signal_handler();
  end_as_signal_would(signal_number);
}

void install() {
  struct sigaction action {};
  action.sa_handler = remove_and_end;
  action.sa_mask = sent_signals();
  action.sa_flags = SA_RESTART;
  for (int handled = 1; handled < NSIG; ++handled) {
    ours[handled] = false;
    if (!sigismember(&action.sa_mask, handled)) continue;
    // Only the default: an ignored signal stays ignored, and a handler of
    // the caller's (Python's for SIGINT, one set with signal.signal) stays.
    if (sigaction(handled, nullptr, &before[handled]) != 0 ||
        before[handled].sa_handler != SIG_DFL || (before[handled].sa_flags & SA_SIGINFO) != 0)
      continue;
    ours[handled] = sigaction(handled, &action, nullptr) == 0;
  }
}

void restore() {
  for (int handled = 1; handled < NSIG; ++handled) {
    if (!ours[handled]) continue;
    struct sigaction now {};
    // One that the caller changed meanwhile is the caller's.
    if (sigaction(handled, nullptr, &now) == 0 && now.sa_handler == remove_and_end)
      sigaction(handled, &before[handled], nullptr);
    ours[handled] = false;
  }
}

}  // namespace

SignalCleanup::SignalCleanup(const CreatedFiles& files) {
  const std::lock_guard<std::mutex> lock(installing);
  if (calls++ == 0) install();
  for (int i = 0; i < kSlots; ++i) {
    const CreatedFiles* empty = nullptr;
    if (in_progress[i].compare_exchange_strong(empty, &files)) {
      slot_ = i;
      break;
    }
  }
}

SignalCleanup::~SignalCleanup() {
  const std::lock_guard<std::mutex> lock(installing);
  if (slot_ >= 0) in_progress[slot_].store(nullptr, std::memory_order_release);
  if (--calls == 0) restore();
}

}  // namespace bryndal::python
