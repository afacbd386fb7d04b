// bryndal-convert: converts a trained model into a BryndalRT model file.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  CLI::App app{"Convert a trained model into a BryndalRT model file (.vynx)"};
  std::string model;
  std::string output;
  app.add_option("model", model, "Model file to convert")->required();
  app.add_option("-o,--output", output, "Where to write the model file")->required();
  CLI11_PARSE(app, argc, argv);
  std::error_code error;
  if (!std::filesystem::exists(model, error)) {
    std::cerr << "bryndal-convert: " << model << ": no such file or directory\n";
    return 1;
  }
  std::cerr << "bryndal-convert: " << model
            << ": model import is not built yet in this version; nothing was written\n";
  return 1;
}
