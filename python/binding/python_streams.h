#pragma once

// The conversion's lines into Python's sys.stdout, and print_network's
// answers from sys.stdin, from whichever thread the conversion runs in.

#include <istream>
#include <ostream>
#include <streambuf>
#include <string>

namespace bryndal::python {

// Collects what is written and hands each flushed piece to sys.stdout.write
// (or the write of the sys stream named), taking the interpreter lock for
// it; print_line flushes after every line. Quiet, it drops everything.
class StdoutBuffer : public std::streambuf {
 public:
  explicit StdoutBuffer(bool quiet, const char* stream = "stdout")
      : quiet_(quiet), stream_(stream) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

 private:
  bool quiet_;
  const char* stream_;
  std::string pending_;
};

class PythonStdout : public std::ostream {
 public:
  explicit PythonStdout(bool quiet, const char* stream = "stdout")
      : std::ostream(nullptr), buffer_(quiet, stream) {
    rdbuf(&buffer_);
  }

 private:
  StdoutBuffer buffer_;
};

// Reads sys.stdin a line at a time, taking the interpreter lock for it.
class StdinBuffer : public std::streambuf {
 protected:
  int_type underflow() override;

 private:
  std::string line_;
};

class PythonStdin : public std::istream {
 public:
  PythonStdin() : std::istream(nullptr) { rdbuf(&buffer_); }

 private:
  StdinBuffer buffer_;
};

}  // namespace bryndal::python
