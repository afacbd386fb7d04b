#pragma once

// The project error a call raises, for tests that check its kind, text and
// subject. A call that raises nothing is a test failure.

#include <gtest/gtest.h>

#include "bryndal/error.h"

namespace bryndal::testkit {

template <class F>
Error error_of(F&& f) {
  try {
    f();
  } catch (const Error& error) {
    return error;
  }
  ADD_FAILURE() << "no error was raised";
  return Error(ErrorKind::value, "");
}

}  // namespace bryndal::testkit
