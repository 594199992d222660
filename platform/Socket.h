// The socket calls the connection needs, the same on Winsock and BSD sockets.
// Every wait takes a bound in milliseconds; nothing here blocks without one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelnet::platform {

#ifdef _WIN32
using SocketHandle = uintptr_t;
constexpr SocketHandle InvalidSocket = ~static_cast<uintptr_t>(0);
#else
using SocketHandle = int;
constexpr SocketHandle InvalidSocket = -1;
#endif

// Starts the socket layer (Winsock 1.1 on Windows; nothing on POSIX). The result is not examined:
// if it fails, the socket calls that follow fail.
void StartSockets();

// A new IPv4 TCP socket, or InvalidSocket.
SocketHandle CreateTcpSocket();

bool SetNonBlocking(SocketHandle s, bool on);

// Turns off send coalescing: every frame goes out in one segment without waiting for an ack.
void SetNoDelay(SocketHandle s);

// Dotted IPv4 text first; anything else (255.255.255.255 included) is looked up by name.
// The address comes back in network byte order. False when the name does not resolve.
bool ResolveIPv4(const std::string& host, uint32_t& address);

// Starts a connection on a non-blocking socket. False when it failed at once (nothing pending).
bool StartConnect(SocketHandle s, uint32_t address, uint16_t port);

// Waits up to timeoutMs for a started connection; true only when it was really made
// (the socket's pending error is read, so a refused attempt is not taken for a connection).
bool WaitConnected(SocketHandle s, int timeoutMs);

// Closes the handle; false when the platform reports a failure.
bool CloseSocket(SocketHandle s);

// One send call, waiting at most timeoutMs for room. Returns the count sent, or -1.
// Never raises SIGPIPE.
long SendOnce(SocketHandle s, const void* data, std::size_t size, int timeoutMs);

constexpr long ReceiveClosed = 0;
constexpr long ReceiveError = -1;
constexpr long ReceiveTimedOut = -2;

// One receive of at most `size` bytes, waiting at most timeoutMs for data.
// Returns the count (> 0), ReceiveClosed when the peer closed, ReceiveError or ReceiveTimedOut.
long ReceiveSome(SocketHandle s, void* data, std::size_t size, int timeoutMs);

// For a blocking socket: bounds every later SendBlocking and ReceiveBlocking by these waits, so
// the common exchange needs no separate readiness wait.
void SetTimeouts(SocketHandle s, int sendMs, int receiveMs);
// One send on a blocking socket, bounded by its send time-out. The count sent, or -1.
long SendBlocking(SocketHandle s, const void* data, std::size_t size);
// One receive on a blocking socket, bounded by its receive time-out, which must be timeoutMs
// (POSIX needs no wait call of its own then; Winsock waits in select). Results as ReceiveSome.
long ReceiveBlocking(SocketHandle s, void* data, std::size_t size, int timeoutMs);

// Reads and drops whatever is queued on the socket right now, up to maxBytes, without waiting.
void DiscardPending(SocketHandle s, std::size_t maxBytes);

// Server side, for the test servers, the emulator's tests and the benchmarks.
// Listens on the dotted IPv4 address and port (0 picks a free one); the bound port comes back.
SocketHandle ListenTcp(const std::string& address, uint16_t port, uint16_t& boundPort);
// Waits up to timeoutMs for a connection; InvalidSocket when none came.
SocketHandle AcceptConnection(SocketHandle listener, int timeoutMs);
// Makes the next close send a reset instead of an orderly shutdown.
void SetResetOnClose(SocketHandle s);
// Shuts down the sending side (the peer reads end of stream).
void ShutdownSend(SocketHandle s);

}  // namespace zelnet::platform
