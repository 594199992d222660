#include "transport/csocket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "platform/Errors.h"
#include "transport/Errors.h"
#include "transport/NetProtocol.h"
#include "transport/Requests.h"
#include "transport/Waits.h"

namespace zelnet {
namespace {

using Clock = WaitClock;
using platform::SocketFailure;

// Input left on the socket before a request (an answer to a keep-alive, the rest of a short
// frame, a reply that came too late) is dropped, up to this much per exchange.
constexpr std::size_t MaxStaleBytes = 1 << 20;

// The round trips measured: the first exchanges of a connection, then one in so many.
constexpr uint32_t MeasuredFirst = 8;
constexpr uint32_t MeasuredEvery = 256;

// Added to twice the slowest round trip in a hold after a keep-alive: the server's own time to
// answer beyond what the round trips showed, and the scheduler's.
constexpr int KeepAliveHoldMarginUs = 2000;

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

}  // namespace

Tclient::Tclient(uint32_t keepAliveIntervalMs) try
    : KeepAliveTimer(keepAliveIntervalMs, &Tclient::OnKeepAliveTimer, this) {
  platform::StartSockets();
} catch (const platform::TimerUnavailable& e) {
  throw ETimerError(e.what());
}

void Tclient::EnableKeepAlive() {
  try {
    KeepAliveTimer.Enable();
  } catch (const platform::TimerUnavailable& e) {
    throw ETimerError(e.what());
  }
}

Tclient::Tclient(OneOfManyTag) : cipher_(1) {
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
  ForgetOwed();
  Trace(TraceEvent::Closed);
}

namespace {
std::atomic<Tclient::TraceHook> CurrentTraceHook{nullptr};
}  // namespace

void Tclient::SetTraceHook(TraceHook hook) noexcept {
  CurrentTraceHook.store(hook, std::memory_order_release);
}

void Tclient::Trace(TraceEvent event, std::string_view text) const {
  if (const TraceHook hook = CurrentTraceHook.load(std::memory_order_acquire))
    hook(TraceOwner, event, text);
}

void Tclient::Fail(std::string reason, Fault fault) {
  reason_ = std::move(reason);
  fault_ = fault;
  Trace(TraceEvent::Failure, reason_);
}

int32_t Tclient::Open(int32_t port, const std::string& host) {
  reason_.clear();
  fault_ = Fault::None;
  ForgetOwed();
  answersKeepAlives_ = false;
  keepAlivesInDoubt_ = 0;
  slowestRoundTrip_ = {};
  exchanges_ = 0;
  const int32_t result = Connect(port, host);
  connected_ = result == 0;
  connectFailure_ = connected_ ? std::string() : reason_;
  return result;
}

int32_t Tclient::Connect(int32_t port, const std::string& host) {
  const ConnectOutcome outcome =
      RaceAddresses(host, static_cast<uint16_t>(port), lookUp_,
                    AddressRaceWaits{ConnectWaitMs, AttemptHeadStartMs, sendWaitMs_, replyWaitMs_});
  Socket = outcome.socket;
  if (!outcome.connected) {
    Fail(outcome.failure);
    return 1;
  }
  EnableKeepAlive();
  Trace(TraceEvent::Connected, outcome.where);
  return 0;
}

void Tclient::SetWaits(int sendMs, int replyMs) {
  sendWaitMs_ = sendMs;
  replyWaitMs_ = replyMs;
  // The blocking send and receive wait on the socket's own time-outs.
  if (HasOpenSocket()) platform::PrepareSocket(Socket, sendWaitMs_, replyWaitMs_);
}

int32_t Tclient::Close() {
  KeepAliveTimer.Disable();
  if (!HasOpenSocket()) return 11;
  bool closed = platform::CloseSocket(Socket);
  Socket = platform::InvalidSocket;  // never handed to the socket layer again, even on failure
  ForgetOwed();
  Trace(TraceEvent::Closed);
  return closed ? 0 : 11;
}

bool Tclient::SendFrame(const Frame& frame) {
  if (!HasOpenSocket()) {
    Fail("not connected");
    return false;
  }
  SocketFailure failure;
  const long sent =
      platform::SendBlocking(Socket, frame.data(), frame.size(), sendWaitMs_, failure);
  if (sent == static_cast<long>(frame.size())) {
    connected_ = true;  // a connection that completed after Open gave up
    return true;
  }
  if (sent > 0 || failure == SocketFailure::SendUndefined) {
    // The server can no longer find where frames begin on this stream.
    KeepAliveTimer.Disable();
    CloseSocket();
    Fail("frame not sent whole; connection closed");
  } else if (!connected_ && !connectFailure_.empty()) {
    // The socket Open kept never connected: what failed is the connect.
    Fail("not connected: the last connect failed: " + connectFailure_);
  } else if (failure == SocketFailure::PeerClosed) {
    Fail("connection closed by the server");
  } else if (failure == SocketFailure::TimedOut) {
    Fail("frame not sent within " + Seconds(sendWaitMs_));
  } else {
    Fail("not connected");
  }
  return false;
}

bool Tclient::SendOnly(std::string_view text) {
  Frame frame;
  SealedFrame(text, frame);
  reason_.clear();
  fault_ = Fault::None;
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
  if (!SendOnly(KeepAliveRequest)) {
    KeepAliveTimer.Disable();
    return;
  }
  if (answersKeepAlives_) {
    ++owed_;
  } else {
    ++keepAlivesInDoubt_;
    keepAliveSentAt_ = Clock::now();
  }
  Trace(TraceEvent::KeepAliveSent, KeepAliveRequest);
}

bool Tclient::ReceiveFrame(FrameAssembler& reply) {
  // One deadline for the whole frame, however many pieces it comes in and whatever signals
  // arrive. The first receive waits on the socket's own time-out, so a frame in one piece costs
  // one call; room for two frames takes a late tail and the reply after it at once. Bytes past
  // the frame are dropped with it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(replyWaitMs_);
  char piece[2 * FrameSize];
  SocketFailure failure = SocketFailure::None;
  long n = platform::ReceiveBlocking(Socket, piece, sizeof piece, replyWaitMs_, failure);
  while (n > 0) {
    const std::size_t owed = TakeOwed(piece, static_cast<std::size_t>(n));
    reply.Feed(piece + owed, static_cast<std::size_t>(n) - owed);
    if (reply.Complete() || reply.OutOfStep()) return true;
    const int left = MsLeft(deadline);
    if (left == 0) break;
    n = platform::ReceiveSome(Socket, piece, sizeof piece, left, &failure);
  }
  if (reply.Size() > 0) return true;  // what came stands, the rest is fill
  if (failure == SocketFailure::PeerClosed || n == platform::ReceiveClosed) {
    Fail("connection closed by the server");
  } else if (failure == SocketFailure::TimedOut || n > 0) {
    Fail("no reply within " + Seconds(replyWaitMs_), Fault::NoReply);
    ++owed_;  // its reply may still come, ahead of the next one
  } else {
    Fail("receive failed");
  }
  return false;
}

void Tclient::ForgetOwed() {
  owed_ = 0;
  owedFrame_.Reset();
}

std::size_t Tclient::TakeOwed(const char* data, std::size_t size) {
  std::size_t used = 0;
  while (owed_ > 0 && used < size) {
    used += owedFrame_.Feed(data + used, size - used);
    if (owedFrame_.Complete() || owedFrame_.OutOfStep()) {
      --owed_;
      owedFrame_.Reset();
    }
  }
  return used;
}

std::chrono::microseconds Tclient::KeepAliveHold() const {
  const auto hold = 2 * std::chrono::duration_cast<std::chrono::microseconds>(slowestRoundTrip_) +
                    std::chrono::microseconds(KeepAliveHoldMarginUs);
  return std::min<std::chrono::microseconds>(hold, std::chrono::milliseconds(KeepAliveHoldCapMs));
}

void Tclient::DropStale() {
  // While a keep-alive's answer is in doubt, the wait ends when it could have come; no wait
  // otherwise.
  const bool inDoubt = keepAlivesInDoubt_ > 0;
  const Clock::time_point holdUntil =
      inDoubt ? keepAliveSentAt_ + KeepAliveHold() : Clock::time_point{};
  bool holding = inDoubt;
  char piece[2 * FrameSize];
  for (std::size_t drained = 0; drained < MaxStaleBytes;) {
    long n = platform::ReceiveQueued(Socket, piece, sizeof piece);
    if (n <= 0 && holding) {
      const int left = MsLeft(holdUntil);
      if (left > 0) n = platform::ReceiveSome(Socket, piece, sizeof piece, left, nullptr);
    }
    if (n <= 0) break;
    const auto size = static_cast<std::size_t>(n);
    drained += size;
    const std::size_t owed = TakeOwed(piece, size);
    if (owed < size && inDoubt && !answersKeepAlives_) {
      // Input past the owed replies after a keep-alive: this server answers keep-alives. The
      // answers of those sent since the last request are owed from here on.
      answersKeepAlives_ = true;
      holding = false;
      owed_ += keepAlivesInDoubt_;
      TakeOwed(piece + owed, size - owed);
    }
    // Whatever else came before the request is stale and dropped with the piece.
  }
  keepAlivesInDoubt_ = 0;
}

ExchangeResult Tclient::Exchange(std::string_view text) {
  ExchangeResult result;
  KeepAliveTimer.Disable();
  Frame request;
  SealedFrame(text, request);
  reason_.clear();
  fault_ = Fault::None;
  bool unsealing = false;
  try {
    if (!HasOpenSocket()) {
      Fail("not connected");
      return result;
    }
    DropStale();
    if (!SendFrame(request)) return result;
    result.frameSent = true;
    Trace(TraceEvent::RequestSent, text);
    // The round trip is measured on a sample of exchanges: it only bounds a hold after a
    // keep-alive, and a clock read on every exchange would cost the common path.
    const bool measured = exchanges_ < MeasuredFirst || exchanges_ % MeasuredEvery == 0;
    ++exchanges_;
    const Clock::time_point sentAt = measured ? Clock::now() : Clock::time_point{};
    FrameAssembler received(FrameAssembler::Rule::Reply);
    if (ReceiveFrame(received)) {
      if (measured) slowestRoundTrip_ = std::max(slowestRoundTrip_, Clock::now() - sentAt);
      std::string_view answer = ReceivedText(received.Bytes());
      if (!answer.empty() && answer.front() == '#') {
        unsealing = true;
        result.reply = UnsealMessage(answer, &cipher_);
        unsealing = false;
        result.outcome = ExchangeResult::Outcome::Reply;
        Trace(TraceEvent::ReplyReceived, result.reply);
      } else {
        Fail("reply out of step: it does not begin with \"#\"", Fault::NotAFrame);
      }
    }
    EnableKeepAlive();
  } catch (...) {
    result.outcome = ExchangeResult::Outcome::Failed;
    result.reply.clear();
    if (unsealing)
      Fail("reply could not be unsealed: " + CurrentCause(), Fault::NotAFrame);
    else
      Fail(CurrentCause());
    KeepAliveTimer.Disable();
    if (HasOpenSocket()) CloseSocket();
  }
  return result;
}

std::string Tclient::Transact(std::string_view text) {
  ExchangeResult result = Exchange(text);
  switch (result.outcome) {
    case ExchangeResult::Outcome::Reply:
      return std::move(result.reply);
    case ExchangeResult::Outcome::Failed:
      return std::string(ReplyFailed);
    default:
      return std::string(ReplyNoAnswer);
  }
}

}  // namespace zelnet
