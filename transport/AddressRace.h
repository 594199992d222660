// Connecting to a host: its addresses looked up, then one attempt after another, overlapping,
// the first connection made winning (Happy Eyeballs), all within one connect wait. Knows sockets
// and addresses, not frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Socket.h"

namespace zelnet {

// The name look-up; tests give their own.
using LookUpFn = platform::SocketFailure (*)(const std::string&, int,
                                             std::vector<platform::IpAddress>&);

struct AddressRaceWaits {
  int connectMs;    // the whole race, the look-up included
  int headStartMs;  // how long an attempt has before the next one starts while it is pending
  int sendMs;       // the socket's own send and receive time-outs, set before connecting
  int receiveMs;
};

struct ConnectOutcome {
  // The connected socket; or, when none connected, one kept (the last attempt still pending, or
  // the last made, or a fresh one when there was nothing to try) so that a connection completing
  // late still works and every wait on it still ends. InvalidSocket when none could be made.
  // Blocking, its waits set.
  platform::SocketHandle socket = platform::InvalidSocket;
  bool connected = false;
  std::string where;    // "ADDR:PORT" of the connection made
  std::string failure;  // why none was made, in one line
};

// The unspecified address in any form is never tried; a host that has only that fails at once.
ConnectOutcome RaceAddresses(const std::string& host, uint16_t port, LookUpFn lookUp,
                             const AddressRaceWaits& waits);

}  // namespace zelnet
