#include "tests/support/TestServer.h"

#include <chrono>
#include <cstring>

#include "tests/support/ServerSocket.h"
#include "transport/Frame.h"
#include "transport/NetProtocol.h"
#include "transport/Requests.h"

namespace zelnet::test {
namespace {

constexpr int PollMs = 20;

void SendAll(platform::SocketHandle s, const char* data, std::size_t size) {
  while (size > 0) {
    long n = zelnet::test::SendOnce(s, data, size, 1000);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string SealedFrame(const std::string& plain, const std::string& keyText) {
  Frame frame;
  BuildFrame(SealMessageWith(plain, keyText), frame);
  return std::string(frame.data(), frame.size());
}

Reply TestServer::Default(const std::string& plainRequest) {
  if (plainRequest == ConnectRequest) return Reply{Answer::Sealed, std::string(ConnectAnswer)};
  if (plainRequest == KeepAliveRequest) return Reply{Answer::Silent};
  return Reply{Answer::Sealed, "#0;$"};
}

TestServer::TestServer(ServerOptions options) : options_(options), handler_(&TestServer::Default) {
  listener_ = zelnet::test::ListenTcp(options_.address, options_.port, port_,
                                      options_.acceptAfterMs > 0 ? 0 : 512);
  if (listener_ != platform::InvalidSocket && options_.acceptAfterMs > 0) FillBacklog();
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  acceptor_.join();
  {
    // A serving thread blocked in a socket call returns from it; one pausing wakes above.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto s : serving_) zelnet::test::Shutdown(s);
  }
  for (auto& t : threads_) t.join();
  for (auto s : fillers_) platform::CloseSocket(s);
  if (listener_ != platform::InvalidSocket) platform::CloseSocket(listener_);
}

// Connections of the server's own until one no longer completes: the queue is full from then on,
// and a client's attempt waits until the queue is drained.
void TestServer::FillBacklog() {
  for (int i = 0; i < 64; ++i) {
    std::vector<platform::IpAddress> at;
    platform::LookUp(options_.address, 0, at);
    platform::SocketHandle s = platform::CreateTcpSocket(at.at(0).family);
    platform::SetNonBlocking(s, true);
    platform::StartConnect(s, at.at(0), port_);
    fillers_.push_back(s);
    const bool made = platform::WaitConnected(s, 300);
    fillerPorts_.push_back(zelnet::test::LocalPort(s));
    if (!made) return;
  }
}

void TestServer::Pause(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return IsStopping(); });
}

void TestServer::Close(platform::SocketHandle s) {
  if (current_ == s) current_ = platform::InvalidSocket;
  for (auto& open : serving_)
    if (open == s) {
      open = serving_.back();
      serving_.pop_back();
      break;
    }
  platform::CloseSocket(s);
}

void TestServer::Count(int& counter) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counter;
  }
  changed_.notify_all();
}

bool TestServer::WaitForAccepted(int count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return acceptedEvents_ >= count; });
}

bool TestServer::WaitForSent(int count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return sent_ >= count; });
}

bool TestServer::WaitForAnswered(int count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return answered_ >= count; });
}

bool TestServer::WaitForStoppedReading(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return stoppedReading_ > 0; });
}

int TestServer::Sent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

bool TestServer::SendUnasked(const std::string& plain) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_ == platform::InvalidSocket) return false;
  const std::string frame = SealedFrame(plain);
  SendAll(current_, frame.data(), frame.size());
  ++sent_;
  changed_.notify_all();
  return true;
}

void TestServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void TestServer::AnswerAll(Reply reply) {
  SetHandler([reply](const std::string& request) {
    if (request == ConnectRequest || request == KeepAliveRequest) return Default(request);
    return reply;
  });
}

void TestServer::AnswerKeepAlives(Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  answerKeepAlives_ = true;
  keepAliveReply_ = std::move(reply);
}

std::vector<ReceivedFrame> TestServer::Frames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

std::vector<ReceivedFrame> TestServer::Requests() {
  std::vector<ReceivedFrame> out;
  for (auto& f : Frames())
    if (f.plain != KeepAliveRequest) out.push_back(f);
  return out;
}

bool TestServer::WaitForFrames(std::size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return frames_.size() >= count; });
}

bool TestServer::WaitForClose(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return closed_ > 0 && closed_ >= accepted_.load(); });
}

void TestServer::AcceptLoop() {
  if (listener_ == platform::InvalidSocket) return;
  const auto drainAt =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.acceptAfterMs);
  while (!IsStopping() && std::chrono::steady_clock::now() < drainAt) Pause(PollMs);
  while (!IsStopping()) {
    platform::SocketHandle s = zelnet::test::AcceptConnection(listener_, PollMs);
    if (s == platform::InvalidSocket) continue;
    const uint16_t peer = zelnet::test::PeerPort(s);
    bool filler = false;
    for (uint16_t port : fillerPorts_) filler = filler || port == peer;
    if (filler) {
      platform::CloseSocket(s);
      continue;
    }
    ++accepted_;
    // A frame reported sent is on the wire, not held back behind an unacknowledged one.
    platform::SetNoDelay(s);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current_ = s;
      serving_.push_back(s);
      ++acceptedEvents_;
    }
    changed_.notify_all();
    threads_.emplace_back([this, s] { Serve(s); });
  }
}

void TestServer::Serve(platform::SocketHandle s) {
  FrameAssembler assembler(FrameAssembler::Rule::WholeFrame);
  char buffer[4096];
  bool open = true;
  while (open && !IsStopping()) {
    long n = platform::ReceiveSome(s, buffer, sizeof buffer, PollMs);
    if (n == platform::ReceiveTimedOut) continue;
    if (n <= 0) break;
    std::size_t at = 0;
    while (open && at < static_cast<std::size_t>(n)) {
      at += assembler.Feed(buffer + at, static_cast<std::size_t>(n) - at);
      if (!assembler.Complete()) break;
      ReceivedFrame frame;
      frame.raw.assign(assembler.Bytes().data(), FrameSize);
      Frame copy = assembler.Bytes();
      try {
        frame.plain = UnsealMessage(ReceivedText(copy));
        frame.unsealed = true;
      } catch (...) {
      }
      assembler.Reset();
      Reply reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool keepAlive = frame.plain == KeepAliveRequest;
        reply = keepAlive && answerKeepAlives_ ? keepAliveReply_ : handler_(frame.plain);
        frames_.push_back(frame);
      }
      changed_.notify_all();
      if (reply.answer == Answer::Close || reply.answer == Answer::Reset) {
        if (reply.answer == Answer::Reset) zelnet::test::SetResetOnClose(s);
        open = false;
      } else if (reply.answer == Answer::StopReading) {
        Count(stoppedReading_);
        while (!IsStopping()) Pause(PollMs);
        open = false;
      } else {
        Send(s, reply);
        open = reply.answer != Answer::CloseMidFrame;
      }
      if (!open) {
        // Closed before the answer counts, so a client that waits for it finds the end of stream.
        std::lock_guard<std::mutex> lock(mutex_);
        Close(s);
        s = platform::InvalidSocket;
      }
      Count(answered_);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (s != platform::InvalidSocket) Close(s);
    ++closed_;
  }
  changed_.notify_all();
}

void TestServer::Send(platform::SocketHandle s, const Reply& reply) {
  if (reply.delayMs > 0) Pause(reply.delayMs);
  for (int copy = 0; copy < options_.sendEach; ++copy) {
    const bool counts = reply.answer != Answer::Silent && reply.answer != Answer::Close &&
                        reply.answer != Answer::Reset && reply.answer != Answer::StopReading;
    SendOne(s, reply);
    if (counts) Count(sent_);
  }
}

void TestServer::SendOne(platform::SocketHandle s, const Reply& reply) {
  switch (reply.answer) {
    case Answer::Silent:
    case Answer::Close:
    case Answer::Reset:
    case Answer::StopReading:
      return;
    case Answer::Raw:
      SendAll(s, reply.plain.data(), reply.plain.size());
      return;
    case Answer::Sealed:
    case Answer::TwoPieces:
    case Answer::ByteByByte:
    case Answer::Stall:
    case Answer::CloseMidFrame: {
      const std::string frame = SealedFrame(reply.plain, reply.keyText);
      if (reply.answer == Answer::Stall || reply.answer == Answer::CloseMidFrame) {
        SendAll(s, frame.data(), reply.splitAt);
      } else if (reply.answer == Answer::Sealed) {
        SendAll(s, frame.data(), frame.size());
      } else if (reply.answer == Answer::TwoPieces) {
        SendAll(s, frame.data(), reply.splitAt);
        Pause(reply.pauseMs);
        SendAll(s, frame.data() + reply.splitAt, frame.size() - reply.splitAt);
      } else {
        for (char c : frame) {
          SendAll(s, &c, 1);
          if (reply.pauseMs > 0) Pause(reply.pauseMs);
        }
      }
      return;
    }
    case Answer::ShortFrame: {
      std::string text = SealMessageWith(reply.plain, reply.keyText);
      text.push_back('\0');
      SendAll(s, text.data(), text.size());
      return;
    }
    case Answer::SplitTail: {
      const std::string frame = SealedFrame(reply.plain, reply.keyText);
      const std::size_t text = frame.find('\0') + 1;
      SendAll(s, frame.data(), text);
      Pause(reply.pauseMs);
      SendAll(s, frame.data() + text, frame.size() - text);
      return;
    }
    case Answer::NoZeroByte: {
      std::string text = SealMessageWith(reply.plain, reply.keyText);
      text.resize(FrameSize - 1, FrameFill);
      text.push_back(FrameEnd);
      SendAll(s, text.data(), text.size());
      return;
    }
  }
}

}  // namespace zelnet::test
