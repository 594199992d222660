#include "platform/Socket.h"

#include "platform/SocketParts.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

namespace zelnet::platform {
namespace {

using Clock = std::chrono::steady_clock;

SOCKET Native(SocketHandle s) { return static_cast<SOCKET>(s); }

timeval Timeout(int timeoutMs) {
  if (timeoutMs < 0) timeoutMs = 0;
  timeval tv;
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  return tv;
}

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// select() on one socket; returns select's result, -1 when the exception set fired.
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

SocketFailure FailureOf(int error) {
  switch (error) {
    case 0:
      return SocketFailure::None;
    case WSAEWOULDBLOCK:
    case WSAETIMEDOUT:
      return SocketFailure::TimedOut;
    case WSAECONNREFUSED:
      return SocketFailure::Refused;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEADDRNOTAVAIL:
      return SocketFailure::Unreachable;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN:
    case WSAENETRESET:
      return SocketFailure::PeerClosed;
    case WSAENOTCONN:
      return SocketFailure::NotConnected;
    default:
      return SocketFailure::Other;
  }
}

// The look-up that can be abandoned: GetAddrInfoExW with an event, where the system has it
// (loaded at run time, so older systems still load the library and fall back to a plain look-up).
using GetAddrInfoExWFn = int(WSAAPI*)(PCWSTR, PCWSTR, DWORD, LPGUID, const ADDRINFOEXW*,
                                      PADDRINFOEXW*, timeval*, LPOVERLAPPED, void*, LPHANDLE);
using CancelFn = int(WSAAPI*)(LPHANDLE);
using ResultFn = int(WSAAPI*)(LPOVERLAPPED);
using FreeFn = void(WSAAPI*)(PADDRINFOEXW);

struct AsyncLookUpCalls {
  GetAddrInfoExWFn start = nullptr;
  CancelFn cancel = nullptr;
  ResultFn result = nullptr;
  FreeFn free = nullptr;
};

template <typename Fn>
Fn Load(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

const AsyncLookUpCalls& AsyncLookUp() {
  static const AsyncLookUpCalls calls = [] {
    AsyncLookUpCalls c;
    HMODULE ws2 = GetModuleHandleW(L"ws2_32.dll");
    if (ws2 == nullptr) return c;
    c.start = Load<GetAddrInfoExWFn>(ws2, "GetAddrInfoExW");
    c.cancel = Load<CancelFn>(ws2, "GetAddrInfoExCancel");
    c.result = Load<ResultFn>(ws2, "GetAddrInfoExOverlappedResult");
    c.free = Load<FreeFn>(ws2, "FreeAddrInfoExW");
    return c;
  }();
  return calls;
}

// Owned by the look-up until it completes: a look-up that does not stop when cancelled is left
// with it.
struct PendingLookUp {
  OVERLAPPED overlapped{};
  ADDRINFOEXW hints{};
  PADDRINFOEXW result = nullptr;
  HANDLE handle = nullptr;
  timeval timeout{};
  std::wstring name;
};

void Free(PendingLookUp* p, const AsyncLookUpCalls& calls) {
  if (p->result != nullptr) calls.free(p->result);
  if (p->overlapped.hEvent != nullptr) CloseHandle(p->overlapped.hEvent);
  delete p;
}

// Look-ups that went on after their cancel: the system still writes to them until their event is
// set. Each ends within its own time-out, and the next look-up frees those that ended, so the list
// holds at most the look-ups abandoned within one time-out.
std::mutex abandonedMutex;
std::vector<PendingLookUp*>* abandoned = nullptr;  // made when first needed, kept for the process

void Abandon(PendingLookUp* p) {
  std::lock_guard<std::mutex> lock(abandonedMutex);
  if (abandoned == nullptr) abandoned = new std::vector<PendingLookUp*>;
  abandoned->push_back(p);
}

void FreeEnded(const AsyncLookUpCalls& calls) {
  std::lock_guard<std::mutex> lock(abandonedMutex);
  if (abandoned == nullptr) return;
  auto& list = *abandoned;
  for (std::size_t i = 0; i < list.size();) {
    if (WaitForSingleObject(list[i]->overlapped.hEvent, 0) != WAIT_OBJECT_0) {
      ++i;
      continue;
    }
    Free(list[i], calls);
    list[i] = list.back();
    list.pop_back();
  }
}

SocketFailure PlainLookUp(const std::string& host, std::vector<IpAddress>& addresses) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return SocketFailure::NoAddress;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) AddAddress(a->ai_addr, addresses);
  freeaddrinfo(found);
  return addresses.empty() ? SocketFailure::NoAddress : SocketFailure::None;
}

}  // namespace

SocketFailure LookUpName(const std::string& host, int timeoutMs,
                         std::vector<IpAddress>& addresses) {
  const AsyncLookUpCalls& calls = AsyncLookUp();
  if (calls.start == nullptr || calls.result == nullptr || calls.free == nullptr)
    return PlainLookUp(host, addresses);
  FreeEnded(calls);
  const int wide = MultiByteToWideChar(CP_ACP, 0, host.c_str(), -1, nullptr, 0);
  if (wide <= 0) return SocketFailure::NoAddress;
  auto* p = new PendingLookUp;
  p->name.resize(static_cast<std::size_t>(wide));
  MultiByteToWideChar(CP_ACP, 0, host.c_str(), -1, p->name.data(), wide);
  p->hints.ai_family = AF_UNSPEC;
  p->hints.ai_socktype = SOCK_STREAM;
  p->timeout = Timeout(timeoutMs);
  p->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (p->overlapped.hEvent == nullptr) {
    Free(p, calls);
    return PlainLookUp(host, addresses);
  }
  int r = calls.start(p->name.c_str(), nullptr, NS_DNS, nullptr, &p->hints, &p->result, &p->timeout,
                      &p->overlapped, nullptr, &p->handle);
  if (r == WSA_IO_PENDING) {
    if (WaitForSingleObject(p->overlapped.hEvent, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
      if (calls.cancel != nullptr) calls.cancel(&p->handle);
      // A look-up that ends on its cancellation is freed here; one that goes on is freed by a
      // later look-up once it ended.
      if (WaitForSingleObject(p->overlapped.hEvent, 50) == WAIT_OBJECT_0)
        Free(p, calls);
      else
        Abandon(p);
      return SocketFailure::TimedOut;
    }
    r = calls.result(&p->overlapped);
  } else if (r != 0 && r != WSAHOST_NOT_FOUND && r != WSANO_DATA && r != WSATRY_AGAIN) {
    // The system takes no event for this call: the look-up it can do is the plain one.
    Free(p, calls);
    return PlainLookUp(host, addresses);
  }
  if (r == WSAETIMEDOUT) {
    Free(p, calls);
    return SocketFailure::TimedOut;
  }
  if (r == 0)
    for (auto* a = p->result; a != nullptr; a = reinterpret_cast<PADDRINFOEXW>(a->ai_next))
      AddAddress(a->ai_addr, addresses);
  Free(p, calls);
  return addresses.empty() ? SocketFailure::NoAddress : SocketFailure::None;
}

// GetAddrInfoExW asks the system's servers only.
void UseNameServers(const std::string&) {}

void StartSockets() {
  WSADATA data;
  WSAStartup(0x0101, &data);
}

SocketHandle CreateTcpSocket(IpAddress::Family family) {
  SOCKET s = socket(family == IpAddress::Family::V4 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
  return s == INVALID_SOCKET ? InvalidSocket : static_cast<SocketHandle>(s);
}

bool SetNonBlocking(SocketHandle s, bool on) {
  u_long value = on ? 1 : 0;
  return ioctlsocket(Native(s), FIONBIO, &value) == 0;
}

bool SetNoDelay(SocketHandle s) {
  BOOL one = TRUE;
  return setsockopt(Native(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                    sizeof one) == 0;
}

// Winsock leaves a connection in an undefined state after a receive time-out, so receives keep
// their select() wait; the send time-out is the socket's own.
bool PrepareSocket(SocketHandle s, int sendMs, int receiveMs) {
  return SetNoDelay(s) && SetSocketWaits(s, sendMs, receiveMs);
}

// ReceiveBlocking waits in select (a receive time-out would leave the socket in an undefined
// state when it ran out): only the send has a time-out of its own.
bool SetSocketWaits(SocketHandle s, int sendMs, int) {
  DWORD send = static_cast<DWORD>(sendMs);
  return setsockopt(Native(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send),
                    sizeof send) == 0;
}

bool StartConnect(SocketHandle s, const IpAddress& address, uint16_t port) {
  sockaddr_storage to{};
  int length;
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
  if (connect(Native(s), reinterpret_cast<const sockaddr*>(&to), length) == 0) return true;
  return WSAGetLastError() == WSAEWOULDBLOCK;
}

SocketFailure WaitConnection(SocketHandle s, int timeoutMs) {
  // Winsock reports a failed attempt in the exception set only.
  const int r = SelectOne(s, false, true, true, timeoutMs);
  if (r == 0) return SocketFailure::TimedOut;
  int error = 0;
  int length = sizeof error;
  if (getsockopt(Native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
    return SocketFailure::Other;
  if (error != 0) return FailureOf(error);
  return r > 0 ? SocketFailure::None : SocketFailure::Other;
}

int WaitConnections(const SocketHandle* sockets, std::size_t count, int timeoutMs, bool* decided) {
  // Winsock reports a failed attempt in the exception set only.
  fd_set writeSet, exceptSet;
  FD_ZERO(&writeSet);
  FD_ZERO(&exceptSet);
  for (std::size_t i = 0; i < count; ++i) {
    FD_SET(Native(sockets[i]), &writeSet);
    FD_SET(Native(sockets[i]), &exceptSet);
  }
  timeval tv = Timeout(timeoutMs);
  const int r = select(0, nullptr, &writeSet, &exceptSet, &tv);
  int seen = 0;
  for (std::size_t i = 0; i < count; ++i) {
    decided[i] = r > 0 && (FD_ISSET(Native(sockets[i]), &writeSet) ||
                           FD_ISSET(Native(sockets[i]), &exceptSet));
    seen += decided[i] ? 1 : 0;
  }
  return seen;
}

SocketFailure ConnectionOutcome(SocketHandle s) {
  int error = 0;
  int length = sizeof error;
  if (getsockopt(Native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
    return SocketFailure::Other;
  return FailureOf(error);
}

bool CloseSocket(SocketHandle s) { return closesocket(Native(s)) == 0; }

long ReceiveSome(SocketHandle s, void* data, std::size_t size, int timeoutMs,
                 SocketFailure* failure) {
  int r = SelectOne(s, true, false, false, timeoutMs);
  if (r == 0) {
    if (failure) *failure = SocketFailure::TimedOut;
    return ReceiveTimedOut;
  }
  if (r < 0) {
    if (failure) *failure = FailureOf(WSAGetLastError());
    return ReceiveError;
  }
  int n = recv(Native(s), static_cast<char*>(data), static_cast<int>(size), 0);
  if (n == SOCKET_ERROR) {
    if (failure) *failure = FailureOf(WSAGetLastError());
    return ReceiveError;
  }
  if (n == 0 && failure) *failure = SocketFailure::PeerClosed;
  return n;
}

long SendBlocking(SocketHandle s, const void* data, std::size_t size, int timeoutMs,
                  SocketFailure& failure) {
  // A blocking send returns once all went out or its time-out ran out; a part sent is followed up
  // within what is left of the same wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const char* bytes = static_cast<const char*>(data);
  std::size_t sent = 0;
  failure = SocketFailure::None;
  while (sent < size) {
    if (sent > 0 && SelectOne(s, false, true, false, MsLeft(deadline)) <= 0) {
      failure = SocketFailure::TimedOut;
      break;
    }
    const int n = send(Native(s), bytes + sent, static_cast<int>(size - sent), 0);
    if (n == SOCKET_ERROR || n == 0) {
      failure = n == 0 ? SocketFailure::TimedOut : FailureOf(WSAGetLastError());
      if (failure == SocketFailure::TimedOut) failure = SocketFailure::SendUndefined;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  return static_cast<long>(sent);
}

long ReceiveBlocking(SocketHandle s, void* data, std::size_t size, int timeoutMs,
                     SocketFailure& failure) {
  failure = SocketFailure::None;
  return ReceiveSome(s, data, size, timeoutMs, &failure);
}

long ReceiveQueued(SocketHandle s, void* data, std::size_t size) {
  u_long queued = 0;
  if (ioctlsocket(Native(s), FIONREAD, &queued) != 0 || queued == 0) return 0;
  const std::size_t take = queued < size ? queued : size;
  const int n = recv(Native(s), static_cast<char*>(data), static_cast<int>(take), 0);
  return n > 0 ? n : 0;
}

}  // namespace zelnet::platform

namespace zelnet::platform {

bool SendWouldWait(SocketHandle s) { return SelectOne(s, false, true, false, 0) == 0; }

}  // namespace zelnet::platform
