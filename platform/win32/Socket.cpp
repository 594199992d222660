#include "platform/Socket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

namespace zelnet::platform {
namespace {

SOCKET Native(SocketHandle s) { return static_cast<SOCKET>(s); }

timeval Timeout(int timeoutMs) {
  if (timeoutMs < 0) timeoutMs = 0;
  timeval tv;
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  return tv;
}

// select() on one socket; returns select's result.
int SelectOne(SocketHandle s, bool read, bool write, bool except, int timeoutMs) {
  fd_set readSet, writeSet, exceptSet;
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  FD_ZERO(&exceptSet);
  if (read) FD_SET(Native(s), &readSet);
  if (write) FD_SET(Native(s), &writeSet);
  if (except) FD_SET(Native(s), &exceptSet);
  timeval tv = Timeout(timeoutMs);
  int r = select(0, read ? &readSet : nullptr, write ? &writeSet : nullptr,
                 except ? &exceptSet : nullptr, &tv);
  if (r > 0 && except && FD_ISSET(Native(s), &exceptSet)) return -1;
  return r;
}

}  // namespace

void StartSockets() {
  WSADATA data;
  WSAStartup(0x0101, &data);
}

SocketHandle CreateTcpSocket() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  return s == INVALID_SOCKET ? InvalidSocket : static_cast<SocketHandle>(s);
}

bool SetNonBlocking(SocketHandle s, bool on) {
  u_long value = on ? 1 : 0;
  return ioctlsocket(Native(s), FIONBIO, &value) == 0;
}

void SetNoDelay(SocketHandle s) {
  BOOL one = TRUE;
  setsockopt(Native(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

bool ResolveIPv4(const std::string& host, uint32_t& address) {
  unsigned long dotted = inet_addr(host.c_str());
  if (dotted != INADDR_NONE) {
    address = static_cast<uint32_t>(dotted);
    return true;
  }
  const hostent* found = gethostbyname(host.c_str());
  if (found == nullptr || found->h_addrtype != AF_INET || found->h_addr_list[0] == nullptr)
    return false;
  in_addr first;
  memcpy(&first, found->h_addr_list[0], sizeof first);
  address = static_cast<uint32_t>(first.s_addr);
  return true;
}

bool StartConnect(SocketHandle s, uint32_t address, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  if (connect(Native(s), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
  return WSAGetLastError() == WSAEWOULDBLOCK;
}

bool WaitConnected(SocketHandle s, int timeoutMs) {
  // Winsock reports a failed attempt in the exception set only.
  if (SelectOne(s, false, true, true, timeoutMs) <= 0) return false;
  int error = 0;
  int length = sizeof error;
  if (getsockopt(Native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
    return false;
  return error == 0;
}

bool CloseSocket(SocketHandle s) { return closesocket(Native(s)) == 0; }

long SendOnce(SocketHandle s, const void* data, std::size_t size, int timeoutMs) {
  if (SelectOne(s, false, true, false, timeoutMs) <= 0) return -1;
  int n = send(Native(s), static_cast<const char*>(data), static_cast<int>(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long ReceiveSome(SocketHandle s, void* data, std::size_t size, int timeoutMs) {
  int r = SelectOne(s, true, false, false, timeoutMs);
  if (r == 0) return ReceiveTimedOut;
  if (r < 0) return ReceiveError;
  int n = recv(Native(s), static_cast<char*>(data), static_cast<int>(size), 0);
  if (n == SOCKET_ERROR) return ReceiveError;
  return n;
}

// Winsock leaves a connection in an undefined state after a receive time-out, so receives keep
// their select() wait; the send time-out is the socket's own.
void SetTimeouts(SocketHandle s, int sendMs, int) {
  DWORD send = static_cast<DWORD>(sendMs);
  setsockopt(Native(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send), sizeof send);
}

long SendBlocking(SocketHandle s, const void* data, std::size_t size) {
  int n = send(Native(s), static_cast<const char*>(data), static_cast<int>(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long ReceiveBlocking(SocketHandle s, void* data, std::size_t size, int timeoutMs) {
  return ReceiveSome(s, data, size, timeoutMs);
}

void DiscardPending(SocketHandle s, std::size_t maxBytes) {
  char sink[4096];
  while (maxBytes > 0 && SelectOne(s, true, false, false, 0) > 0) {
    int n =
        recv(Native(s), sink, static_cast<int>(maxBytes < sizeof sink ? maxBytes : sizeof sink), 0);
    if (n <= 0) return;
    maxBytes -= static_cast<std::size_t>(n);
  }
}

SocketHandle ListenTcp(const std::string& address, uint16_t port, uint16_t& boundPort) {
  StartSockets();
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return InvalidSocket;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = inet_addr(address.c_str());
  int length = sizeof at;
  if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(s, SOMAXCONN) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    closesocket(s);
    return InvalidSocket;
  }
  boundPort = ntohs(at.sin_port);
  return static_cast<SocketHandle>(s);
}

SocketHandle AcceptConnection(SocketHandle listener, int timeoutMs) {
  if (SelectOne(listener, true, false, false, timeoutMs) <= 0) return InvalidSocket;
  SOCKET s = accept(Native(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? InvalidSocket : static_cast<SocketHandle>(s);
}

void SetResetOnClose(SocketHandle s) {
  linger l{1, 0};
  setsockopt(Native(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

void ShutdownSend(SocketHandle s) { shutdown(Native(s), SD_SEND); }

}  // namespace zelnet::platform
