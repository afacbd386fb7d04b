/*
 * Supplies the default set of outside components: a Python module probe, the IR utilities and the
 * TensorFlow parts. The built-in IR utilities work out file names for MMdnn, MXNet and Caffe
 * models but do no conversion themselves, so a request to convert ends in an error telling the
 * user how to proceed. A temporary directory type gives converter output a place that lasts as
 * long as the object does.
 */
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "bryndal/framework_probe.h"
#include "bryndal/outside_components.h"
#include "bryndal/vyn_utils.h"
#include "outside_support.h"
#include "tensorflow_components.h"

namespace bryndal {
namespace fs = std::filesystem;
namespace outside_components_cpp {

class PythonFrameworkProbe final : public FrameworkProbe {
 public:
  Loaded load(const std::string& module) override {
    const vyn_utils::PythonModuleStatus status = vyn_utils::probe_python_module(module);
    return {status.found, status.version};
  }
};

class BuiltinIrUtilities final : public IrUtilities {
 public:
  // Always throws; the framework name serves only to word the message. A framework other than the
  // three listed appears under the name it was passed with.
  std::string convert_to_mmdnn(const std::vector<std::int64_t>&, const std::string& framework,
                               const std::string& network_file, const std::string&,
                               const std::string&) override {
    const std::string_view format = framework == "pytorch" ? "PyTorch"
                                    : framework == "mxnet" ? "MXNet"
                                    : framework == "caffe" ? "Caffe"
                                                           : std::string_view(framework);
    throw Error(ErrorKind::unsupported,
                "Cannot convert " + network_file + ": " + std::string(format) +
                    " import needs the MMdnn converter, which is not part of this system; "
                    "convert the model to MMdnn IR (a .pb graph and a .npy weights file) with "
                    "MMdnn and convert that path prefix",
                network_file);
  }

  std::string get_mmdnn_model(const std::string& filename) override {
    return vyn_utils::mmdnn_prefix(filename);
  }

  std::vector<std::string> get_mxnet_model(const std::string& filename) override {
    // The newest checkpoint: its epoch number is part of the name, and
    // names of equal length sort by number.
    const fs::path stem(filename);
    // A bare name such as "model" has no parent path, so the current directory is searched.
    const fs::path folder = stem.has_parent_path() ? stem.parent_path() : fs::path(".");
    const std::string prefix = stem.filename().string() + "-";
    std::string params;
    std::error_code error;
    // The error_code forms keep a missing or unreadable folder from throwing here; the loop just
    // ends, and an empty params then leads to the error below.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
          it->path().extension() != ".params")
        continue;
      const std::string candidate = (folder / name).string();
      // Length is compared before text, so model-10000.params beats model-9999.params, which plain
      // text order would rank higher. At equal length, model-0010.params beats model-0009.params.
      // The folder and prefix are the same for all candidates, so only the rest of the name
      // decides.
      if (params.empty() || candidate.size() > params.size() ||
          (candidate.size() == params.size() && candidate > params))
        params = candidate;
    }
    if (params.empty())
      throw Error(ErrorKind::io, "no MXNet parameter file " + filename + "-NNNN.params", filename);
    // Parameters come first and the network second, an order the caller unpacks by position.
    return {params, filename + "-symbol.json"};
  }

  std::vector<std::string> get_caffe_model(const std::string& filename) override {
    return {filename + ".prototxt", filename + ".caffemodel"};
  }
};

}  // namespace outside_components_cpp

std::shared_ptr<IrUtilities> builtin_ir_utilities() {
  return std::make_shared<outside_components_cpp::BuiltinIrUtilities>();
}

OutsideComponents OutsideComponents::builtin() {
  OutsideComponents components;
  components.ir_utilities = builtin_ir_utilities();
  components.frameworks = std::make_shared<outside_components_cpp::PythonFrameworkProbe>();
  add_tensorflow_components(components);
  return components;
}

namespace outside {

PrivateTempDirectory::PrivateTempDirectory() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = "/tmp";
  // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string;
  // afterwards it holds the real path.
  std::string pattern = (base / "bryndal-ir-XXXXXX").string();
  // mkdtemp creates the directory with mode 0700 under a fresh name.
  if (!mkdtemp(pattern.data()))
    throw Error(ErrorKind::io,
                "cannot create a private directory for converter output: " +
                    std::string(std::strerror(errno)),
                base.string());
  path_ = pattern;
}

// Cleanup errors are dropped, since an exception leaving a destructor would end the program.
PrivateTempDirectory::~PrivateTempDirectory() {
  std::error_code error;
  fs::remove_all(path_, error);
}

}  // namespace outside
}  // namespace bryndal
