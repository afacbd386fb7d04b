#include "kit/mutation_seeds.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <unistd.h>

namespace bryndal::testkit {
namespace {

namespace fs = std::filesystem;

// FNV-1a: a stable name for the same bytes in every run and process.
std::uint64_t content_hash(std::string_view bytes, std::uint64_t hash = 0xcbf29ce484222325ull) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

const char* seed_folder() {
  const char* folder = std::getenv("BRYNDAL_MUTATION_SEEDS");
  return folder && *folder ? folder : nullptr;
}

// Tests run in parallel processes, and the mutation tool must never see half
// a file: each is written beside its place and renamed into it.
void write_whole(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  const fs::path partial = path.string() + ".part" + std::to_string(getpid());
  {
    std::ofstream out(partial, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return;
  }
  fs::rename(partial, path, error);
  if (error) fs::remove(partial, error);
}

}  // namespace

void keep_as_seed(const std::vector<std::uint8_t>& model) {
  const char* folder = seed_folder();
  if (!folder) return;
  const std::string_view bytes(reinterpret_cast<const char*>(model.data()), model.size());
  const bool tflite = bytes.size() >= 8 && bytes.substr(4, 4) == "TFL3";
  const std::string name = hex(content_hash(bytes)) + (tflite ? ".tflite" : ".onnx");
  write_whole(fs::path(folder) / name, bytes);
}

void keep_ir_as_seed(const std::string& graph, const std::string& weights) {
  const char* folder = seed_folder();
  if (!folder) return;
  const std::string stem = hex(content_hash(weights, content_hash(graph))) + "_ir";
  // The weights first: the tool takes a graph only once its pair is there.
  write_whole(fs::path(folder) / (stem + ".npy"), weights);
  write_whole(fs::path(folder) / (stem + ".pb"), graph);
}

}  // namespace bryndal::testkit
