// A device server on loopback for the connection and export tests. It answers each request as the
// test tells it, can misbehave on purpose, and records every frame it receives.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"

namespace zelnet::test {

enum class Answer {
  Sealed,         // the plain reply, sealed, in a full frame
  Silent,         // no answer at all
  Close,          // close the connection instead of answering
  Reset,          // abort the connection (RST)
  Raw,            // `plain` is sent as it stands, as the whole frame (any length)
  TwoPieces,      // a sealed full frame in two sends, `splitAt` bytes first, `pauseMs` between
  ShortFrame,     // only the sealed text and its zero byte
  NoZeroByte,     // sealed text, then "A" fill up to 559 and "$": no zero byte at all
  ByteByByte,     // a sealed full frame, one byte per send
  Stall,          // the first `splitAt` bytes of a sealed full frame, then nothing
  CloseMidFrame,  // the first `splitAt` bytes of a sealed full frame, then close
  SplitTail,      // the sealed text and its zero byte, then after `pauseMs` the rest of the frame
  StopReading,    // no answer, and nothing more is read on this connection
};

struct Reply {
  Answer answer = Answer::Sealed;
  std::string plain;          // the plain reply text (or raw bytes for Answer::Raw)
  std::string keyText = "7";  // key text the reply is sealed under
  std::size_t splitAt = 0;
  int pauseMs = 0;
  int delayMs = 0;  // before anything is sent
};

// How the server's listener behaves.
struct ServerOptions {
  // Above 0: the listener's backlog is filled before anyone connects and is drained only after
  // this many ms, so a connect made meanwhile completes late (or, if Open gave up, afterwards).
  int acceptAfterMs = 0;
  // Each frame the server sends goes out this many times.
  int sendEach = 1;
  // Where it listens: an IPv4 or IPv6 literal, and a port (0 picks a free one).
  std::string address = "127.0.0.1";
  uint16_t port = 0;
};

struct ReceivedFrame {
  std::string raw;    // the 560 bytes as they arrived
  std::string plain;  // unsealed, or empty when unsealing failed
  bool unsealed = false;
};

class TestServer {
 public:
  // Decides the answer for each unsealed request; by default connect gets "#10;ok;$", keep-alive
  // gets nothing and every other request "#0;$".
  using Handler = std::function<Reply(const std::string& plainRequest)>;

  explicit TestServer(ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t Port() const { return port_; }
  // False when the listener could not be made (no such address here).
  bool Listening() const { return listener_ != platform::InvalidSocket; }
  void SetHandler(Handler handler);
  // Replies to the connect request stay the default; `reply` answers every other request.
  void AnswerAll(Reply reply);
  // Keep-alive frames get this answer too (a misbehaving server).
  void AnswerKeepAlives(Reply reply);

  std::vector<ReceivedFrame> Frames();
  // Frames whose plain text is not a keep-alive.
  std::vector<ReceivedFrame> Requests();
  // Waits until at least `count` frames arrived; false after timeoutMs.
  bool WaitForFrames(std::size_t count, int timeoutMs);
  // Waits until the client's connection (the latest) reached end of stream; false after timeoutMs.
  bool WaitForClose(int timeoutMs);
  int Accepted() const { return accepted_.load(); }
  // Events a test waits on instead of sleeping: connections accepted (the backlog's own fillers
  // not counted), frames sent whole (each copy counts), requests after which reading stopped.
  bool WaitForAccepted(int count, int timeoutMs);
  bool WaitForSent(int count, int timeoutMs);
  // Requests (keep-alives included) whose answer, whatever it was, is done: sent, or none.
  bool WaitForAnswered(int count, int timeoutMs);
  bool WaitForStoppedReading(int timeoutMs);
  int Sent();
  // Sends a sealed frame nobody asked for on the latest connection, now; true when it went out.
  bool SendUnasked(const std::string& plain);

  static Reply Default(const std::string& plainRequest);

 private:
  void AcceptLoop();
  void FillBacklog();
  void Serve(platform::SocketHandle s);
  void Send(platform::SocketHandle s, const Reply& reply);
  void SendOne(platform::SocketHandle s, const Reply& reply);
  void Count(int& counter);
  // Waits `ms`, or less when the server stops.
  void Pause(int ms);
  // Closes a served connection; under mutex_.
  void Close(platform::SocketHandle s);
  bool IsStopping() const { return stopping_.load(); }

  ServerOptions options_;
  platform::SocketHandle listener_ = platform::InvalidSocket;
  std::vector<platform::SocketHandle> fillers_;
  std::vector<uint16_t> fillerPorts_;
  platform::SocketHandle current_ = platform::InvalidSocket;  // under mutex_
  std::vector<platform::SocketHandle> serving_;               // open connections, under mutex_
  int sent_ = 0;
  int acceptedEvents_ = 0;
  int stoppedReading_ = 0;
  int answered_ = 0;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  Handler handler_;
  bool answerKeepAlives_ = false;
  Reply keepAliveReply_;
  std::vector<ReceivedFrame> frames_;
  int closed_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Builds the frame a well-behaved server sends for a plain reply under a key text.
std::string SealedFrame(const std::string& plain, const std::string& keyText = "7");

// Lets the keep-alive timer of this thread tick for `ms` milliseconds: the message loop on
// Windows; on POSIX a poll on `pollFd` and `dispatch` when it is readable.
void PumpEvents(int ms, int pollFd, const std::function<void()>& dispatch);

}  // namespace zelnet::test
