// Tclient: the TCP connection to the device server. It opens with a bounded wait (AddressRace),
// carries each request as one sealed frame and reads one reply frame back (FrameExchange), sends
// the keep-alive when its owner's schedule says (KeepAliveSchedule), and says why an operation
// failed. It knows frames and sealing, not
// what a reply means. Not thread-safe: every operation, the destructor included, belongs to the
// thread that constructed the client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Socket.h"
#include "transport/AES.h"
#include "transport/AddressRace.h"
#include "transport/Frame.h"
#include "transport/FrameExchange.h"
#include "transport/KeepAliveSchedule.h"
#include "transport/Kinds.h"

namespace zelnet {

// Transact's fixed replies: no usable answer, and an exchange that failed with an error.
inline constexpr std::string_view ReplyNoAnswer = "#1;ff$";
inline constexpr std::string_view ReplyFailed = "#13;ff$";

// What one exchange gave: the unsealed reply, or why there is none. The reason in words is the
// client's Reason(). Whether the frame went out, the client tells its keep-alive schedule itself.
struct ExchangeResult {
  enum class Outcome {
    Reply,     // a reply came and was unsealed: `reply`
    NoAnswer,  // nothing usable came, or the frame did not go out (Transact's ReplyNoAnswer)
    Failed,    // an error, with the socket closed (Transact's ReplyFailed)
  };
  Outcome outcome = Outcome::NoAnswer;
  std::string reply;
};

class Tclient {
 public:
  static constexpr uint32_t KeepAliveInterval = 40000;  // ms
  static constexpr int ConnectWaitMs = 5000;
  static constexpr int ReceiveWaitMs = FrameExchange::ReceiveWaitMs;
  static constexpr int SendWaitMs = FrameExchange::SendWaitMs;
  // With several addresses, each next attempt starts this long after the last while that one is
  // still pending.
  static constexpr int AttemptHeadStartMs = 250;
  static constexpr int KeepAliveHoldCapMs = FrameExchange::KeepAliveHoldCapMs;

  // No socket yet; the socket layer started. keepAlive, when given, is armed and disarmed as
  // KeepAliveSchedule says and must outlive the client; none: the connection is never kept alive.
  explicit Tclient(KeepAliveSchedule* keepAlive = nullptr);
  // One of many connections in a process: a cipher cache of two objects.
  struct OneOfManyTag {};
  static constexpr OneOfManyTag OneOfMany{};
  Tclient(OneOfManyTag, KeepAliveSchedule* keepAlive);
  // Closes an open socket; sends nothing, and leaves the schedule to its owner.
  ~Tclient();
  Tclient(const Tclient&) = delete;
  Tclient& operator=(const Tclient&) = delete;

  // Connects to host (dotted IPv4, IPv6 bare or in brackets, or a name) on the low 16 bits of
  // port, waiting at most ConnectWaitMs in all, the name look-up included. A name's addresses are
  // tried in turn, overlapping (AttemptHeadStartMs); the first connection made wins. 0 when
  // connected (keep-alive armed), 1 otherwise; the socket is kept either way, with its send and
  // receive waits already set, so a connection that completes late works and still ends every wait
  // on time. The all-zero address is refused at once.
  int32_t Open(int32_t port, const std::string& host);

  // The waits from the next frame on: sending each frame, the keep-alive's included (sendMs), and
  // each reply (replyMs), in place of SendWaitMs and ReceiveWaitMs; a later Open keeps them. Each
  // is one deadline, whatever the socket's own time-outs were (the exchange sets those). The
  // connect keeps ConnectWaitMs. The caller checks the values (positive, and in the range its own
  // interface allows).
  void SetWaits(int sendMs, int replyMs);

  // Disarms the keep-alive and closes the socket: 0 when closed, 11 when there was no open socket
  // or closing failed.
  int32_t Close();

  // Sends the sealed text in one frame and reads nothing; true when all 560 bytes went out.
  // A frame that went out in part closes the socket: the stream is out of step for good.
  bool SendOnly(std::string_view text);

  // One exchange: whatever is queued dropped, the sealed request sent, the reply frame read until
  // complete (or the reply wait ran out) and unsealed. A late tail of an earlier frame ahead of
  // the reply is skipped within the same wait. ReplyNoAnswer when the frame did not go out whole
  // or no reply beginning with "#" came; ReplyFailed, with the socket closed, when the reply could
  // not be unsealed. An error while sealing reaches the caller. The keep-alive is armed after an
  // exchange whose frame went out and disarmed after one whose frame did not.
  // Anything that arrived before the request went out never becomes its reply. An exchange whose
  // wait ran out leaves its reply owed: the server answers in order, so the owed replies are
  // counted off ahead of the next ones, and a server that never sends one makes every later
  // exchange give ReplyNoAnswer until the connection is made again. Other input that arrives
  // after the request went out cannot be told from its reply (the protocol numbers no requests).
  // Keep-alives are not answered by the protocol, but some servers answer them: once an answer
  // came after one, the answer to each later keep-alive is owed as a late reply is. Until then a
  // request made right after a keep-alive is held until that answer could have come (twice the
  // slowest round trip measured on the connection, at most KeepAliveHoldCapMs after the
  // keep-alive), so that the answer is dropped before the request goes out.
  ExchangeResult Exchange(std::string_view text);
  // The same exchange as text: the reply, or ReplyNoAnswer / ReplyFailed.
  std::string Transact(std::string_view text);

  // The schedule's tick: one keep-alive frame; the schedule is disarmed when it cannot be sent.
  void KeepAliveTick();

  bool HasOpenSocket() const { return Socket != platform::InvalidSocket; }
  // True when a frame sent now would wait for room on the socket (the server stopped reading).
  bool SendWouldWait() const { return HasOpenSocket() && platform::SendWouldWait(Socket); }

  // Tracing: each event is told, as it happens and on the thread it happens on, to the process's
  // one trace hook, with TraceOwner. Texts are the plain envelopes (before sealing, after
  // unsealing), the address ("ADDR:PORT") or the reason. No hook set: one test of a pointer.
#define ZELNET_TRACE_ENUMERATOR(Name, NAME, value, label) Name = value,
  enum class TraceEvent : int32_t { ZELNET_TRACE_EVENTS(ZELNET_TRACE_ENUMERATOR) };
#undef ZELNET_TRACE_ENUMERATOR
  using TraceHook = void (*)(void* owner, TraceEvent event, std::string_view text);
  static void SetTraceHook(TraceHook hook) noexcept;
  void* TraceOwner = nullptr;

  // Why the last Open, Transact or SendOnly failed, in one line ("no reply within 5 s"); empty
  // after one that succeeded (a Transact that got a reply to unseal). Connection facts only: it
  // never quotes what was sent or received, nor says what a reply meant.
  const std::string& Reason() const { return reason_; }
  // What kind of failure Reason() describes, where the library words it for the request.
  enum class Fault {
    None,
    NoReply,    // the receive wait ran out
    NotAFrame,  // what came is not a reply frame of this protocol (out of step or unsealable)
    Other,
  };
  Fault LastFault() const { return fault_; }

 private:
  friend struct TclientProbe;  // the tests' seam (tests/support/TclientProbe.h)

  // The address race, its outcome made the client's socket and reason.
  int32_t Connect(int32_t port, const std::string& host);
  void CloseSocket();
  // Sends the frame, with the reason of a failure; a frame that went out in part closes the socket.
  bool SendFrame(const Frame& frame);
  // The reasons of a frame that did not go out, and of a reply that did not come.
  void NotSent(FrameExchange::Sent sent, platform::SocketFailure failure);
  void NoReply(FrameExchange::Received received);
  void Fail(std::string reason, Fault fault = Fault::Other);
  void Trace(TraceEvent event, std::string_view text = {}) const;
  void ArmKeepAlive() {
    if (keepAlive_ != nullptr) keepAlive_->Arm();
  }
  void DisarmKeepAlive() noexcept {
    if (keepAlive_ != nullptr) keepAlive_->Disarm();
  }

  FrameExchange frames_{KeyTextSlots};
  KeepAliveSchedule* keepAlive_ = nullptr;
  platform::SocketHandle Socket = platform::InvalidSocket;
  std::string reason_;
  Fault fault_ = Fault::None;
  // The name look-up; tests give their own through TclientProbe.
  using LookUpFn = zelnet::LookUpFn;
  LookUpFn lookUp_ = &platform::LookUp;
  // Set once a connection was made or a frame went out; until then a failed send is reported as
  // the failed connect, whose reason is kept here.
  bool connected_ = false;
  std::string connectFailure_;
};

}  // namespace zelnet
