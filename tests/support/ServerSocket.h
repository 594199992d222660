// Socket calls that only servers and test clients make: the test servers, the emulator's tests,
// the fuzzers and the benchmarks. Not part of the library, which connects and never listens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Socket.h"

namespace zelnet::test {

using platform::InvalidSocket;
using platform::SocketHandle;

// Listens on the dotted IPv4 address and port (0 picks a free one); the bound port comes back.
SocketHandle ListenTcp(const std::string& address, uint16_t port, uint16_t& boundPort,
                       int backlog = 512);
// Waits up to timeoutMs for a connection; InvalidSocket when none came.
SocketHandle AcceptConnection(SocketHandle listener, int timeoutMs);
// One send call, waiting at most timeoutMs for room. Returns the count sent, or -1.
// Never raises SIGPIPE.
long SendOnce(SocketHandle s, const void* data, std::size_t size, int timeoutMs);
// Makes the next close send a reset instead of an orderly shutdown.
void SetResetOnClose(SocketHandle s);
// Shuts down the sending side (the peer reads end of stream).
void ShutdownSend(SocketHandle s);
// Shuts down both sides: a call blocked on the socket in another thread returns.
void Shutdown(SocketHandle s);
// The socket's own port and its peer's (0 when unknown).
uint16_t LocalPort(SocketHandle s);
uint16_t PeerPort(SocketHandle s);
// Dotted IPv4 text, or a name looked up without a bound; network byte order.
bool ResolveIPv4(const std::string& host, uint32_t& address);

}  // namespace zelnet::test
