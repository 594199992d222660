#include "transport/csocket.h"

#include <chrono>

#include "transport/Errors.h"
#include "transport/NetProtocol.h"
#include "transport/Requests.h"

namespace zelnet {
namespace {

// Input left on the socket before a request (an answer to a keep-alive, the rest of a short
// frame, a reply that came too late) is dropped, up to this much per exchange.
constexpr std::size_t MaxStaleBytes = 1 << 20;

// "a.b.c.d:port" of an address in network byte order.
std::string Endpoint(uint32_t address, int32_t port) {
  const auto* b = reinterpret_cast<const uint8_t*>(&address);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]) + ":" + std::to_string(port & 0xFFFF);
}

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

}  // namespace

Tclient::Tclient(uint32_t keepAliveIntervalMs)
    : KeepAliveTimer(keepAliveIntervalMs, &Tclient::OnKeepAliveTimer, this) {
  platform::StartSockets();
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
  reason_.clear();
  Socket = platform::CreateTcpSocket();
  if (!HasOpenSocket()) {
    reason_ = "no socket could be made";
    return 1;
  }
  platform::SetNonBlocking(Socket, true);
  uint32_t address = 0;
  const bool resolved = platform::ResolveIPv4(host, address);
  const auto start = std::chrono::steady_clock::now();
  bool connected = resolved &&
                   platform::StartConnect(Socket, address, static_cast<uint16_t>(port)) &&
                   platform::WaitConnected(Socket, ConnectWaitMs);
  platform::SetNonBlocking(Socket, false);
  if (!connected) {
    const auto waited = std::chrono::steady_clock::now() - start;
    if (!resolved)
      reason_ = "no address for " + host;
    else if (waited >= std::chrono::milliseconds(ConnectWaitMs))
      reason_ = "no connection to " + Endpoint(address, port) + " within " + Seconds(ConnectWaitMs);
    else
      reason_ = "connection refused by " + Endpoint(address, port);
    return 1;
  }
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
    if (SendFrame(frame)) return true;
    reason_ = HasOpenSocket() ? "frame could not be sent" : "not connected";
    return false;
  } catch (...) {
    reason_ = "frame could not be sent";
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
  if (n <= 0) {  // closed, failed or timed out: the frame stays fill
    NoteReceiveFailure(n);
    return false;
  }
  std::size_t total = static_cast<std::size_t>(n);
  reply.Feed(piece, total);
  if (reply.Complete()) return total == FrameSize;
  while (!reply.Complete()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) {
      NoteReceiveFailure(platform::ReceiveTimedOut);
      return false;
    }
    n = platform::ReceiveSome(Socket, reply.Space(), reply.Room(), static_cast<int>(left.count()));
    if (n <= 0) {  // what came so far stands, the rest is fill
      NoteReceiveFailure(n);
      return false;
    }
    total += static_cast<std::size_t>(n);
    reply.Commit(static_cast<std::size_t>(n));
  }
  return total == FrameSize;
}

void Tclient::NoteReceiveFailure(long result) {
  if (result == platform::ReceiveTimedOut)
    reason_ = "no reply within " + Seconds(ReceiveWaitMs);
  else if (result == platform::ReceiveClosed)
    reason_ = "connection closed by the server";
  else
    reason_ = "connection failed while receiving";
}

std::string Tclient::Transact(std::string_view text) {
  std::string reply(ReplyNoAnswer);
  reason_.clear();
  KeepAliveTimer.Disable();
  Frame request;
  SealedFrame(text, request);
  try {
    if (!HasOpenSocket()) {
      reason_ = "not connected";
      return reply;
    }
    if (staleInputPossible_) platform::DiscardPending(Socket, MaxStaleBytes);
    staleInputPossible_ = false;
    if (!SendFrame(request)) {
      reason_ = "request frame could not be sent";
      return reply;
    }
    FrameAssembler received(FrameAssembler::Rule::ReplyText);
    const bool exact = ReceiveFrame(received);
    std::string_view answer = ReceivedText(received.Bytes());
    // A frame out of step with the stream is dropped with whatever follows it, next time.
    const bool aligned = !answer.empty() && answer.front() == '#';
    staleInputPossible_ = !exact || !aligned;
    if (!aligned && received.Size() != 0) reason_ = "reply does not begin with \"#\"";
    if (aligned) {
      reply = UnsealMessage(answer, &cipher_);
      reason_.clear();  // what went wrong on the way did not keep the reply from coming
    }
    KeepAliveTimer.Enable();
  } catch (...) {
    reason_ = "reply could not be unsealed: " + CurrentCause();
    reply = ReplyFailed;
    KeepAliveTimer.Disable();
    if (HasOpenSocket()) CloseSocket();
  }
  return reply;
}

}  // namespace zelnet
