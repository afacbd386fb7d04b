#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Every deliverable is a shared library that a host can open by file name and
// whose entry names the module.
TEST(Modules, EveryDeliverableLoadsAndNamesItself) {
  const char* modules[] = {"optimizer",   "flatgraph_loader", "protograph_loader",
                           "irgraph_loader", "model_emitter", "dim_rules",
                           "SigBinding",  "Padding"};
  for (const std::string name : modules) {
    std::string path = BRYNDAL_LIB_DIR "/lib";
    path.append(name).append(".so");
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << path << ": " << dlerror();
    using Entry = const char* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, ("bryndal_module_" + name).c_str()));
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(std::string(entry()), name);
    dlclose(handle);
  }
}

}  // namespace
