#include "platform/Socket.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/SocketParts.h"

namespace zelnet::platform {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point DeadlineIn(int timeoutMs) {
  return Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
}

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// poll() on one descriptor until it reports or the deadline passes; a signal only shortens the
// wait to what is left. Returns poll's result.
int PollUntil(int fd, short events, Clock::time_point deadline, short& revents) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, MsLeft(deadline));
    if (r >= 0 || errno != EINTR) {
      revents = p.revents;
      return r;
    }
  }
}

SocketFailure FailureOf(int error) {
  switch (error) {
    case 0:
      return SocketFailure::None;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
      return SocketFailure::TimedOut;
    case ECONNREFUSED:
      return SocketFailure::Refused;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EADDRNOTAVAIL:
      return SocketFailure::Unreachable;
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
      return SocketFailure::PeerClosed;
    case ENOTCONN:
      return SocketFailure::NotConnected;
    default:
      return SocketFailure::Other;
  }
}

long ReceiveResult(ssize_t n, SocketFailure* failure) {
  if (n >= 0) {
    if (n == 0 && failure) *failure = SocketFailure::PeerClosed;
    return static_cast<long>(n);
  }
  const SocketFailure f = FailureOf(errno);
  if (failure) *failure = f;
  return f == SocketFailure::TimedOut ? ReceiveTimedOut : ReceiveError;
}

// The servers a test points every look-up at instead of the system's (empty: the system's). Set
// only through the test build's hook; the shipped library never sets it.
std::mutex nameServersMutex;
std::string* nameServers = nullptr;

// One look-up's result, filled in by c-ares's callback on this thread.
struct LookUpState {
  std::vector<IpAddress>* addresses;
  bool done = false;
  int status = ARES_ENOTFOUND;
};

void OnAddresses(void* arg, int status, int, ares_addrinfo* result) {
  auto* state = static_cast<LookUpState*>(arg);
  state->done = true;
  state->status = status;
  if (result == nullptr) return;
  if (status == ARES_SUCCESS)
    for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next)
      AddAddress(n->ai_addr, *state->addresses);
  ares_freeaddrinfo(result);
}

// A channel of its own for each look-up: no thread, no pool, nothing shared, so a look-up that
// hangs delays no other; destroying the channel ends it, and nothing of it outlives the call.
class Channel {
 public:
  Channel() {
    static const int initialised = ares_library_init(ARES_LIB_INIT_ALL);
    if (initialised != ARES_SUCCESS || ares_init(&channel_) != ARES_SUCCESS) {
      channel_ = nullptr;
      return;
    }
    std::lock_guard<std::mutex> lock(nameServersMutex);
    if (nameServers != nullptr && !nameServers->empty() &&
        ares_set_servers_ports_csv(channel_, nameServers->c_str()) != ARES_SUCCESS) {
      ares_destroy(channel_);
      channel_ = nullptr;
    }
  }
  ~Channel() {
    if (channel_ != nullptr) ares_destroy(channel_);  // a look-up still going ends here
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ares_channel Get() const { return channel_; }

 private:
  ares_channel channel_ = nullptr;
};

// Waits for the channel's sockets until its look-up is done or the deadline passed, letting c-ares
// handle what is ready and its own time-outs.
void Run(ares_channel channel, const LookUpState& state, Clock::time_point deadline) {
  while (!state.done) {
    const int left = MsLeft(deadline);
    if (left == 0) return;
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int mask = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd polled[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const short events = static_cast<short>((ARES_GETSOCK_READABLE(mask, i) ? POLLIN : 0) |
                                              (ARES_GETSOCK_WRITABLE(mask, i) ? POLLOUT : 0));
      if (events != 0) polled[count++] = pollfd{sockets[i], events, 0};
    }
    timeval most{left / 1000, (left % 1000) * 1000};
    timeval own{};
    const timeval* wait = ares_timeout(channel, &most, &own);
    const int waitMs = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    const int r = poll(polled, count, waitMs);
    if (r < 0 && errno != EINTR) return;
    bool handled = false;
    for (nfds_t i = 0; r > 0 && i < count; ++i) {
      if (polled[i].revents == 0) continue;
      const bool readable = (polled[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (polled[i].revents & POLLOUT) != 0;
      ares_process_fd(channel, readable ? polled[i].fd : ARES_SOCKET_BAD,
                      writable ? polled[i].fd : ARES_SOCKET_BAD);
      handled = true;
    }
    if (!handled) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
  }
}

}  // namespace

void UseNameServers(const std::string& servers) {
  std::lock_guard<std::mutex> lock(nameServersMutex);
  if (nameServers == nullptr) nameServers = new std::string;  // kept for the process
  *nameServers = servers;
}

SocketFailure LookUpName(const std::string& host, int timeoutMs,
                         std::vector<IpAddress>& addresses) {
  const auto deadline = DeadlineIn(timeoutMs);
  // Made before the channel: destroying the channel calls back into it.
  LookUpState state{&addresses};
  Channel channel;
  if (channel.Get() == nullptr) return SocketFailure::NoAddress;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The hosts file, and anything else c-ares answers without asking, calls back at once.
  ares_getaddrinfo(channel.Get(), host.c_str(), nullptr, &hints, &OnAddresses, &state);
  Run(channel.Get(), state, deadline);
  if (!state.done) return SocketFailure::TimedOut;
  if (state.status == ARES_ETIMEOUT) return SocketFailure::TimedOut;
  return addresses.empty() ? SocketFailure::NoAddress : SocketFailure::None;
}

namespace {

sockaddr_storage SocketAddress(const IpAddress& address, uint16_t port, socklen_t& length) {
  sockaddr_storage to{};
  if (address.family == IpAddress::Family::V4) {
    auto* four = reinterpret_cast<sockaddr_in*>(&to);
    four->sin_family = AF_INET;
    four->sin_port = htons(port);
    std::memcpy(&four->sin_addr, address.bytes, 4);
    length = sizeof *four;
  } else {
    auto* six = reinterpret_cast<sockaddr_in6*>(&to);
    six->sin6_family = AF_INET6;
    six->sin6_port = htons(port);
    std::memcpy(&six->sin6_addr, address.bytes, 16);
    length = sizeof *six;
  }
  return to;
}

}  // namespace

void StartSockets() {}

SocketHandle CreateTcpSocket(IpAddress::Family family) {
  return socket(family == IpAddress::Family::V4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC,
                0);
}

bool SetNonBlocking(SocketHandle s, bool on) {
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(s, F_SETFL, flags) == 0;
}

bool SetNoDelay(SocketHandle s) {
  int one = 1;
  return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool PrepareSocket(SocketHandle s, int sendMs, int receiveMs) {
  return SetNoDelay(s) && SetSocketWaits(s, sendMs, receiveMs);
}

bool SetSocketWaits(SocketHandle s, int sendMs, int receiveMs) {
  timeval send{sendMs / 1000, (sendMs % 1000) * 1000};
  timeval receive{receiveMs / 1000, (receiveMs % 1000) * 1000};
  return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send) == 0 &&
         setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive) == 0;
}

bool StartConnect(SocketHandle s, const IpAddress& address, uint16_t port) {
  socklen_t length = 0;
  const sockaddr_storage to = SocketAddress(address, port, length);
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), length) == 0) return true;
  // Interrupted, the attempt goes on in the background like a non-blocking one.
  return errno == EINPROGRESS || errno == EINTR;
}

SocketFailure WaitConnection(SocketHandle s, int timeoutMs) {
  short revents = 0;
  const int r = PollUntil(s, POLLOUT, DeadlineIn(timeoutMs), revents);
  if (r == 0) return SocketFailure::TimedOut;
  if (r < 0) return SocketFailure::Other;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return SocketFailure::Other;
  if (error != 0) return FailureOf(error);
  return (revents & POLLOUT) != 0 ? SocketFailure::None : SocketFailure::Other;
}

int WaitConnections(const SocketHandle* sockets, std::size_t count, int timeoutMs, bool* decided) {
  std::vector<pollfd> polled(count);
  for (std::size_t i = 0; i < count; ++i) polled[i] = pollfd{sockets[i], POLLOUT, 0};
  const auto deadline = DeadlineIn(timeoutMs);
  int r;
  do {
    r = poll(polled.data(), static_cast<nfds_t>(count), MsLeft(deadline));
  } while (r < 0 && errno == EINTR);
  int seen = 0;
  for (std::size_t i = 0; i < count; ++i) {
    decided[i] = r > 0 && polled[i].revents != 0;
    seen += decided[i] ? 1 : 0;
  }
  return seen;
}

SocketFailure ConnectionOutcome(SocketHandle s) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return SocketFailure::Other;
  if (error != 0) return FailureOf(error);
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  return getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0
             ? SocketFailure::None
             : SocketFailure::NotConnected;
}

bool CloseSocket(SocketHandle s) { return close(s) == 0; }

long ReceiveSome(SocketHandle s, void* data, std::size_t size, int timeoutMs,
                 SocketFailure* failure) {
  short revents = 0;
  const int r = PollUntil(s, POLLIN, DeadlineIn(timeoutMs), revents);
  if (r == 0) {
    if (failure) *failure = SocketFailure::TimedOut;
    return ReceiveTimedOut;
  }
  if (r < 0) {
    if (failure) *failure = SocketFailure::Other;
    return ReceiveError;
  }
  ssize_t n;
  do {
    n = recv(s, data, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return ReceiveResult(n, failure);
}

long SendBlocking(SocketHandle s, const void* data, std::size_t size, int timeoutMs,
                  SocketFailure& failure) {
  // The first send waits on the socket's own time-out; after a signal or a part sent, the rest
  // waits in poll for what is left of the same deadline.
  const auto deadline = DeadlineIn(timeoutMs);
  const char* bytes = static_cast<const char*>(data);
  std::size_t sent = 0;
  bool first = true;
  failure = SocketFailure::None;
  while (sent < size) {
    if (!first) {
      short revents = 0;
      const int r = PollUntil(s, POLLOUT, deadline, revents);
      if (r == 0) {
        failure = SocketFailure::TimedOut;
        break;
      }
      if (r < 0) {
        failure = SocketFailure::Other;
        break;
      }
    }
    const ssize_t n = send(s, bytes + sent, size - sent, MSG_NOSIGNAL | (first ? 0 : MSG_DONTWAIT));
    first = false;
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int error = n == 0 ? EAGAIN : errno;
    if (error == EINTR) continue;
    failure = FailureOf(error);
    if (failure == SocketFailure::TimedOut && MsLeft(deadline) > 0) continue;
    break;
  }
  return static_cast<long>(sent);
}

long ReceiveBlocking(SocketHandle s, void* data, std::size_t size, int timeoutMs,
                     SocketFailure& failure) {
  const auto start = Clock::now();
  failure = SocketFailure::None;
  ssize_t n = recv(s, data, size, 0);
  if (n >= 0 || errno != EINTR) return ReceiveResult(n, &failure);
  // Interrupted: wait only for what is left.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const int left = timeoutMs - static_cast<int>(spent.count());
  if (left <= 0) {
    failure = SocketFailure::TimedOut;
    return ReceiveTimedOut;
  }
  return ReceiveSome(s, data, size, left, &failure);
}

long ReceiveQueued(SocketHandle s, void* data, std::size_t size) {
  ssize_t n;
  do {
    n = recv(s, data, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<long>(n) : 0;
}

}  // namespace zelnet::platform

namespace zelnet::platform {

bool SendWouldWait(SocketHandle s) {
  short revents = 0;
  const int r = PollUntil(s, POLLOUT, Clock::now(), revents);
  return r == 0;
}

}  // namespace zelnet::platform
