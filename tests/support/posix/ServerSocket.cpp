#include "tests/support/ServerSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zelnet::test {
namespace {

bool Ready(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

uint16_t PortOf(const sockaddr_storage& at) {
  if (at.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&at)->sin_port);
  if (at.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&at)->sin6_port);
  return 0;
}

}  // namespace

bool ResolveIPv4(const std::string& host, uint32_t& address) {
  in_addr_t dotted = inet_addr(host.c_str());
  if (dotted != INADDR_NONE) {
    address = dotted;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

long SendOnce(SocketHandle s, const void* data, std::size_t size, int timeoutMs) {
  if (!Ready(s, POLLOUT, timeoutMs)) return -1;
  ssize_t n;
  do {
    n = send(s, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

SocketHandle ListenTcp(const std::string& address, uint16_t port, uint16_t& boundPort,
                       int backlog) {
  sockaddr_storage at{};
  socklen_t length;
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
  int s = socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return InvalidSocket;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(s, reinterpret_cast<sockaddr*>(&at), length) != 0 || listen(s, backlog) != 0) {
    close(s);
    return InvalidSocket;
  }
  boundPort = LocalPort(s);
  return s;
}

SocketHandle AcceptConnection(SocketHandle listener, int timeoutMs) {
  if (!Ready(listener, POLLIN, timeoutMs)) return InvalidSocket;
  int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  return s < 0 ? InvalidSocket : s;
}

void SetResetOnClose(SocketHandle s) {
  linger l{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void ShutdownSend(SocketHandle s) { shutdown(s, SHUT_WR); }

void Shutdown(SocketHandle s) { shutdown(s, SHUT_RDWR); }

uint16_t LocalPort(SocketHandle s) {
  sockaddr_storage at{};
  socklen_t length = sizeof at;
  return getsockname(s, reinterpret_cast<sockaddr*>(&at), &length) == 0 ? PortOf(at) : 0;
}

uint16_t PeerPort(SocketHandle s) {
  sockaddr_storage at{};
  socklen_t length = sizeof at;
  return getpeername(s, reinterpret_cast<sockaddr*>(&at), &length) == 0 ? PortOf(at) : 0;
}

}  // namespace zelnet::test
