#pragma once

// The matching of a converted file's tensors to its source's, and the
// file's computations the check judges: the whole file on every input for
// its outputs, and each layer alone on the source's values of its inputs.
// Part of verify.cpp's check; not part of the library's interface.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bryndal/host_verify.h"
#include "bryndal/model_check.h"
#include "bryndal/source_runtime.h"
#include "verify_judging.h"

namespace bryndal::host::verify_detail {

// A file whose inputs are not its source's: a verdict, not a failure of
// the check.
struct FileMismatch : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The threads the check's independent computations run on (the inputs of
// a run, the layers computed alone), kept for the whole check: the memory a
// thread freed stays at hand for its next computation, where threads
// started anew for each run of inputs would leave theirs behind as they
// end, and the check's memory would grow with its inputs.
class CheckThreads {
 public:
  // Throws ThreadNotStarted, the threads started before ended, where one
  // cannot start.
  CheckThreads();
  ~CheckThreads();
  CheckThreads(const CheckThreads&) = delete;
  CheckThreads& operator=(const CheckThreads&) = delete;

  // Runs `work` on every thread and on the caller's at once; returns when
  // each has returned. `work` throws nothing.
  void on_each(const std::function<void()>& work);

 private:
  void serve();
  void end_threads();

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void()>* work_ = nullptr;
  std::size_t round_ = 0;    // counts the works handed out
  std::size_t running_ = 0;  // threads still on the current work
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

// The orders a conversion stated for the file's inputs and outputs, in the
// file's order (see VerifyOptions::input_layouts); empty where none did.
struct StatedLayouts {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

// The most operators folded into one layer that the matching follows.
inline constexpr std::size_t kMostFolded = 16;

// The number of values of a shape (an open extent counts none).
std::int64_t element_count(const std::vector<std::int64_t>& shape);

// A source shape of four extents channels first, read channels last.
std::vector<std::int64_t> channels_last_shape(const std::vector<std::int64_t>& shape);
// Whether the extents of a four-extent source shape and the file's tell
// the two orders apart, and which: true where the file's is the source's
// read channels last and not its own (but for extents of 1), false where
// the other way round, none where both or neither fit (a square tensor).
std::optional<bool> channels_last_by_extents(const std::vector<std::int64_t>& source,
                                             const std::vector<std::int64_t>& file);

// The source values of `tensor` in the shape the file states for it, or
// none when the two are not one tensor: read channels last where `turned`
// (a four-extent tensor the source holds channels first and the file
// channels last), else as they are where the shapes agree but for extents
// of 1.
std::optional<std::vector<float>> in_file_shape(const SourceTensor& tensor,
                                                const model_check::FileTensor& file, bool turned);

class FileCheck {
 public:
  FileCheck(const model_check::ModelFile& file, const SourceRun& run, bool channels_first,
            CheckThreads& threads, const StatedLayouts& stated = {});

  std::size_t samples() const { return run_.samples.size(); }

  // The whole file computed on each input of the run, on several threads:
  // the outputs' values (the other layers' are empty). Throws FileMismatch
  // when an input of the file is none of the source's.
  std::vector<std::vector<model_check::TensorValues>> computed_each() const;

  // Every output of `values` (the file computed on input `sample`) against
  // the source's. A quantised file's outputs may be off by a step for each
  // source operator on their path.
  std::vector<Judged> outputs(bool quantised, const std::vector<model_check::TensorValues>& values,
                              std::size_t sample) const;

  // Why the source's inputs or outputs the file's stand for are in another
  // order than the source's own, or none.
  std::optional<std::string> order_departure() const;

  // Every computing layer that bears a source tensor's name (or folds one
  // that does), computed alone on input `sample`; each quantised input
  // against the source's values it stores; each byte-moving layer against
  // its input's stored form. In file order.
  std::vector<Judged> layers(std::size_t sample);

 private:
  using Memo = std::map<std::size_t, model_check::TensorValues>;

  std::string named_tensor(const std::string& name) const;
  const std::string* folded_after(const std::string& tensor) const;
  bool stops_before(const std::string& name, const std::string& tensor,
                    const std::string& next) const;
  std::string judged_tensor(const std::string& name, std::size_t* folded = nullptr) const;
  std::optional<std::string> own_tensor(std::size_t layer) const;
  std::vector<std::string> clamped_further(std::size_t layer) const;
  std::vector<std::pair<std::size_t, std::string>> finished_further(std::size_t layer) const;
  bool computed_from(std::size_t last, std::size_t first, std::size_t sample) const;
  std::string source_operator(const std::string& tensor) const;
  std::function<double(double)> definition_of(const std::string& tensor) const;
  std::optional<std::vector<float>> softmax_definition(std::size_t layer,
                                                       const std::vector<float>& given) const;
  void judge_by_definition(Judged& judged, std::size_t layer, std::size_t sample) const;
  const SourceTensor* source_tensor(const std::string& name, std::size_t sample = 0) const;
  bool channels_first(const SourceTensor& tensor) const;
  bool turned(const SourceTensor& tensor, const model_check::FileTensor& file_tensor) const;
  std::map<std::size_t, bool> stated_orders(const StatedLayouts& stated) const;
  std::map<std::size_t, bool> turned_by_the_source(const std::vector<bool>& placed) const;
  std::string output_source(std::size_t output, std::size_t sample = 0,
                            bool in_place = true) const;
  std::optional<std::vector<float>> source_values(const std::string& tensor,
                                                  const model_check::FileTensor& file_tensor,
                                                  std::size_t sample) const;
  const std::vector<float>* definition_values(const std::string& tensor,
                                              const model_check::FileTensor& file_tensor,
                                              std::size_t sample,
                                              std::optional<std::vector<float>>& held) const;
  std::vector<std::vector<float>> reference_values(const std::string& tensor,
                                                  const model_check::FileTensor& file_tensor,
                                                  std::size_t sample) const;
  std::string input_source(std::size_t input) const;
  std::map<std::string, model_check::TensorValues> file_inputs(std::size_t sample) const;
  std::size_t operators_on_path(std::size_t layer) const;
  // The step a float output of a quantised file is judged in, and how
  // many of them one step of its last quantised layer is at the output.
  struct OutputStep {
    double step;
    double carried;
  };
  std::optional<OutputStep> output_step(std::size_t layer) const;
  double departure_scale(std::size_t layer) const;
  bool rounds_apart(std::size_t layer) const;
  double carried_departure(std::size_t layer, std::map<std::size_t, double>& memo) const;

  Judged alone(std::size_t first, std::size_t last, const std::string& source,
               std::size_t sample) const;
  Judged stored_input(std::size_t layer, std::size_t sample) const;
  std::optional<std::string> stored_form_problem(std::size_t layer) const;
  std::size_t channel_axis(const model_check::FileTensor& tensor) const;
  void count_off_steps(Judged& judged, const model_check::FileTensor& tensor,
                       const std::string& source, const std::vector<float>& values) const;
  std::map<std::string, model_check::TensorValues> given_to(std::size_t index, std::size_t sample,
                                                            Memo& memo, std::size_t judged) const;
  model_check::TensorValues compute(std::size_t index, std::size_t sample, Memo& memo,
                                    std::size_t judged) const;
  std::optional<model_check::ModelFile::StoredForm> source_form(
      const model_check::FileTensor& tensor, const std::string& source) const;
  std::optional<model_check::TensorValues> in_source_type(std::size_t index,
                                                          const std::string& source,
                                                          std::size_t sample, Memo& memo) const;
  std::string tensor_of(std::size_t index) const;

  const model_check::ModelFile& file_;
  const SourceRun& run_;
  bool channels_first_;
  CheckThreads& threads_;
  // Per layer: whether it holds four extents in the model's order.
  std::vector<bool> model_order_;
  // The file's inputs and outputs of four extents that the conversion says
  // it holds in the model's order, by layer.
  std::set<std::size_t> stated_in_model_order_;
  // Layers that hold another's source tensor (the last layer of an operator
  // written as several), or none ("").
  std::map<std::size_t, std::string> carried_;
  std::vector<std::map<std::string, const SourceTensor*>> named_;
  // Per input, the source's other kernel sets' tensors: one of each name
  // for each set.
  std::vector<std::multimap<std::string, const SourceTensor*>> reference_;
  // Per input, the source model's tensors computed in float64.
  std::vector<std::map<std::string, const SourceTensor*>> definition_;
  std::vector<std::vector<std::size_t>> readers_;
  // Layers computed from constants alone: compute_layer computes them.
  std::vector<bool> from_constants_;
};

}  // namespace bryndal::host::verify_detail
