#pragma once

// The check's figures over its inputs, taken one input at a time: each
// input's source run is judged and let go, so that the check holds the
// tensors of one input whatever the count. Part of verify.cpp's check; not
// part of the library's interface.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bryndal/host_verify.h"
#include "bryndal/model_check.h"
#include "bryndal/source_runtime.h"
#include "verify_file_check.h"
#include "verify_judging.h"

namespace bryndal::host::verify_detail {

// How many inputs the check asks the source for at once: as many as the
// file's computations of them run on threads. The check holds the tensors
// of these alone, whatever the count.
inline constexpr std::int64_t kInputsAtOnce = 4;

class RunningCheck {
 public:
  // `layers`: each layer is computed alone on every input too.
  // `stated`: the orders the conversion stated for the file's inputs and
  // outputs.
  RunningCheck(const model_check::ModelFile& file, bool quantised, SourceKind kind, bool layers,
               StatedLayouts stated = {});

  // A run of some of the inputs: the whole file computed on each and its
  // outputs compared, each layer computed alone on each.
  // Throws FileMismatch when the file's inputs or their order are not the
  // source's.
  void add(const SourceRun& run);

  // The verdicts over every input added: the outputs (with how their
  // allowance was made), the layers, the input on which the outputs depart
  // most, and the outputs against the model a quantised source was made
  // from.
  void finish(VerifyReport& report) const;

 private:
  const model_check::ModelFile& file_;
  bool quantised_;
  bool channels_first_;
  // A Keras model lists its inputs its own way, and TensorFlow's converter,
  // which the file follows, by name: their order is not compared.
  bool ordered_;
  bool layers_;
  StatedLayouts stated_;
  // Made once: its threads' memory serves every run of inputs.
  std::unique_ptr<CheckThreads> threads_ = std::make_unique<CheckThreads>();
  std::size_t added_ = 0;
  std::vector<Judged> outputs_;
  // Per input, per output: its largest error there.
  std::vector<std::vector<double>> departures_;
  std::vector<Judged> layer_checks_;
  std::vector<Judged> unquantised_;
};

}  // namespace bryndal::host::verify_detail
