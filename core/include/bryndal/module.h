#pragma once
#pragma GCC visibility push(default)

// Every deliverable is a loadable module. Its entry reports the module's name
// so that a host (or a test) that opens the library by file name can check it
// loaded the module it asked for.
#define BRYNDAL_MODULE_ENTRY(name)                                   \
  extern "C" __attribute__((visibility("default"))) const char*    \
  bryndal_module_##name() {                                        \
    return #name;                                                  \
  }

#pragma GCC visibility pop
