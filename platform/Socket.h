// The socket calls the connection needs, the same on Winsock and BSD sockets.
// Every wait takes a bound in milliseconds and keeps it across signals; nothing here blocks
// without one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelnet::platform {

#ifdef _WIN32
using SocketHandle = uintptr_t;
constexpr SocketHandle InvalidSocket = ~static_cast<uintptr_t>(0);
#else
using SocketHandle = int;
constexpr SocketHandle InvalidSocket = -1;
#endif

// Why a socket call did not do what was asked, in the platform's terms.
enum class SocketFailure {
  None,
  TimedOut,      // the wait ran out
  PeerClosed,    // the peer closed or reset the connection
  Refused,       // nothing listens at the address
  Unreachable,   // no route to the address
  NotConnected,  // the connection is not (yet) made
  NoAddress,     // the name has no address
  NoSocket,      // no socket could be made
  // A send's wait ran out where the platform cannot tell how much of it went out (Winsock's
  // send time-out leaves the socket in an undefined state): the socket is of no further use.
  SendUndefined,
  Other,
};

// An IPv4 or IPv6 address, in network byte order.
struct IpAddress {
  enum class Family : uint8_t { V4, V6 };
  Family family = Family::V4;
  uint8_t bytes[16] = {};

  static IpAddress V4(uint32_t networkOrder);
  bool Unspecified() const;  // 0.0.0.0, ::, ::ffff:0.0.0.0
};

// "127.0.0.1:7250", "[::1]:7250".
std::string AddressText(const IpAddress& address, uint16_t port);

// Starts the socket layer (Winsock 1.1 on Windows; nothing on Linux). The result is not examined:
// if it fails, the socket calls that follow fail.
void StartSockets();

// A new TCP socket of the family, or InvalidSocket.
SocketHandle CreateTcpSocket(IpAddress::Family family = IpAddress::Family::V4);

// False when the mode could not be set.
bool SetNonBlocking(SocketHandle s, bool on);

// Turns off send coalescing: every frame goes out in one segment without waiting for an ack.
// False when the option could not be set.
bool SetNoDelay(SocketHandle s);

// For the client socket, right after it is made: no-delay, and the socket's own time-outs
// (SetSocketWaits). Set before connecting, they hold for a connection that completes late as
// well. False when any of them could not be set: the socket's waits would not be bounded, so it
// must not be used.
bool PrepareSocket(SocketHandle s, int sendMs, int receiveMs);

// The socket's own time-outs, which SendBlocking and ReceiveBlocking rely on (where the platform's
// blocking receive waits by other means, only the send's). False when any could not be set.
bool SetSocketWaits(SocketHandle s, int sendMs, int receiveMs);

// The addresses of host, in the resolver's order: dotted IPv4 text (as inet_addr reads it) and
// IPv6 text, bare or in brackets, without a look-up; anything else by a name look-up that is
// abandoned after timeoutMs (TimedOut). NoAddress when the name has none.
SocketFailure LookUp(const std::string& host, int timeoutMs, std::vector<IpAddress>& addresses);

// Every later name look-up asks these servers ("127.0.0.1:5353", several separated by commas)
// instead of the system's; empty: the system's again. Only the tests' build of the library calls
// it (its hook); a platform whose look-up cannot be pointed elsewhere ignores it.
void UseNameServers(const std::string& servers);

// Starts a connection on a non-blocking socket. False when it failed at once (nothing pending).
bool StartConnect(SocketHandle s, uint32_t address, uint16_t port);
bool StartConnect(SocketHandle s, const IpAddress& address, uint16_t port);

// Waits up to timeoutMs for a started connection; None only when it was really made
// (the socket's pending error is read, so a refused attempt is not taken for a connection).
SocketFailure WaitConnection(SocketHandle s, int timeoutMs);
inline bool WaitConnected(SocketHandle s, int timeoutMs) {
  return WaitConnection(s, timeoutMs) == SocketFailure::None;
}

// Several attempts at once: waits up to timeoutMs until at least one of them is decided, and
// sets decided[i] for each that is. Returns how many (0 when the wait ran out).
int WaitConnections(const SocketHandle* sockets, std::size_t count, int timeoutMs, bool* decided);
// What became of a decided attempt: None when its connection was made.
SocketFailure ConnectionOutcome(SocketHandle s);

// Closes the handle; false when the platform reports a failure.
bool CloseSocket(SocketHandle s);

constexpr long ReceiveClosed = 0;
constexpr long ReceiveError = -1;
constexpr long ReceiveTimedOut = -2;

// One receive of at most `size` bytes, waiting at most timeoutMs for data.
// Returns the count (> 0), ReceiveClosed when the peer closed, ReceiveError or ReceiveTimedOut.
long ReceiveSome(SocketHandle s, void* data, std::size_t size, int timeoutMs,
                 SocketFailure* failure = nullptr);

// For a socket made ready by PrepareSocket, in blocking mode.
// Sends all `size` bytes within timeoutMs (which must be the socket's send time-out): one call
// when there is room. Returns the count that went out; less than `size` with `failure` set when
// the wait ran out or the send failed.
long SendBlocking(SocketHandle s, const void* data, std::size_t size, int timeoutMs,
                  SocketFailure& failure);
// One receive, within timeoutMs (which must be the socket's receive time-out): one call when data
// is there. Results as ReceiveSome.
long ReceiveBlocking(SocketHandle s, void* data, std::size_t size, int timeoutMs,
                     SocketFailure& failure);

// True when a send now would wait for room (the peer has stopped reading); false when there is
// room, or the socket has an error for the send to report.
bool SendWouldWait(SocketHandle s);

// Reads what is queued on the socket right now, at most `size` bytes, without waiting: one call
// when nothing is queued. Returns the count, or 0 when nothing is queued (or the peer closed, or
// the receive failed: the next send or receive tells which).
long ReceiveQueued(SocketHandle s, void* data, std::size_t size);

}  // namespace zelnet::platform
