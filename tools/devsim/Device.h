// The emulated device and its request handler: plain request text in, plain reply text out.
// Knows envelopes and statuses, nothing of sockets, frames or sealing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "include/ZelNetClient.h"
#include "transport/Kinds.h"
#include "transport/Requests.h"

namespace zelnet::devsim {

// Statuses in field 0 of a reply: StatusOk, StatusNotFound, ... (ZELNET_DEVICE_STATUSES).
#define ZELNET_STATUS_CONSTANT(Name, value, text) Status##Name = value,
enum Status : int32_t { ZELNET_DEVICE_STATUSES(ZELNET_STATUS_CONSTANT) };
#undef ZELNET_STATUS_CONSTANT
// Field 0 of the answer that accepts a connection, as a number.
constexpr int32_t ConnectAccepted = [] {
  int32_t value = 0;
  for (const char c : zelnet::ConnectAccepted) value = value * 10 + (c - '0');
  return value;
}();

// Kind::Find, Kind::Login, ... (ZELNET_REQUEST_KINDS), in the order of the list.
#define ZELNET_KIND_ENUMERATOR(Name, text, label) Name,
enum class Kind { ZELNET_REQUEST_KINDS(ZELNET_KIND_ENUMERATOR) Unknown };
#undef ZELNET_KIND_ENUMERATOR
// The kind's label ("find", "hwid", "keep-alive"); "unknown" for Kind::Unknown.
const char* KindName(Kind kind);

constexpr std::size_t MemorySize = ZELNET_MEMORY_SIZE;
constexpr std::size_t MaxPiece = ZELNET_MAX_PIECE;
// The most characters of a find or login request, and of its reply, that the library keeps.
constexpr std::size_t TextLimit = ZELNET_TEXT_LIMIT;
// The longest find or login text the library sends as a whole envelope, and the longest
// identifier whose reply "#0;" id ";$" it reads whole.
constexpr std::size_t MaxRequestText = TextLimit - EnvelopeOverhead;
constexpr std::size_t MaxHardwareId = TextLimit - 5;
using Memory = std::array<uint8_t, MemorySize>;

// What the server does with one request.
struct Outcome {
  enum class Action {
    Reply,          // send the reply text
    NoReply,        // keep-alive: nothing goes back
    Reject,         // not an envelope: bad input, the connection is closed
    ReplyAndClose,  // send the reply text, then close the connection (login guesses used up)
    Commit,         // a valid write, held back: the caller passes it to Commit and answers with the
                    // status that gives
  };
  Action action;
  Kind kind;
  int32_t status;  // field 0 of the reply (meaningless for NoReply and Reject)
};

// A checked write that is not yet applied.
static_assert(MemorySize <= 65536 && MaxPiece <= 255, "PendingWrite's fields hold every write");
struct PendingWrite {
  uint16_t address = 0;
  uint8_t length = 0;
  std::array<uint8_t, MaxPiece> data{};
};

// What the server knows of a connection's logins beyond the connection: a budget of refused
// logins shared by its address's connections, say.
class LoginGate {
 public:
  virtual ~LoginGate() = default;
  // Whether the connection's next login is compared at all.
  virtual bool Admits() = 0;
  // A login of the connection was compared and refused.
  virtual void Refused() = 0;
};

// Per-connection state.
struct Session {
  bool loggedIn = false;
  unsigned refusedLogins = 0;
  LoginGate* gate = nullptr;  // none: only the connection's own limit applies
};

// What saving the memory came to.
enum class SaveResult {
  Saved,    // on disk
  Refused,  // not saved, the file as it was (a full disk, a folder that refuses the new file)
  // A flush to disk failed, so whether data reported written is on disk is no longer known: no
  // write may be acknowledged any more. The file holds its previous contents...
  FlushFailedBefore,
  // ...or already the new ones (the folder's flush after the rename failed).
  FlushFailedAfter,
};
inline SaveResult SavedIf(bool saved) { return saved ? SaveResult::Saved : SaveResult::Refused; }

// What Commit gives for writes that reached the file without being known to be on disk: they are
// in the memory, and answered neither 0 nor 7 (StatusStorageFailed says "memory unchanged").
constexpr int32_t NoAnswer = -1;

struct DeviceConfig {
  std::string name = "devsim";
  std::string hardwareId = "ZN-DEVSIM-0001";
  // No secret: every login is accepted.
  std::optional<std::string> secret;
  // Refused logins a connection may make; its next login is answered 4 without a comparison and
  // the connection is closed, so guesses cost a new connection each.
  unsigned maxRefusedLogins = 5;
  // Called with the whole memory after a write changed it and before the write is acknowledged.
  std::function<SaveResult(const Memory&)> persist;
};

// Safe to use from several threads at once: a read never sees part of a write, and the memory
// changes only by whole writes, in the order in which they are applied.
class Device {
 public:
  explicit Device(DeviceConfig config, const Memory& initial = Memory{});

  // Answers one unsealed request. `reply` (reused by the caller to spare allocations) holds the
  // plain reply envelope when the action is Reply. With `deferred` given and persistence
  // configured, a valid write is not applied here: it is returned in `*deferred` with the action
  // Commit. Otherwise a write is applied (and persisted) before Handle returns, and `*deferred`,
  // when given, holds it all the same.
  Outcome Handle(Session& session, std::string_view request, std::string& reply,
                 PendingWrite* deferred = nullptr);

  // Applies the writes in order and persists the result once: a group of writes costs one save.
  // StatusOk when the memory file (if any) took them all; StatusStorageFailed when it did not,
  // and then none of them is applied. Once a flush has failed (DurabilityLost), every later group
  // gets StatusStorageFailed at once, and the group whose flush failed after its rename gets
  // NoAnswer: the file and the memory hold it, unacknowledged. Calls are serialised; reads go on
  // meanwhile and see the memory from before the group until it is saved.
  int32_t Commit(std::span<const PendingWrite> writes);

  // A flush of the memory file failed: nothing is acknowledged any more.
  bool DurabilityLost() const { return durabilityLost_.load(); }

  // The plain reply carrying only a status.
  static void StatusReply(int32_t status, std::string& reply);

  Memory Contents() const;

  // Whether a name, hardware identifier or secret reaches the device unchanged through the
  // envelope's field splitting (no blanks, ";", zero bytes or leading quote; short enough for the
  // library's TextLimit-character requests and replies).
  static bool UsableRequestText(std::string_view text);
  static bool UsableHardwareId(std::string_view text);

 private:
  Outcome Find(std::string_view request, std::string& reply);
  Outcome Login(Session& session, std::string_view request, std::string& reply);
  Outcome Read(const Session& session, std::string_view request, std::string& reply);
  Outcome Write(const Session& session, std::string_view request, std::string& reply,
                PendingWrite* deferred);

  DeviceConfig config_;
  const std::string hardwareIdReply_;
  mutable std::mutex memoryLock_;  // guards memory_ for the length of one copy in or out
  Memory memory_;
  std::mutex commitLock_;
  std::atomic<bool> durabilityLost_{false};  // one save at a time, in the order the groups were committed
};

// Equal texts, in a time that depends on the length of `secret` only.
bool ConstantTimeEquals(std::string_view candidate, std::string_view secret);

}  // namespace zelnet::devsim
