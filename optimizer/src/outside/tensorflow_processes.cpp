// The TensorFlow processes a caller keeps between conversions: an idle one
// is taken again by the next conversion of the same interpreter, and one
// that ends while idle is waited for by a thread of the set.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "bryndal/outside_components.h"
#include "python_session.h"

namespace bryndal {

TensorflowProcesses::TensorflowProcesses(double idle_seconds)
    : idle_seconds_(idle_seconds), made_by_(::getpid()) {}

bool TensorflowProcesses::copied_by_fork() const { return made_by_ != ::getpid(); }

TensorflowProcesses::~TensorflowProcesses() {
  if (copied_by_fork()) {
    // The parent's processes and thread: let go, never ended or joined.
    for (std::unique_ptr<outside::PythonSession>& session : idle_) static_cast<void>(session.release());
    static_cast<void>(reaper_.release());
    static_cast<void>(changed_.release());
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  changed_->notify_all();
  if (reaper_) reaper_->join();
}

std::unique_ptr<outside::PythonSession> TensorflowProcesses::take(const std::string& interpreter) {
  if (!copied_by_fork()) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if ((*it)->interpreter() != interpreter || !(*it)->started_here()) continue;
      std::unique_ptr<outside::PythonSession> session = std::move(*it);
      idle_.erase(it);
      return session;
    }
  }
  return std::make_unique<outside::PythonSession>(interpreter, idle_seconds_);
}

void TensorflowProcesses::give_back(std::unique_ptr<outside::PythonSession> session) {
  // In a fork's copy the process is not kept: it ends with its conversion.
  if (copied_by_fork()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // Started with the first process kept, so that a set never used starts
  // no thread. Where it cannot start (no room for its stack under an
  // address-space limit), the process is not kept: it ends here, as one
  // of a single conversion does, and the next call starts another.
  if (!reaper_) {
    try {
      reaper_ = std::make_unique<std::thread>([this] { reap(); });
    } catch (const std::system_error&) {
      lock.unlock();
      session.reset();
      return;
    }
  }
  idle_.push_back(std::move(session));
  changed_->notify_all();
}

void TensorflowProcesses::reap() {
  // An idle process that ended stays a zombie until it is waited for: each
  // is looked at once a second while any is kept.
  constexpr auto kLookEvery = std::chrono::seconds(1);
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ending_) {
    if (idle_.empty())
      changed_->wait(lock);
    else
      changed_->wait_for(lock, kLookEvery);
    std::erase_if(idle_, [](const std::unique_ptr<outside::PythonSession>& session) {
      return session->ended();
    });
  }
}

}  // namespace bryndal
