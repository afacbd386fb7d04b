// The check's figures over its inputs, one input at a time.
//
// The whole file is computed on each input of a run, then each layer alone
// on the source's values of each; each tensor's comparison is merged into
// its running figures, and the run's tensors are let go.

#include "verify_running.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "verify_file_check.h"

namespace bryndal::host::verify_detail {
namespace {

namespace mc = model_check;

// `more` (one input's judgements) taken into `into` (the inputs' before),
// tensor by tensor: the same tensors in the same order on every input.
void merge_each(std::vector<Judged>& into, const std::vector<Judged>& more) {
  if (into.empty()) {
    into = more;
    return;
  }
  for (const Judged& one : more) {
    const auto same = std::find_if(into.begin(), into.end(), [&](const Judged& j) {
      return j.layer == one.layer && j.check.name == one.check.name;
    });
    if (same == into.end())
      into.push_back(one);
    else
      merge(*same, one);
  }
}

std::vector<TensorCheck> settled_each(const std::vector<Judged>& judged) {
  std::vector<TensorCheck> checks;
  checks.reserve(judged.size());
  for (const Judged& one : judged) checks.push_back(settled(one));
  return checks;
}

}  // namespace

RunningCheck::RunningCheck(const mc::ModelFile& file, bool quantised, SourceKind kind, bool layers,
                           StatedLayouts stated)
    : file_(file),
      quantised_(quantised),
      channels_first_(kind == SourceKind::onnx),
      ordered_(kind != SourceKind::keras),
      layers_(layers),
      stated_(std::move(stated)) {}

void RunningCheck::add(const SourceRun& run) {
  FileCheck check(file_, run, channels_first_, *threads_, stated_);
  if (added_ == 0 && ordered_)
    if (const std::optional<std::string> order = check.order_departure()) throw FileMismatch(*order);
  {
    std::vector<std::vector<mc::TensorValues>> values = check.computed_each();
    for (std::size_t s = 0; s < values.size(); ++s) {
      const std::vector<Judged> outputs = check.outputs(quantised_, values[s], s);
      std::vector<double>& departs = departures_.emplace_back();
      for (const Judged& output : outputs) departs.push_back(output.comparison.largest);
      merge_each(outputs_, outputs);
      // The model a quantised source was made from is fed the same inputs'
      // real values: the file computes on them what it computed here.
      if (!run.unquantised.empty())
        merge_each(unquantised_,
                   FileCheck(file_, run.unquantised.front(), channels_first_, *threads_, stated_)
                       .outputs(false, values[s], s));
    }
  }
  if (layers_)
    for (std::size_t s = 0; s < check.samples(); ++s) merge_each(layer_checks_, check.layers(s));
  added_ += check.samples();
}

void RunningCheck::finish(VerifyReport& report) const {
  report.outputs = settled_each(outputs_);
  report.allowance.clear();
  if (quantised_) {
    std::string counted, carried, apart;
    for (const Judged& output : outputs_) {
      if (!output.problem.empty()) continue;
      const std::string name = "'" + output.check.name + "'";
      counted += (counted.empty() ? "" : ", ") + name + " " +
                 std::to_string(std::llround(
                     output.allowed / (kQuantisedStepTolerance * output.carried) - output.apart));
      if (output.apart > 0)
        apart += (apart.empty() ? "" : ", ") + name + " " + figure_text(output.apart);
      if (output.carried != 1)
        carried += (carried.empty() ? "" : ", ") + name + " times " +
                   figure_text(output.carried);
    }
    if (!counted.empty())
      report.allowance = "a quantised output within 1 step for each source operator on its "
                         "path (" + counted + ")";
    if (!apart.empty())
      report.allowance += "; and a step of each 16-bit layer of int32 sums, which TensorFlow "
                          "Lite's kernels round a step apart from the file's, as the quantised "
                          "layers after it carry it: " + apart;
    if (!carried.empty())
      report.allowance += "; of a float output, the steps of the last quantised layer, as the "
                          "float layers after it scale a departure (a weighted one by the "
                          "largest sum of its weights' magnitudes into one value): " + carried;
  }
  // The input on which the outputs depart most, each against its allowance.
  report.layers_input = 0;
  double most = -1;
  for (std::size_t s = 0; s < departures_.size(); ++s) {
    double departs = 0;
    for (std::size_t o = 0; o < outputs_.size() && o < departures_[s].size(); ++o) {
      const Judged& output = outputs_[o];
      if (!output.problem.empty()) continue;
      const double bound =
          output.step ? *output.step * std::max(output.allowed, 1.0)
                      : std::max(kFloatRangeTolerance * report.outputs[o].range, 1e-300);
      departs = std::max(departs, departures_[s][o] / bound);
    }
    if (departs > most) {
      most = departs;
      report.layers_input = s;
    }
  }
  report.layers = settled_each(layer_checks_);
  report.unquantised_outputs = settled_each(unquantised_);
}

}  // namespace bryndal::host::verify_detail
