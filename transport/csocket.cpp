#include "transport/csocket.h"

#include <atomic>

#include "platform/Errors.h"
#include "transport/Errors.h"
#include "transport/Requests.h"
#include "transport/Waits.h"

namespace zelnet {
namespace {

using platform::SocketFailure;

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

Tclient::Tclient(KeepAliveSchedule* keepAlive) : keepAlive_(keepAlive) { platform::StartSockets(); }

Tclient::Tclient(OneOfManyTag, KeepAliveSchedule* keepAlive) : frames_(1), keepAlive_(keepAlive) {
  platform::StartSockets();
}

Tclient::~Tclient() {
  if (HasOpenSocket()) CloseSocket();
}

void Tclient::CloseSocket() {
  platform::CloseSocket(Socket);
  Socket = platform::InvalidSocket;
  frames_.ForgetOwed();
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
  frames_.Restart();
  const int32_t result = Connect(port, host);
  connected_ = result == 0;
  connectFailure_ = connected_ ? std::string() : reason_;
  return result;
}

int32_t Tclient::Connect(int32_t port, const std::string& host) {
  const AddressRaceWaits waits{ConnectWaitMs, AttemptHeadStartMs, frames_.SendWait(),
                               frames_.ReplyWait()};
  const ConnectOutcome outcome = RaceAddresses(host, static_cast<uint16_t>(port), lookUp_, waits);
  Socket = outcome.socket;
  // A socket the race kept has its own time-outs set to the waits (one it could not set them on
  // was closed).
  frames_.SocketWaitsAre(waits.sendMs, waits.receiveMs);
  if (!outcome.connected) {
    Fail(outcome.failure);
    return 1;
  }
  ArmKeepAlive();
  Trace(TraceEvent::Connected, outcome.where);
  return 0;
}

void Tclient::SetWaits(int sendMs, int replyMs) { frames_.SetWaits(sendMs, replyMs); }

int32_t Tclient::Close() {
  DisarmKeepAlive();
  if (!HasOpenSocket()) return 11;
  bool closed = platform::CloseSocket(Socket);
  Socket = platform::InvalidSocket;  // never handed to the socket layer again, even on failure
  frames_.ForgetOwed();
  Trace(TraceEvent::Closed);
  return closed ? 0 : 11;
}

bool Tclient::SendFrame(const Frame& frame) {
  if (!HasOpenSocket()) {
    Fail("not connected");
    return false;
  }
  SocketFailure failure;
  const FrameExchange::Sent sent = frames_.Send(Socket, frame, failure);
  if (sent == FrameExchange::Sent::Whole) {
    connected_ = true;  // a connection that completed after Open gave up
    return true;
  }
  NotSent(sent, failure);
  return false;
}

void Tclient::NotSent(FrameExchange::Sent sent, SocketFailure failure) {
  if (sent == FrameExchange::Sent::Unbounded) {
    Fail("frame not sent: the socket's time-outs could not be set");
  } else if (sent == FrameExchange::Sent::Broken) {
    // The server can no longer find where frames begin on this stream.
    DisarmKeepAlive();
    CloseSocket();
    Fail("frame not sent whole; connection closed");
  } else if (!connected_ && !connectFailure_.empty()) {
    // The socket Open kept never connected: what failed is the connect.
    Fail("not connected: the last connect failed: " + connectFailure_);
  } else if (failure == SocketFailure::PeerClosed) {
    Fail("connection closed by the server");
  } else if (failure == SocketFailure::TimedOut) {
    Fail("frame not sent within " + Seconds(frames_.SendWait()));
  } else {
    Fail("not connected");
  }
}

bool Tclient::SendOnly(std::string_view text) {
  Frame frame;
  frames_.Seal(text, frame);
  reason_.clear();
  fault_ = Fault::None;
  try {
    return SendFrame(frame);
  } catch (const std::exception& e) {
    Fail(e.what());
  } catch (...) {
    Fail("send failed");
  }
  DisarmKeepAlive();
  if (HasOpenSocket()) CloseSocket();
  return false;
}

void Tclient::KeepAliveTick() {
  if (!SendOnly(KeepAliveRequest)) {
    DisarmKeepAlive();
    return;
  }
  frames_.KeepAliveSent();
  Trace(TraceEvent::KeepAliveSent, KeepAliveRequest);
}

void Tclient::NoReply(FrameExchange::Received received) {
  switch (received) {
    case FrameExchange::Received::Reply:
      break;
    case FrameExchange::Received::Closed:
      Fail("connection closed by the server");
      break;
    case FrameExchange::Received::TimedOut:
      Fail("no reply within " + Seconds(frames_.ReplyWait()), Fault::NoReply);
      break;
    case FrameExchange::Received::Failed:
      Fail("receive failed");
      break;
  }
}

ExchangeResult Tclient::Exchange(std::string_view text) {
  // The keep-alive is armed again once the frame went out, disarmed when it did not: no tick comes
  // inside an operation, so it need not be stopped while the exchange runs.
  ExchangeResult result;
  Frame request;
  try {
    frames_.Seal(text, request);
  } catch (...) {
    DisarmKeepAlive();
    throw;
  }
  reason_.clear();
  fault_ = Fault::None;
  bool unsealing = false;
  try {
    if (!HasOpenSocket()) {
      DisarmKeepAlive();
      Fail("not connected");
      return result;
    }
    frames_.DropStale(Socket);
    if (!SendFrame(request)) {
      DisarmKeepAlive();
      return result;
    }
    Trace(TraceEvent::RequestSent, text);
    FrameAssembler received(FrameAssembler::Rule::Reply);
    const FrameExchange::Received got = frames_.Receive(Socket, received);
    if (got != FrameExchange::Received::Reply) {
      NoReply(got);
    } else {
      std::string_view answer = ReceivedText(received.Bytes());
      if (!answer.empty() && answer.front() == '#') {
        unsealing = true;
        result.reply = frames_.Unseal(answer);
        unsealing = false;
        result.outcome = ExchangeResult::Outcome::Reply;
        Trace(TraceEvent::ReplyReceived, result.reply);
      } else {
        Fail("reply out of step: it does not begin with \"#\"", Fault::NotAFrame);
      }
    }
    ArmKeepAlive();
  } catch (...) {
    result.outcome = ExchangeResult::Outcome::Failed;
    result.reply.clear();
    if (unsealing)
      Fail("reply could not be unsealed: " + CurrentCause(), Fault::NotAFrame);
    else
      Fail(CurrentCause());
    DisarmKeepAlive();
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
