// The library loaded at run time, as a plugin host loads it: the platform's loader behind three
// calls.
#pragma once

namespace zelnet::test {

// The library's handle, or null (with the loader's reason on stderr).
void* LoadZelNet();
void* ZelNetSymbol(void* library, const char* name);
// True when the loader let go of it.
bool UnloadZelNet(void* library);

}  // namespace zelnet::test
