#include "transport/csocket.h"

#include <chrono>
#include <vector>

#include "platform/Errors.h"
#include "transport/Errors.h"
#include "transport/NetProtocol.h"
#include "transport/Requests.h"
#include "transport/Requests.h"

namespace zelnet {
namespace {

using Clock = std::chrono::steady_clock;
using platform::SocketFailure;

// Input left on the socket before a request (an answer to a keep-alive, the rest of a short
// frame, a reply that came too late) is dropped, up to this much per exchange.
constexpr std::size_t MaxStaleBytes = 1 << 20;

std::string Seconds(int ms) { return std::to_string(ms / 1000) + " s"; }

// The exception being handled, in words that do not quote what the server sent.
std::string CurrentCause() {
  try {
    throw;
  } catch (const EConvertError&) {
    return "its ciphertext is not hexadecimal";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

Tclient::Tclient(uint32_t keepAliveIntervalMs) try
    : KeepAliveTimer(keepAliveIntervalMs, &Tclient::OnKeepAliveTimer, this) {
  platform::StartSockets();
} catch (const platform::TimerUnavailable&) {
  throw ETimerError();
}

void Tclient::EnableKeepAlive() {
  try {
    KeepAliveTimer.Enable();
  } catch (const platform::TimerUnavailable&) {
    throw ETimerError();
  }
}

Tclient::Tclient(OneOfManyTag) : cipher_(platform::CipherContext::Cache::OnePerDirection) {
  platform::StartSockets();
}

Tclient::~Tclient() {
  if (HasOpenSocket()) CloseSocket();
  KeepAliveTimer.Disable();
}

void Tclient::OnKeepAliveTimer(void* self) {
  // A tick comes from the host's event loop: nothing may escape from here.
  auto* client = static_cast<Tclient*>(self);
  try {
    client->KeepAliveTick();
  } catch (...) {
    client->KeepAliveTimer.Disable();
  }
}

void Tclient::SealedFrame(std::string_view text, Frame& frame) {
  BuildFrame(SealMessage(text, &cipher_), frame);
}

void Tclient::CloseSocket() {
  platform::CloseSocket(Socket);
  Socket = platform::InvalidSocket;
}

int32_t Tclient::Open(int32_t port, const std::string& host) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ConnectWaitMs);
  const auto portNumber = static_cast<uint16_t>(port);
  reason_.clear();
  Socket = platform::CreateTcpSocket();
  if (!HasOpenSocket()) {
    Fail("no socket could be made");
    return 1;
  }
  // Before connecting, so that a connection that completes after Open gave up has its waits too.
  platform::PrepareSocket(Socket, SendWaitMs, ReceiveWaitMs);
  std::vector<platform::IpAddress> addresses;
  const SocketFailure found = platform::LookUp(host, MsLeft(deadline), addresses);
  const platform::IpAddress* address = nullptr;
  for (const auto& a : addresses)
    if (address == nullptr && a.family == platform::IpAddress::Family::V4) address = &a;
  if (address == nullptr) {
    Fail("no address for " + host +
         (found == SocketFailure::TimedOut ? " within " + Seconds(ConnectWaitMs) : ""));
    return 1;
  }
  const std::string where = platform::AddressText(*address, portNumber);
  if (address->Unspecified()) {
    Fail(where + " is not a destination");
    return 1;
  }
  platform::SetNonBlocking(Socket, true);
  SocketFailure failure = SocketFailure::Other;
  if (platform::StartConnect(Socket, *address, portNumber))
    failure = platform::WaitConnection(Socket, MsLeft(deadline));
  platform::SetNonBlocking(Socket, false);
  switch (failure) {
    case SocketFailure::None:
      break;
    case SocketFailure::Refused:
      Fail("connection refused by " + where);
      return 1;
    case SocketFailure::Unreachable:
      Fail(where + " is unreachable");
      return 1;
    case SocketFailure::TimedOut:
      Fail("no connection to " + where + " within " + Seconds(ConnectWaitMs));
      return 1;
    default:
      Fail("no connection to " + where);
      return 1;
  }
  EnableKeepAlive();
  return 0;
}

int32_t Tclient::Close() {
  KeepAliveTimer.Disable();
  if (!HasOpenSocket()) return 11;
  bool closed = platform::CloseSocket(Socket);
  Socket = platform::InvalidSocket;  // never handed to the socket layer again, even on failure
  return closed ? 0 : 11;
}

bool Tclient::SendFrame(const Frame& frame) {
  if (!HasOpenSocket()) {
    Fail("not connected");
    return false;
  }
  SocketFailure failure;
  const long sent = platform::SendBlocking(Socket, frame.data(), frame.size(), SendWaitMs, failure);
  if (sent == static_cast<long>(frame.size())) return true;
  if (sent > 0 || failure == SocketFailure::SendUndefined) {
    // The server can no longer find where frames begin on this stream.
    KeepAliveTimer.Disable();
    CloseSocket();
    Fail("frame not sent whole; connection closed");
  } else if (failure == SocketFailure::PeerClosed) {
    Fail("connection closed by the server");
  } else if (failure == SocketFailure::TimedOut) {
    Fail("frame not sent within " + Seconds(SendWaitMs));
  } else {
    Fail("not connected");
  }
  return false;
}

bool Tclient::SendOnly(std::string_view text) {
  Frame frame;
  SealedFrame(text, frame);
  reason_.clear();
  try {
    return SendFrame(frame);
  } catch (const std::exception& e) {
    Fail(e.what());
  } catch (...) {
    Fail("send failed");
  }
  KeepAliveTimer.Disable();
  if (HasOpenSocket()) CloseSocket();
  return false;
}

void Tclient::KeepAliveTick() {
  if (!SendOnly(KeepAliveRequest)) KeepAliveTimer.Disable();
}

bool Tclient::ReceiveFrame(FrameAssembler& reply) {
  // One deadline for the whole frame, however many pieces it comes in and whatever signals
  // arrive. The first receive waits on the socket's own time-out, so a frame in one piece costs
  // one call; room for two frames takes a late tail and the reply after it at once. Bytes past
  // the frame are dropped with it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(ReceiveWaitMs);
  char piece[2 * FrameSize];
  SocketFailure failure = SocketFailure::None;
  long n = platform::ReceiveBlocking(Socket, piece, sizeof piece, ReceiveWaitMs, failure);
  while (n > 0) {
    reply.Feed(piece, static_cast<std::size_t>(n));
    if (reply.Complete() || reply.OutOfStep()) return true;
    const int left = MsLeft(deadline);
    if (left == 0) break;
    n = platform::ReceiveSome(Socket, piece, sizeof piece, left, &failure);
  }
  if (reply.Size() > 0) return true;  // what came stands, the rest is fill
  if (failure == SocketFailure::PeerClosed || n == platform::ReceiveClosed)
    Fail("connection closed by the server");
  else if (failure == SocketFailure::TimedOut || n > 0)
    Fail("no reply within " + Seconds(ReceiveWaitMs));
  else
    Fail("receive failed");
  return false;
}

std::string Tclient::Transact(std::string_view text) {
  std::string reply(ReplyNoAnswer);
  KeepAliveTimer.Disable();
  Frame request;
  SealedFrame(text, request);
  reason_.clear();
  bool unsealing = false;
  try {
    if (!HasOpenSocket()) {
      Fail("not connected");
      return reply;
    }
    // Nothing that came before the request goes out can be its reply.
    platform::DiscardPending(Socket, MaxStaleBytes);
    if (!SendFrame(request)) return reply;
    FrameAssembler received(FrameAssembler::Rule::Reply);
    if (ReceiveFrame(received)) {
      std::string_view answer = ReceivedText(received.Bytes());
      if (!answer.empty() && answer.front() == '#') {
        unsealing = true;
        reply = UnsealMessage(answer, &cipher_);
        unsealing = false;
      } else {
        Fail("reply out of step: it does not begin with \"#\"");
      }
    }
    EnableKeepAlive();
  } catch (...) {
    reply = ReplyFailed;
    Fail(unsealing ? "reply could not be unsealed: " + CurrentCause() : CurrentCause());
    KeepAliveTimer.Disable();
    if (HasOpenSocket()) CloseSocket();
  }
  return reply;
}

}  // namespace zelnet
