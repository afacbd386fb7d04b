#pragma once

// Python ends the process at once on SIGTERM, SIGHUP and every other ending
// signal it has no handler for, so nothing a call made on disk would be
// removed. For the length of a call, such a signal whose action is still
// the default first removes what every call in progress has made (the
// temporary file of save(), the picture's, the samples array's file), then
// ends the process as it would have. The caller's handlers are never
// replaced, and the default comes back once the last call has ended.

#include "bryndal/created_files.h"

namespace bryndal::python {

class SignalCleanup {
 public:
  // `files` must outlive the object.
  explicit SignalCleanup(const CreatedFiles& files);
  ~SignalCleanup();
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;

 private:
  int slot_ = -1;
};

}  // namespace bryndal::python
