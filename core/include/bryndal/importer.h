#pragma once
#pragma GCC visibility push(default)

#include <memory>
#include <utility>

#include "bryndal/graph.h"

namespace bryndal {

// Everything the driver uses of an importer: one run that hands over the
// imported graph with its input and output names. Importer modules that the
// driver opens on demand hand their importers over as this interface.
class Importer {
 public:
  virtual ~Importer() = default;
  virtual ImportResult run() = 0;
};

// Adapts a loader class with a plain `ImportResult run()` to Importer.
// Loaders are neither copied nor moved, so the adapter holds one by pointer.
template <class Loader>
class LoaderImporter final : public Importer {
 public:
  explicit LoaderImporter(std::unique_ptr<Loader> loader) : loader_(std::move(loader)) {}
  ImportResult run() override { return loader_->run(); }

 private:
  std::unique_ptr<Loader> loader_;
};

}  // namespace bryndal

#pragma GCC visibility pop
