#include "transport/AddressRace.h"

#include <algorithm>
#include <chrono>

#include "transport/Waits.h"

namespace zelnet {
namespace {

using Clock = WaitClock;
using platform::SocketFailure;

// A new socket of the family with its options set, or InvalidSocket: one whose waits could not
// be bounded is closed at once.
platform::SocketHandle PreparedSocket(platform::IpAddress::Family family,
                                      const AddressRaceWaits& waits) {
  const platform::SocketHandle s = platform::CreateTcpSocket(family);
  if (s == platform::InvalidSocket) return s;
  if (platform::PrepareSocket(s, waits.sendMs, waits.receiveMs)) return s;
  platform::CloseSocket(s);
  return platform::InvalidSocket;
}

// The resolver's order, with the families taken in turn from the first one on: an unreachable
// family costs one attempt's head start, not the whole wait.
std::vector<platform::IpAddress> Interleaved(const std::vector<platform::IpAddress>& addresses) {
  std::vector<platform::IpAddress> first, other, out;
  for (const auto& a : addresses)
    (a.family == addresses.front().family ? first : other).push_back(a);
  for (std::size_t i = 0; i < first.size() || i < other.size(); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

struct Attempt {
  platform::SocketHandle socket = platform::InvalidSocket;
  platform::IpAddress address;
  SocketFailure outcome = SocketFailure::TimedOut;  // until it is decided
  bool pending = false;
};

}  // namespace

ConnectOutcome RaceAddresses(const std::string& host, uint16_t portNumber, LookUpFn lookUp,
                             const AddressRaceWaits& waits) {
  ConnectOutcome result;
  using platform::IpAddress;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waits.connectMs);
  std::vector<IpAddress> found;
  const SocketFailure lookedUp = lookUp(host, MsLeft(deadline), found);
  std::vector<IpAddress> usable;
  const IpAddress* unspecified = nullptr;
  for (const auto& a : found) {
    if (!a.Unspecified())
      usable.push_back(a);
    else if (unspecified == nullptr)
      unspecified = &a;
  }
  if (usable.empty()) {
    // No attempt to make; a socket is still kept, as after every connect that failed.
    result.socket = PreparedSocket(IpAddress::Family::V4, waits);
    if (unspecified != nullptr)
      result.failure = platform::AddressText(*unspecified, portNumber) + " is not a destination";
    else
      result.failure =
          "no address for " + host +
          (lookedUp == SocketFailure::TimedOut ? " within " + Seconds(waits.connectMs) : "");
    return result;
  }
  const std::vector<IpAddress> addresses = Interleaved(usable);

  // One attempt after another, each AttemptHeadStartMs after the last while earlier ones are
  // still pending, at once when one fails; the first connection made wins, all within the one
  // connect wait. Options are set before connecting, so a connection that completes after Open
  // gave up keeps its waits too.
  std::vector<Attempt> attempts;
  std::size_t next = 0;
  auto nextStart = Clock::now();
  int winner = -1;
  while (winner < 0) {
    if (next < addresses.size() && Clock::now() >= nextStart) {
      Attempt a;
      a.address = addresses[next++];
      a.socket = PreparedSocket(a.address.family, waits);
      if (a.socket != platform::InvalidSocket && !platform::SetNonBlocking(a.socket, true)) {
        platform::CloseSocket(a.socket);
        a.socket = platform::InvalidSocket;
      }
      if (a.socket == platform::InvalidSocket) {
        a.outcome = SocketFailure::NoSocket;
      } else {
        a.pending = platform::StartConnect(a.socket, a.address, portNumber);
        if (!a.pending) a.outcome = platform::ConnectionOutcome(a.socket);
        if (!a.pending && a.outcome == SocketFailure::None) a.outcome = SocketFailure::Other;
      }
      attempts.push_back(a);
      nextStart =
          a.pending ? Clock::now() + std::chrono::milliseconds(waits.headStartMs) : Clock::now();
      continue;
    }
    std::vector<platform::SocketHandle> waiting;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      if (attempts[i].pending) {
        waiting.push_back(attempts[i].socket);
        which.push_back(i);
      }
    }
    if (waiting.empty() && next == addresses.size()) break;
    int wait = MsLeft(deadline);
    if (wait == 0) break;
    if (next < addresses.size()) wait = std::min(wait, MsLeft(nextStart));
    if (waiting.empty()) continue;
    bool decided[64] = {};
    const std::size_t count = std::min<std::size_t>(waiting.size(), 64);
    if (platform::WaitConnections(waiting.data(), count, wait, decided) == 0) continue;
    for (std::size_t k = 0; k < count && winner < 0; ++k) {
      if (!decided[k]) continue;
      Attempt& a = attempts[which[k]];
      a.outcome = platform::ConnectionOutcome(a.socket);
      if (a.outcome == SocketFailure::None) {
        winner = static_cast<int>(which[k]);
      } else if (a.outcome != SocketFailure::NotConnected) {
        a.pending = false;
        nextStart = Clock::now();
      }
    }
  }

  // The winner, or else one socket kept (the last attempt still pending, or the last made):
  // a late connection may still work on it. Every other attempt is closed.
  int kept = winner;
  for (int i = static_cast<int>(attempts.size()) - 1; kept < 0 && i >= 0; --i)
    if (attempts[static_cast<std::size_t>(i)].pending) kept = i;
  for (int i = static_cast<int>(attempts.size()) - 1; kept < 0 && i >= 0; --i)
    if (attempts[static_cast<std::size_t>(i)].socket != platform::InvalidSocket) kept = i;
  for (std::size_t i = 0; i < attempts.size(); ++i)
    if (static_cast<int>(i) != kept && attempts[i].socket != platform::InvalidSocket)
      platform::CloseSocket(attempts[i].socket);
  if (kept < 0) {
    result.failure = "no socket could be made";
    return result;
  }
  const Attempt& chosen = attempts[static_cast<std::size_t>(kept)];
  if (!platform::SetNonBlocking(chosen.socket, false)) {
    // Left non-blocking, the socket's own time-outs would not hold.
    platform::CloseSocket(chosen.socket);
    result.failure = "no socket could be made";
    return result;
  }
  result.socket = chosen.socket;
  const std::string where = platform::AddressText(chosen.address, portNumber);
  if (winner >= 0) {
    result.connected = true;
    result.where = where;
  } else if (chosen.pending) {
    result.failure = "no connection to " + where + " within " + Seconds(waits.connectMs);
  } else if (chosen.outcome == SocketFailure::Refused) {
    result.failure = "connection refused by " + where;
  } else if (chosen.outcome == SocketFailure::Unreachable) {
    result.failure = where + " is unreachable";
  } else {
    result.failure = "no connection to " + where;
  }
  return result;
}

}  // namespace zelnet
