#pragma once
#pragma GCC visibility push(default)

// A library opened when it is first needed instead of at every start. The
// converter links only what every conversion uses; the ONNX and IR importers
// (with protobuf and the ONNX messages, whose registration alone took a
// third of the start-up), the tar reader and the drawing library are opened
// by the code that needs them. An opened library stays loaded until the
// process ends, so the functions taken from it stay valid.

#include <string>
#include <string_view>

namespace bryndal {

class SharedLibrary {
 public:
  // Opens `file` as the dynamic loader finds it: a bare name through the
  // system's search, a path as it stands. On failure error() says why; a
  // library (or one it needs) that could not be mapped for lack of memory
  // or address space throws std::bad_alloc, as any refused allocation does,
  // and one that could not be opened for want of descriptors an I/O Error
  // that says the limit.
  explicit SharedLibrary(const std::string& file) : SharedLibrary(file, 0) {}

  // Opens one of this build's modules ("protograph_loader"): the library of
  // that name in the folder the core library was loaded from, where the
  // build and the install tree both keep every module.
  static SharedLibrary module(std::string_view name);

  // Opens a module so that it and the libraries it brings bind their symbols
  // to each other before the process's: for a host that already holds other
  // copies of those libraries (a Python process that imported TensorFlow,
  // with a protobuf of its own), whose symbols would otherwise be taken for
  // this build's. Opened so once, the module stays so for every later
  // open. Not for a host whose allocator replaces the C library's: the
  // module would allocate with one and free with the other.
  static SharedLibrary module_bound_to_itself(std::string_view name);

  // From now on, every module that module() opens is opened as
  // module_bound_to_itself opens it: for a host (the Python package) that
  // must bind the importers to themselves yet open them only when a model of
  // their format comes, as the command line does. Not for a host whose
  // allocator replaces the C library's.
  static void bind_modules_to_themselves();

  bool loaded() const { return handle_ != nullptr; }
  // The file asked for, and why it could not be opened or a function not
  // be found.
  const std::string& file() const { return file_; }
  const std::string& error() const { return error_; }

  // Points `function` at the library's function `name`; false (and error()
  // says why) when the library is not open or has no such function.
  template <class Function>
  bool bind(Function*& function, const char* name) {
    function = reinterpret_cast<Function*>(address(name));
    return function != nullptr;
  }
  // The address of `name`, or null as bind says.
  void* address(const char* name);

 private:
  SharedLibrary(const std::string& file, int extra_flags);

  std::string file_;
  std::string error_;
  void* handle_ = nullptr;
};

}  // namespace bryndal

#pragma GCC visibility pop
