#include "transport/csocket.h"

#include <chrono>

#include "transport/NetProtocol.h"
#include "transport/Requests.h"

namespace zelnet {
namespace {

// Input left on the socket before a request (an answer to a keep-alive, the rest of a short
// frame, a reply that came too late) is dropped, up to this much per exchange.
constexpr std::size_t MaxStaleBytes = 1 << 20;

}  // namespace

Tclient::Tclient(uint32_t keepAliveIntervalMs)
    : KeepAliveTimer(keepAliveIntervalMs, &Tclient::OnKeepAliveTimer, this) {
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
  Socket = platform::CreateTcpSocket();
  if (!HasOpenSocket()) return 1;
  platform::SetNonBlocking(Socket, true);
  uint32_t address = 0;
  bool connected = platform::ResolveIPv4(host, address) &&
                   platform::StartConnect(Socket, address, static_cast<uint16_t>(port)) &&
                   platform::WaitConnected(Socket, ConnectWaitMs);
  platform::SetNonBlocking(Socket, false);
  if (!connected) return 1;
  platform::SetNoDelay(Socket);
  platform::SetTimeouts(Socket, SendWaitMs, ReceiveWaitMs);
  staleInputPossible_ = true;
  KeepAliveTimer.Enable();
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
  if (!HasOpenSocket()) return false;
  return platform::SendBlocking(Socket, frame.data(), frame.size()) ==
         static_cast<long>(frame.size());
}

bool Tclient::SendOnly(std::string_view text) {
  Frame frame;
  SealedFrame(text, frame);
  try {
    staleInputPossible_ = true;  // the server may answer
    return SendFrame(frame);
  } catch (...) {
    KeepAliveTimer.Disable();
    if (HasOpenSocket()) CloseSocket();
    return false;
  }
}

void Tclient::KeepAliveTick() {
  if (!SendOnly(KeepAliveRequest)) KeepAliveTimer.Disable();
}

bool Tclient::ReceiveFrame(FrameAssembler& reply) {
  using Clock = std::chrono::steady_clock;
  // The first receive waits on the socket's own time-out: a whole frame in one piece costs one
  // call. Room for more than a frame shows bytes that came with it and do not belong to it.
  // One deadline for the whole frame, however many pieces it comes in.
  const auto deadline = Clock::now() + std::chrono::milliseconds(ReceiveWaitMs);
  char piece[2 * FrameSize];
  long n = platform::ReceiveBlocking(Socket, piece, sizeof piece, ReceiveWaitMs);
  if (n <= 0) return false;  // closed, failed or timed out: the frame stays fill
  std::size_t total = static_cast<std::size_t>(n);
  reply.Feed(piece, total);
  if (reply.Complete()) return total == FrameSize;
  while (!reply.Complete()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    n = platform::ReceiveSome(Socket, reply.Space(), reply.Room(), static_cast<int>(left.count()));
    if (n <= 0) return false;  // what came so far stands, the rest is fill
    total += static_cast<std::size_t>(n);
    reply.Commit(static_cast<std::size_t>(n));
  }
  return total == FrameSize;
}

std::string Tclient::Transact(std::string_view text) {
  std::string reply(ReplyNoAnswer);
  KeepAliveTimer.Disable();
  Frame request;
  SealedFrame(text, request);
  try {
    if (!HasOpenSocket()) return reply;
    if (staleInputPossible_) platform::DiscardPending(Socket, MaxStaleBytes);
    staleInputPossible_ = false;
    if (!SendFrame(request)) return reply;
    FrameAssembler received(FrameAssembler::Rule::ReplyText);
    const bool exact = ReceiveFrame(received);
    std::string_view answer = ReceivedText(received.Bytes());
    // A frame out of step with the stream is dropped with whatever follows it, next time.
    const bool aligned = !answer.empty() && answer.front() == '#';
    staleInputPossible_ = !exact || !aligned;
    if (aligned) reply = UnsealMessage(answer, &cipher_);
    KeepAliveTimer.Enable();
  } catch (...) {
    reply = ReplyFailed;
    KeepAliveTimer.Disable();
    if (HasOpenSocket()) CloseSocket();
  }
  return reply;
}

}  // namespace zelnet
