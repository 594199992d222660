#include "tests/support/ServerSocket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <cstring>

namespace zelnet::test {
namespace {

SOCKET Native(SocketHandle s) { return static_cast<SOCKET>(s); }

// select() on one socket for reading or writing; returns select's result.
int SelectOne(SocketHandle s, bool read, bool write, bool, int timeoutMs) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(Native(s), &set);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return select(0, read ? &set : nullptr, write ? &set : nullptr, nullptr, &tv);
}

uint16_t PortOf(const sockaddr_storage& at) {
  if (at.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&at)->sin_port);
  if (at.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&at)->sin6_port);
  return 0;
}

}  // namespace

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

long SendOnce(SocketHandle s, const void* data, std::size_t size, int timeoutMs) {
  if (SelectOne(s, false, true, false, timeoutMs) <= 0) return -1;
  int n = send(Native(s), static_cast<const char*>(data), static_cast<int>(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

SocketHandle ListenTcp(const std::string& address, uint16_t port, uint16_t& boundPort,
                       int backlog) {
  platform::StartSockets();
  sockaddr_storage at{};
  int length;
  if (inet_pton(AF_INET6, address.c_str(), &reinterpret_cast<sockaddr_in6*>(&at)->sin6_addr) == 1) {
    auto* six = reinterpret_cast<sockaddr_in6*>(&at);
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(port);
    length = sizeof *six;
  } else {
    auto* four = reinterpret_cast<sockaddr_in*>(&at);
    four->sin_family = AF_INET;
    four->sin_port = htons(port);
    four->sin_addr.s_addr = inet_addr(address.c_str());
    length = sizeof *four;
  }
  SOCKET s = socket(at.ss_family, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return InvalidSocket;
  if (bind(s, reinterpret_cast<sockaddr*>(&at), length) != 0 || listen(s, backlog) != 0) {
    closesocket(s);
    return InvalidSocket;
  }
  boundPort = LocalPort(static_cast<SocketHandle>(s));
  return static_cast<SocketHandle>(s);
}

SocketHandle AcceptConnection(SocketHandle listener, int timeoutMs) {
  if (SelectOne(listener, true, false, false, timeoutMs) <= 0) return InvalidSocket;
  // A connection that select saw may be gone by the accept: then the accept must not block.
  u_long on = 1, off = 0;
  ioctlsocket(Native(listener), FIONBIO, &on);
  SOCKET s = accept(Native(listener), nullptr, nullptr);
  ioctlsocket(Native(listener), FIONBIO, &off);
  if (s == INVALID_SOCKET) return InvalidSocket;
  ioctlsocket(s, FIONBIO, &off);  // it took the listener's mode
  return static_cast<SocketHandle>(s);
}

void SetResetOnClose(SocketHandle s) {
  linger l{1, 0};
  setsockopt(Native(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

void ShutdownSend(SocketHandle s) { shutdown(Native(s), SD_SEND); }

void Shutdown(SocketHandle s) { shutdown(Native(s), SD_BOTH); }

uint16_t LocalPort(SocketHandle s) {
  sockaddr_storage at{};
  int length = sizeof at;
  return getsockname(Native(s), reinterpret_cast<sockaddr*>(&at), &length) == 0 ? PortOf(at) : 0;
}

uint16_t PeerPort(SocketHandle s) {
  sockaddr_storage at{};
  int length = sizeof at;
  return getpeername(Native(s), reinterpret_cast<sockaddr*>(&at), &length) == 0 ? PortOf(at) : 0;
}

}  // namespace zelnet::test
