#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelnet::platform {
namespace {

// poll() that survives signals; returns poll's result.
int PollOne(int fd, short events, int timeoutMs, short& revents) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  revents = p.revents;
  return r;
}

}  // namespace

void StartSockets() {}

SocketHandle CreateTcpSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool SetNonBlocking(SocketHandle s, bool on) {
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(s, F_SETFL, flags) == 0;
}

void SetNoDelay(SocketHandle s) {
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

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

bool StartConnect(SocketHandle s, uint32_t address, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
  return errno == EINPROGRESS || errno == EINTR;
}

bool WaitConnected(SocketHandle s, int timeoutMs) {
  short revents = 0;
  if (PollOne(s, POLLOUT, timeoutMs, revents) <= 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  return error == 0 && (revents & POLLOUT) != 0;
}

bool CloseSocket(SocketHandle s) { return close(s) == 0; }

long SendOnce(SocketHandle s, const void* data, std::size_t size, int timeoutMs) {
  short revents = 0;
  if (PollOne(s, POLLOUT, timeoutMs, revents) <= 0) return -1;
  ssize_t n;
  do {
    n = send(s, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long ReceiveSome(SocketHandle s, void* data, std::size_t size, int timeoutMs) {
  short revents = 0;
  int r = PollOne(s, POLLIN, timeoutMs < 0 ? 0 : timeoutMs, revents);
  if (r == 0) return ReceiveTimedOut;
  if (r < 0) return ReceiveError;
  ssize_t n;
  do {
    n = recv(s, data, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? ReceiveTimedOut : ReceiveError;
  return static_cast<long>(n);
}

void SetTimeouts(SocketHandle s, int sendMs, int receiveMs) {
  timeval send{sendMs / 1000, (sendMs % 1000) * 1000};
  timeval receive{receiveMs / 1000, (receiveMs % 1000) * 1000};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
}

long SendBlocking(SocketHandle s, const void* data, std::size_t size) {
  ssize_t n;
  do {
    n = send(s, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long ReceiveBlocking(SocketHandle s, void* data, std::size_t size, int) {
  ssize_t n;
  do {
    n = recv(s, data, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? ReceiveTimedOut : ReceiveError;
  return static_cast<long>(n);
}

void DiscardPending(SocketHandle s, std::size_t maxBytes) {
  char sink[4096];
  while (maxBytes > 0) {
    ssize_t n = recv(s, sink, maxBytes < sizeof sink ? maxBytes : sizeof sink, MSG_DONTWAIT);
    if (n <= 0) return;
    maxBytes -= static_cast<std::size_t>(n);
  }
}

SocketHandle ListenTcp(const std::string& address, uint16_t port, uint16_t& boundPort) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return InvalidSocket;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = inet_addr(address.c_str());
  socklen_t length = sizeof at;
  if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(s, 512) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    close(s);
    return InvalidSocket;
  }
  boundPort = ntohs(at.sin_port);
  return s;
}

SocketHandle AcceptConnection(SocketHandle listener, int timeoutMs) {
  short revents = 0;
  if (PollOne(listener, POLLIN, timeoutMs, revents) <= 0) return InvalidSocket;
  int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  return s < 0 ? InvalidSocket : s;
}

void SetResetOnClose(SocketHandle s) {
  linger l{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void ShutdownSend(SocketHandle s) { shutdown(s, SHUT_WR); }

}  // namespace zelnet::platform
