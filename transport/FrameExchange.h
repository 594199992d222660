// FrameExchange: requests and replies as frames on a connected socket. It seals a request into its
// frame, sends the frame whole, reads one reply frame back within the reply wait, and keeps every
// reply with its own request: replies still owed after a wait that ran out are counted off ahead
// of the next ones, and a keep-alive's possible answer is waited for before a request goes out.
// It neither opens nor closes the socket and words no failure: each step says what happened, and
// its owner gives the reason. Not thread-safe; one per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Cipher.h"
#include "platform/Socket.h"
#include "transport/Frame.h"
#include "transport/NetProtocol.h"

namespace zelnet {

class FrameExchange {
 public:
  static constexpr int SendWaitMs = 5000;
  static constexpr int ReceiveWaitMs = 5000;
  // The longest a request made right after a keep-alive is held for that keep-alive's possible
  // answer, while the server has not yet shown whether it answers keep-alives.
  static constexpr int KeepAliveHoldCapMs = 200;

  // cipherSlots: the keyed objects the cipher keeps per direction (see platform::CipherContext).
  explicit FrameExchange(std::size_t cipherSlots);

  // The waits from the next frame on: sending each frame, and each reply. Each wait is bounded by
  // one deadline; the socket's own time-outs, on which a blocking send or receive waits, are made
  // these waits by the exchange itself before it relies on them.
  void SetWaits(int sendMs, int replyMs) {
    sendWaitMs_ = sendMs;
    replyWaitMs_ = replyMs;
  }
  int SendWait() const { return sendWaitMs_; }
  int ReplyWait() const { return replyWaitMs_; }

  // A new connection: nothing owed, nothing known yet of its server, its round trips or its
  // socket's own time-outs.
  void Restart();
  // The owner made the socket's own time-outs the waits given here.
  void SocketWaitsAre(int sendMs, int replyMs) {
    socketSendMs_ = sendMs;
    socketReplyMs_ = replyMs;
  }
  // The socket is gone: no reply on it is owed any longer.
  void ForgetOwed();

  // The frame that carries `text` sealed; throws what sealing throws.
  void Seal(std::string_view text, Frame& frame) { BuildFrame(SealMessage(text, &cipher_), frame); }
  // The plain text of a sealed reply; throws EConvertError or ENetProtocol when it is not one.
  std::string Unseal(std::string_view sealed) { return UnsealMessage(sealed, &cipher_); }

  enum class Sent {
    Whole,      // all 560 bytes went out
    Broken,     // part of it went out, or the platform cannot tell: the stream is out of step
    None,       // nothing went out; `failure` says why
    Unbounded,  // nothing was sent: the socket's time-outs could not be made the waits
  };
  // Sends the frame within the send wait: the first send waits on the socket's own time-out, the
  // rest of a frame sent in parts for what is left of the same deadline.
  Sent Send(platform::SocketHandle s, const Frame& frame, platform::SocketFailure& failure) {
    if (!SocketWaitsReady(s)) {
      failure = platform::SocketFailure::Other;
      return Sent::Unbounded;
    }
    const long sent = platform::SendBlocking(s, frame.data(), frame.size(), sendWaitMs_, failure);
    if (sent == static_cast<long>(frame.size())) return Sent::Whole;
    if (sent > 0 || failure == platform::SocketFailure::SendUndefined) return Sent::Broken;
    return Sent::None;
  }

  // Before a request: what is queued is dropped, owed replies counted off; right after a
  // keep-alive whose answer is in doubt, held until that answer could have come (twice the
  // slowest round trip measured, at most KeepAliveHoldCapMs after the keep-alive). Once an answer
  // came after a keep-alive, the answers of later ones are owed as late replies are.
  void DropStale(platform::SocketHandle s);

  enum class Received {
    Reply,     // `reply` holds what came: complete, out of step, or cut short by the wait
    Closed,    // the server closed the connection before anything came
    TimedOut,  // nothing came within the reply wait; the reply is owed from now on
    Failed,    // the receive failed
  };
  // Reads the reply frame of the request just sent, after the replies still owed, within one
  // deadline however many pieces it comes in. A late tail of an earlier frame ahead of it is
  // skipped; bytes past the frame are dropped with it.
  Received Receive(platform::SocketHandle s, FrameAssembler& reply);

  // A keep-alive frame went out: its answer is owed, or in doubt until the next request.
  void KeepAliveSent();

 private:
  friend struct TclientProbe;  // the tests' seam (tests/support/TclientProbe.h)

  // Makes the socket's own time-outs the waits unless they are; false when that failed.
  bool SocketWaitsReady(platform::SocketHandle s) {
    return (socketSendMs_ == sendWaitMs_ && socketReplyMs_ == replyWaitMs_) || SetSocketWaits(s);
  }
  bool SetSocketWaits(platform::SocketHandle s);
  // Takes from data what belongs to owed replies; returns how many bytes that was.
  std::size_t TakeOwed(const char* data, std::size_t size);
  // How long after a keep-alive its answer could still come.
  std::chrono::microseconds KeepAliveHold() const;

  // The platform cipher's state, reused from message to message (a cache, not connection state).
  platform::CipherContext cipher_;
  int sendWaitMs_ = SendWaitMs;
  int replyWaitMs_ = ReceiveWaitMs;
  // The socket's own send and receive time-outs, as last set; -1: not known.
  int socketSendMs_ = -1;
  int socketReplyMs_ = -1;
  // Replies the server still owes for requests whose wait ran out. It answers in order on a live
  // stream, so they come ahead of the next reply and must not be taken for it.
  int owed_ = 0;
  FrameAssembler owedFrame_{FrameAssembler::Rule::Reply};
  // Whether this connection's server has shown that it answers keep-alives; until it has, the
  // keep-alives sent since the last request and when the latest went out.
  bool answersKeepAlives_ = false;
  int keepAlivesInDoubt_ = 0;
  std::chrono::steady_clock::time_point keepAliveSentAt_{};
  // The slowest round trip measured on this connection (a sample of its exchanges).
  std::chrono::steady_clock::duration slowestRoundTrip_{};
  uint32_t exchanges_ = 0;
};

}  // namespace zelnet
