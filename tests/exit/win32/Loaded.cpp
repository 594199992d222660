#include "tests/exit/Loaded.h"

#include <windows.h>

#include <cstdio>

namespace zelnet::test {

void* LoadZelNet() {
  HMODULE module = LoadLibraryA("ZelNetClient.dll");
  if (module == nullptr) std::fprintf(stderr, "LoadLibrary: %lu\n", GetLastError());
  return reinterpret_cast<void*>(module);
}

void* ZelNetSymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

bool UnloadZelNet(void* library) { return FreeLibrary(static_cast<HMODULE>(library)) != 0; }

}  // namespace zelnet::test
