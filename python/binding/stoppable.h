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

// An interrupt that came once a call's work could no longer be undone (its
// files went in place): the call returns what it made, and the interrupt
// (the exception Python's signal handler raised) is raised once the
// package's function holding this object has returned. Python clears a
// function's locals as it returns, before the caller runs on, so the
// object ends there; the interpreter raises what it held at its next check,
// in the caller.
class AfterReturn {
 public:
  AfterReturn() = default;
  AfterReturn(const AfterReturn&) = delete;
  AfterReturn& operator=(const AfterReturn&) = delete;
  ~AfterReturn() {
    if (!held_) return;
    PyObject* const exception = held_.release().ptr();
    if (Py_AddPendingCall(&raise_held, exception) != 0) {
      Py_DECREF(exception);
      PyErr_SetInterrupt();
    }
  }

  // Keeps the exception set now (the first one kept stays).
  void hold_raised() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    // Its traceback would hold the frame that holds this object.
    Py_XDECREF(trace);
    Py_XDECREF(type);
    if (value == nullptr) return;
    PyException_SetTraceback(value, Py_None);
    if (!held_) held_ = pybind11::reinterpret_steal<pybind11::object>(value);
    else Py_DECREF(value);
  }
  // The same for `raised`, an exception the package's function caught.
  void hold(const pybind11::object& raised) {
    PyException_SetTraceback(raised.ptr(), Py_None);
    if (!held_) held_ = raised;
  }

  // What the call made once it is in place; signal handlers that raise from
  // here on are held.
  void made(pybind11::object answer) {
    made_ = std::move(answer);
    if (PyErr_CheckSignals() != 0) hold_raised();
  }
  bool in_place() const { return static_cast<bool>(made_); }
  const pybind11::object& answer() const { return made_; }

 private:
  static int raise_held(void* exception) {
    PyObject* const raised = static_cast<PyObject*>(exception);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised)), raised);
    Py_DECREF(raised);
    return -1;
  }

  pybind11::object held_;
  pybind11::object made_;
};

// Runs `work` stoppably. With `after`, work that ended all the same once
// stopped (its last stretch, putting files in place, cannot be) stands: the
// call goes on and the interrupt is held in `after`.
template <typename Work>
void run_stoppable(std::atomic<bool>& stop, Work&& work, AfterReturn* after = nullptr) {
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
  // did once stopped does not matter, unless it ended all the same.
  if (interrupted && after != nullptr && !failure) {
    after->hold_raised();
    return;
  }
  if (interrupted) throw py::error_already_set();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace bryndal::python
