// On unload (dlclose, or the process ending) the client is destroyed: socket closed, nothing sent.
#include "library/ActiveClient.h"

namespace {

__attribute__((destructor)) void UnloadLibrary() { zelnet::DestroyActiveClient(); }

}  // namespace
