// A bare loopback client for the emulator's tests: it sends whatever bytes a test wants (whole
// frames, pieces, garbage) and reads frames back, every wait bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Socket.h"
#include "tests/support/ServerSocket.h"
#include "transport/Frame.h"
#include "transport/NetProtocol.h"

namespace zelnet::devsim::test {

// Bounds a wait for an event only in case it never comes: generous for a loaded two-CPU machine.
constexpr int WaitMs = 30000;

// Polls `done` until it holds or `timeoutMs` ran out.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = WaitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The 560-byte frame a client sends for a plain request.
inline std::string FrameOf(std::string_view plain) {
  Frame frame;
  BuildFrame(SealMessage(plain), frame);
  return std::string(frame.data(), frame.size());
}

class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    socket_ = platform::CreateTcpSocket();
    if (socket_ == platform::InvalidSocket) return;
    uint32_t address = 0;
    platform::SetNonBlocking(socket_, true);
    connected_ = zelnet::test::ResolveIPv4("127.0.0.1", address) &&
                 platform::StartConnect(socket_, address, port) &&
                 platform::WaitConnected(socket_, WaitMs);
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }

  void Close() {
    if (socket_ != platform::InvalidSocket) platform::CloseSocket(socket_);
    socket_ = platform::InvalidSocket;
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const long n = zelnet::test::SendOnce(socket_, bytes.data(), bytes.size(), WaitMs);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool SendRequest(std::string_view plain) { return Send(FrameOf(plain)); }

  // Exactly one frame, or nothing when it did not come whole within the wait.
  std::optional<std::string> ReadFrame(int timeoutMs = WaitMs) {
    std::string frame;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[FrameSize];
    while (frame.size() < FrameSize) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return std::nullopt;
      const long n = platform::ReceiveSome(socket_, buffer, FrameSize - frame.size(),
                                           static_cast<int>(left.count()));
      if (n <= 0) return std::nullopt;
      frame.append(buffer, static_cast<std::size_t>(n));
    }
    return frame;
  }

  // The unsealed text of the next reply frame; nothing when no frame came or it does not unseal.
  std::optional<std::string> ReadReply(int timeoutMs = WaitMs) {
    auto frame = ReadFrame(timeoutMs);
    if (!frame) return std::nullopt;
    Frame bytes;
    std::copy(frame->begin(), frame->end(), bytes.begin());
    try {
      return UnsealMessage(ReceivedText(bytes));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  std::optional<std::string> Exchange(std::string_view plain) {
    if (!SendRequest(plain)) return std::nullopt;
    return ReadReply();
  }

  // True once the peer has closed (end of stream or reset) within the wait; bytes before the end
  // are dropped.
  bool ClosedByPeer(int timeoutMs = WaitMs) {
    char buffer[FrameSize];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return false;
      const long n =
          platform::ReceiveSome(socket_, buffer, sizeof buffer, static_cast<int>(left.count()));
      if (n == platform::ReceiveClosed || n == platform::ReceiveError) return true;
      if (n == platform::ReceiveTimedOut) return false;
    }
  }

  // True when nothing at all arrives (and the connection stays up) for `ms`.
  bool QuietFor(int ms) {
    char byte;
    return platform::ReceiveSome(socket_, &byte, 1, ms) == platform::ReceiveTimedOut;
  }

 private:
  platform::SocketHandle socket_ = platform::InvalidSocket;
  bool connected_ = false;
};

}  // namespace zelnet::devsim::test
