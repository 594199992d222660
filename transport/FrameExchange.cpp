#include "transport/FrameExchange.h"

#include <algorithm>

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

}  // namespace

FrameExchange::FrameExchange(std::size_t cipherSlots) : cipher_(cipherSlots) {}

void FrameExchange::Restart() {
  ForgetOwed();
  socketSendMs_ = -1;
  socketReplyMs_ = -1;
  answersKeepAlives_ = false;
  keepAlivesInDoubt_ = 0;
  slowestRoundTrip_ = {};
  exchanges_ = 0;
}

void FrameExchange::ForgetOwed() {
  owed_ = 0;
  owedFrame_.Reset();
}

bool FrameExchange::SetSocketWaits(platform::SocketHandle s) {
  if (!platform::SetSocketWaits(s, sendWaitMs_, replyWaitMs_)) {
    socketSendMs_ = socketReplyMs_ = -1;  // some may have been set, some not
    return false;
  }
  SocketWaitsAre(sendWaitMs_, replyWaitMs_);
  return true;
}

void FrameExchange::KeepAliveSent() {
  if (answersKeepAlives_) {
    ++owed_;
  } else {
    ++keepAlivesInDoubt_;
    keepAliveSentAt_ = Clock::now();
  }
}

FrameExchange::Received FrameExchange::Receive(platform::SocketHandle s, FrameAssembler& reply) {
  // The round trip is measured on a sample of exchanges: it only bounds a hold after a
  // keep-alive, and a clock read on every exchange would cost the common path.
  const bool measured = exchanges_ < MeasuredFirst || exchanges_ % MeasuredEvery == 0;
  ++exchanges_;
  const Clock::time_point sentAt = measured ? Clock::now() : Clock::time_point{};
  // One deadline for the whole frame, however many pieces it comes in and whatever signals
  // arrive; each receive waits for what is left of it. The first has the whole wait left: it
  // waits on the socket's own time-out where Send made that the reply wait, so that a frame in one
  // piece costs one call, and by poll where it could not. Room for two frames takes a late tail
  // and the reply after it at once.
  const auto deadline = Clock::now() + std::chrono::milliseconds(replyWaitMs_);
  char piece[2 * FrameSize];
  SocketFailure failure = SocketFailure::None;
  long n = socketReplyMs_ == replyWaitMs_
               ? platform::ReceiveBlocking(s, piece, sizeof piece, replyWaitMs_, failure)
               : platform::ReceiveSome(s, piece, sizeof piece, replyWaitMs_, &failure);
  while (n > 0) {
    const std::size_t owed = TakeOwed(piece, static_cast<std::size_t>(n));
    reply.Feed(piece + owed, static_cast<std::size_t>(n) - owed);
    if (reply.Complete() || reply.OutOfStep()) break;
    const int left = MsLeft(deadline);
    if (left == 0) break;
    n = platform::ReceiveSome(s, piece, sizeof piece, left, &failure);
  }
  if (reply.Size() > 0) {  // what came stands, the rest is fill
    if (measured) slowestRoundTrip_ = std::max(slowestRoundTrip_, Clock::now() - sentAt);
    return Received::Reply;
  }
  if (failure == SocketFailure::PeerClosed || n == platform::ReceiveClosed) return Received::Closed;
  if (failure == SocketFailure::TimedOut || n > 0) {
    ++owed_;  // its reply may still come, ahead of the next one
    return Received::TimedOut;
  }
  return Received::Failed;
}

std::size_t FrameExchange::TakeOwed(const char* data, std::size_t size) {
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

std::chrono::microseconds FrameExchange::KeepAliveHold() const {
  const auto hold = 2 * std::chrono::duration_cast<std::chrono::microseconds>(slowestRoundTrip_) +
                    std::chrono::microseconds(KeepAliveHoldMarginUs);
  return std::min<std::chrono::microseconds>(hold, std::chrono::milliseconds(KeepAliveHoldCapMs));
}

void FrameExchange::DropStale(platform::SocketHandle s) {
  // While a keep-alive's answer is in doubt, the wait ends when it could have come; no wait
  // otherwise.
  const bool inDoubt = keepAlivesInDoubt_ > 0;
  const Clock::time_point holdUntil =
      inDoubt ? keepAliveSentAt_ + KeepAliveHold() : Clock::time_point{};
  bool holding = inDoubt;
  char piece[2 * FrameSize];
  for (std::size_t drained = 0; drained < MaxStaleBytes;) {
    long n = platform::ReceiveQueued(s, piece, sizeof piece);
    if (n <= 0 && holding) {
      const int left = MsLeft(holdUntil);
      if (left > 0) n = platform::ReceiveSome(s, piece, sizeof piece, left, nullptr);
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

}  // namespace zelnet
