#include "tests/exit/Loaded.h"

#include <dlfcn.h>

#include <cstdio>

namespace zelnet::test {

void* LoadZelNet() {
  void* library = dlopen(ZELNET_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) std::fprintf(stderr, "%s\n", dlerror());
  return library;
}

void* ZelNetSymbol(void* library, const char* name) { return dlsym(library, name); }

bool UnloadZelNet(void* library) { return dlclose(library) == 0; }

}  // namespace zelnet::test
