// The seam through which tests and fuzzers reach a Tclient's socket: to send bytes a client never
// would, or to hand it one end of a socket pair.
#pragma once

#include "platform/Socket.h"
#include "transport/csocket.h"

namespace zelnet {

struct TclientProbe {
  static platform::SocketHandle Socket(const Tclient& client) { return client.Socket; }
  // The client takes a connected socket as its own (closing any it had), as a new connection
  // whose own time-outs it does not know.
  static void Adopt(Tclient& client, platform::SocketHandle s) {
    if (client.HasOpenSocket()) client.CloseSocket();
    client.Socket = s;
    client.frames_.Restart();
  }
  // The client counts `count` more replies as owed, as after that many waits that ran out.
  static void Owe(Tclient& client, int count) { client.frames_.owed_ += count; }
  // Open takes its addresses from `lookUp` instead of the resolver.
  static void SetLookUp(Tclient& client, Tclient::LookUpFn lookUp) { client.lookUp_ = lookUp; }
};

}  // namespace zelnet
