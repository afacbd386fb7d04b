// Converts the model named on the command line and prints the model file's
// identifier and size.
#include <iostream>
#include <string>

#include "bryndal/model_emitter.h"
#include "bryndal/optimizer.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  bryndal::BryndalOptimizer driver{std::string(argv[1])};
  bryndal::BryndalExporter exporter(driver, "consumer");
  const std::vector<std::uint8_t> bytes = exporter.run();
  std::cout << std::string(bytes.begin() + 4, bytes.begin() + 8) << ' ' << bytes.size() << '\n';
}
