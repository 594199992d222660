#include "tools/cli/Device.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "include/ZelNetClient.h"
#include "tools/cli/Platform.h"
#include "tools/cli/Text.h"
#include "transport/Waits.h"

namespace zelnet::cli {

namespace {

ZelNetSession* Current = nullptr;  // only the tool's main thread changes it
int TimeoutMs = 0;

// How often a wait for a call looks at Ctrl-C; the call's end wakes it at once.
constexpr auto InterruptCheck = std::chrono::milliseconds(5);

// What a call gave: its result, the reason read on the thread that made it, and the session it
// used or opened (closed by the call's thread when the tool stopped waiting for it).
struct Outcome {
  int32_t result = ZELNET_OK;
  std::string reason;
  ZelNetSession* session = nullptr;
};

struct Pending {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool abandoned = false;
  Outcome outcome;
};

std::string ReasonOf(ZelNetSession* session) {
  char reason[512];
  ZelNetSessionErrorText(session, reason, static_cast<int32_t>(sizeof reason));
  return reason;
}

// Runs `call` on a thread of its own and waits for it until it ends, Ctrl-C comes, or
// `deadlineMs` (0: none) ran out. nullopt when the tool stopped waiting: the call goes on alone,
// and its thread closes the outcome's session when the library returns.
std::optional<Outcome> Await(std::function<Outcome()> call, int deadlineMs = 0) {
  auto pending = std::make_shared<Pending>();
  std::thread worker;
  try {
    worker = std::thread([pending, call] {
      Outcome outcome = call();
      std::unique_lock<std::mutex> lock(pending->mutex);
      if (pending->abandoned) {
        lock.unlock();
        if (outcome.session != nullptr) ZelNetSessionClose(outcome.session);
        return;
      }
      pending->outcome = std::move(outcome);
      pending->done = true;
      pending->ended.notify_all();
    });
  } catch (const std::system_error&) {
    return call();  // no thread to be had: the call is made here, and waited for whole
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  std::unique_lock<std::mutex> lock(pending->mutex);
  while (!pending->done) {
    if (platform::Interrupted() ||
        (deadlineMs > 0 && std::chrono::steady_clock::now() >= deadline)) {
      pending->abandoned = true;
      lock.unlock();
      worker.detach();
      return std::nullopt;
    }
    pending->ended.wait_for(lock, InterruptCheck);
  }
  lock.unlock();
  worker.join();
  return std::move(pending->outcome);
}

// The step of a call on the current session.
Step OnSession(std::string operation, std::function<int32_t(ZelNetSession*)> request) {
  ZelNetSession* session = Current;
  if (session == nullptr) return {std::move(operation), ZELNET_ERR_NO_ANSWER, "not connected"};
  const std::optional<Outcome> outcome = Await([session, request] {
    const int32_t result = request(session);
    return Outcome{result, result == ZELNET_OK ? std::string() : ReasonOf(session), session};
  });
  if (!outcome) {
    Current = nullptr;  // given up: its thread closes it
    return {std::move(operation), ZELNET_ERR_NO_ANSWER, "interrupted; connection closed", true};
  }
  return {std::move(operation), outcome->result, outcome->reason};
}

}  // namespace

void SetTimeout(int ms) { TimeoutMs = ms; }

Step Connect(const std::string& host, int port) {
  std::string operation = "connect " + host + ":" + std::to_string(port);
  if (Current != nullptr) Disconnect();
  const int timeout = TimeoutMs;
  const std::optional<Outcome> outcome = Await(
      [host, port, timeout] {
        ZelNetSession* session = nullptr;
        int32_t result = ZelNetSessionOpen(host.c_str(), port, &session);
        std::string reason;
        if (result != ZELNET_OK) {
          reason = ReasonOf(nullptr);  // a failed open's reason is the thread's
        } else if (timeout > 0 &&
                   (result = ZelNetSessionSetTimeouts(session, timeout, timeout)) != ZELNET_OK) {
          reason = ReasonOf(session);
          ZelNetSessionClose(session);
          session = nullptr;
        }
        return Outcome{result, reason, session};
      },
      timeout);
  if (!outcome) {
    const bool interrupted = platform::Interrupted();
    return {std::move(operation), ZELNET_ERR_NO_ANSWER,
            interrupted ? "interrupted" : "no connection within " + Seconds(timeout), interrupted};
  }
  Current = outcome->session;
  return {std::move(operation), outcome->result, outcome->reason};
}

Step Disconnect() {
  if (Current == nullptr) return {"disconnect", ZELNET_ERR_NOT_OPEN, "no open connection"};
  const int32_t result = ZelNetSessionClose(std::exchange(Current, nullptr));
  return {"disconnect", result, result == ZELNET_OK ? std::string() : ReasonOf(nullptr)};
}

Step Find(const std::string& text) {
  return OnSession("find " + text,
                   [text](ZelNetSession* s) { return ZelNetSessionFind(s, text.c_str()); });
}

// The secret stays out of the operation's name: failure lines go to the terminal and to logs.
Step Login(const std::string& secret) {
  return OnSession("login",
                   [secret](ZelNetSession* s) { return ZelNetSessionLogin(s, secret.c_str()); });
}

Step HardwareId(std::string& id) {
  auto buffer = std::make_shared<std::string>(ZELNET_HWID_BUFFER, '\0');
  Step step = OnSession(
      "hwid", [buffer](ZelNetSession* s) { return ZelNetSessionGetHardwareID(s, buffer->data()); });
  id = step.Ok() ? std::string(buffer->c_str()) : "";
  return step;
}

Step Logout() {
  return OnSession("logout", [](ZelNetSession* s) { return ZelNetSessionLogout(s); });
}

Step Read(int address, int length, std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> all;
  all.reserve(static_cast<std::size_t>(length));
  for (const Piece& piece : Pieces(address, length)) {
    // Shared with the call's thread, which may outlive this wait.
    auto buffer = std::make_shared<std::vector<uint8_t>>(ZELNET_MAX_PIECE);
    const Step step = OnSession(
        "read " + RangeText(piece.address, piece.length), [buffer, piece](ZelNetSession* s) {
          return ZelNetSessionRead(s, piece.address, piece.length, buffer->data());
        });
    if (!step.Ok()) return step;
    all.insert(all.end(), buffer->begin(), buffer->begin() + piece.length);
  }
  bytes = std::move(all);
  return {"read " + RangeText(address, length), ZELNET_OK};
}

Step Write(int address, std::span<const uint8_t> bytes) {
  const int length = static_cast<int>(bytes.size());
  for (const Piece& piece : Pieces(address, length)) {
    const auto from = bytes.subspan(static_cast<std::size_t>(piece.address - address),
                                    static_cast<std::size_t>(piece.length));
    auto copy = std::make_shared<std::vector<uint8_t>>(from.begin(), from.end());
    const Step step = OnSession(
        "write " + RangeText(piece.address, piece.length), [copy, piece](ZelNetSession* s) {
          return ZelNetSessionWrite(s, piece.address, piece.length, copy->data());
        });
    if (!step.Ok()) return step;
  }
  return {"write " + RangeText(address, length), ZELNET_OK};
}

}  // namespace zelnet::cli
