// The library's one connection, shared by every export. Only ZelNetConnect replaces it; unloading
// the library destroys it.
#pragma once

#include "transport/csocket.h"

namespace zelnet {

extern Tclient* ActiveClient;

// Destroys the client at unload (socket closed, timer destroyed; nothing sent).
void DestroyActiveClient() noexcept;

}  // namespace zelnet
