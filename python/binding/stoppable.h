#pragma once

// Runs library work off the interpreter lock in a thread of its own, while
// the calling thread, woken ten times a second, runs Python's signal
// handlers: a KeyboardInterrupt sets the conversion's stop flag, the work
// ends at its next check, and the interrupt is raised once it has.
// lock_stoppable waits for a lock the same way.

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "bryndal/process_limits.h"

namespace bryndal::python {

// Takes `mutex`, waiting off the interpreter lock and running Python's
// signal handlers ten times a second, so that a caller stopped while it
// waits raises at once.
inline std::unique_lock<std::timed_mutex> lock_stoppable(std::timed_mutex& mutex) {
  namespace py = pybind11;
  std::unique_lock<std::timed_mutex> lock(mutex, std::defer_lock);
  for (;;) {
    {
      py::gil_scoped_release unlocked;
      if (lock.try_lock_for(std::chrono::milliseconds(100))) return lock;
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

template <typename Work>
void run_stoppable(std::atomic<bool>& stop, Work&& work) {
  namespace py = pybind11;
  stop.store(false);
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::exception_ptr failure;
  std::thread worker;
  try {
    worker = std::thread([&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      const std::lock_guard<std::mutex> lock(mutex);
      done = true;
      finished.notify_one();
    });
  } catch (const std::system_error& refused) {
    throw ThreadNotStarted("the thread of the call", refused);
  }
  bool interrupted = false;
  for (;;) {
    {
      py::gil_scoped_release unlocked;
      std::unique_lock<std::mutex> lock(mutex);
      if (finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) break;
    }
    if (PyErr_CheckSignals() != 0) {
      interrupted = true;
      stop.store(true);
      break;
    }
  }
  {
    py::gil_scoped_release unlocked;
    worker.join();
  }
  // The handler's exception (KeyboardInterrupt) is pending; what the work
  // did once stopped does not matter.
  if (interrupted) throw py::error_already_set();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace bryndal::python
