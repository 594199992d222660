#include "tools/devsim/Device.h"

#include <algorithm>
#include <cstring>

#include "transport/AES.h"
#include "transport/Errors.h"
#include "transport/NetProtocol.h"
#include "transport/Requests.h"

namespace zelnet::devsim {
namespace {

// The kinds the device answers; fields 0 and 1 of a request must spell one of them exactly.
Kind KindOf(std::string_view tag, std::string_view digit) {
  if (tag != RequestTag) return Kind::Unknown;
  for (std::size_t i = 0; i < std::size(RequestKinds); ++i)
    if (digit == RequestKinds[i].text.substr(RequestTag.size() + 1)) return static_cast<Kind>(i);
  return Kind::Unknown;
}
Outcome Answer(Kind kind, int32_t status, std::string& reply) {
  Device::StatusReply(status, reply);
  return {Outcome::Action::Reply, kind, status};
}

// Field `index`, or false when the envelope has no such field.
bool Field(std::string_view request, int32_t index, std::string& value) {
  try {
    value = MessageField(request, index);
    return true;
  } catch (const EListError&) {
    return false;
  }
}

// True when the request is exactly BuildMessage(kind, text): the text was sent whole, not cut at a
// ";" or a blank into further fields, not quoted.
bool SentWhole(std::string_view request, std::string_view kind, std::string_view text) {
  return request.size() == kind.size() + text.size() + 4 && request[0] == '#' &&
         request.substr(1, kind.size()) == kind && request[kind.size() + 1] == ';' &&
         request.substr(kind.size() + 2, text.size()) == text &&
         request.substr(request.size() - 2) == ";$";
}

// Address and length of a memory request (fields 2 and 3), checked against MemorySize.
std::optional<int32_t> AddressAndLength(std::string_view request, int32_t& address,
                                        int32_t& length) {
  FieldValue fields[4];  // one scan for both
  if (MessageFields(request, 4, fields) < 4 || !TryStrToInt(fields[2].View(), address) ||
      !TryStrToInt(fields[3].View(), length))
    return StatusBadRequest;
  if (address < 0 || length < 1 || length > static_cast<int32_t>(MaxPiece) ||
      static_cast<int64_t>(address) + length > static_cast<int64_t>(MemorySize))
    return StatusOutOfRange;
  return std::nullopt;
}

}  // namespace

const char* KindName(Kind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // Labels are literals in the list, so each view ends at a zero byte.
  return index < std::size(RequestKinds) ? RequestKinds[index].label.data() : "unknown";
}

bool ConstantTimeEquals(std::string_view candidate, std::string_view secret) {
  // Every byte of the secret is looked at whatever the candidate holds; the compiler cannot stop
  // early on an OR accumulator.
  unsigned diff = candidate.size() == secret.size() ? 0u : 1u;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const unsigned char c = i < candidate.size() ? static_cast<unsigned char>(candidate[i]) : 0u;
    diff |= c ^ static_cast<unsigned char>(secret[i]);
  }
  return diff == 0;
}

bool Device::UsableRequestText(std::string_view text) {
  if (text.empty() || text.size() > MaxRequestText) return false;
  try {
    return MessageField(BuildMessage(LoginKind, text), 2) == text;
  } catch (const EZelNetError&) {
    return false;
  }
}

bool Device::UsableHardwareId(std::string_view text) {
  if (text.empty() || text.size() > MaxHardwareId) return false;
  try {
    return MessageField(BuildMessage("0", text), 1) == text;
  } catch (const EZelNetError&) {
    return false;
  }
}

Device::Device(DeviceConfig config, const Memory& initial)
    : config_(std::move(config)),
      hardwareIdReply_(BuildMessage("0", config_.hardwareId)),
      memory_(initial) {}

void Device::StatusReply(int32_t status, std::string& reply) {
  reply = '#';
  reply += std::to_string(status);
  reply += ";$";
}

Memory Device::Contents() const {
  std::lock_guard lock(memoryLock_);
  return memory_;
}

int32_t Device::Commit(std::span<const PendingWrite> writes) {
  std::lock_guard order(commitLock_);
  Memory next = Contents();
  for (const PendingWrite& w : writes)
    std::memcpy(next.data() + w.address, w.data.data(), w.length);
  if (durabilityLost_) return StatusStorageFailed;
  // Saved before anyone can read it: a read never returns what a crash could still undo.
  int32_t status = StatusOk;
  switch (config_.persist ? config_.persist(next) : SaveResult::Saved) {
    case SaveResult::Saved:
      break;
    case SaveResult::Refused:
      return StatusStorageFailed;
    case SaveResult::FlushFailedBefore:
      durabilityLost_ = true;
      return StatusStorageFailed;
    case SaveResult::FlushFailedAfter:
      // The file holds the group: so does the memory, and a restart finds what a read saw.
      durabilityLost_ = true;
      status = NoAnswer;
      break;
  }
  std::lock_guard lock(memoryLock_);
  memory_ = next;
  return status;
}

Outcome Device::Handle(Session& session, std::string_view request, std::string& reply,
                       PendingWrite* deferred) {
  reply.clear();
  if (!IsEnvelope(request)) return {Outcome::Action::Reject, Kind::Unknown, StatusBadRequest};
  std::string tag, digit;
  try {
    FirstTwoFields(request, tag, digit);
  } catch (const EListError&) {
    return Answer(Kind::Unknown, StatusBadRequest, reply);
  }
  switch (KindOf(tag, digit)) {
    case Kind::Find:
      return Find(request, reply);
    case Kind::Login:
      return Login(session, request, reply);
    case Kind::HardwareId:
      reply = hardwareIdReply_;  // into the caller's buffer: no allocation per request
      return {Outcome::Action::Reply, Kind::HardwareId, StatusOk};
    case Kind::Read:
      return Read(session, request, reply);
    case Kind::Write:
      return Write(session, request, reply, deferred);
    case Kind::Logout:
      session.loggedIn = false;
      return Answer(Kind::Logout, StatusOk, reply);
    case Kind::KeepAlive:
      return {Outcome::Action::NoReply, Kind::KeepAlive, StatusOk};
    case Kind::Connect:
      reply = ConnectAnswer;
      return {Outcome::Action::Reply, Kind::Connect, ConnectAccepted};
    case Kind::Unknown:
      break;
  }
  return Answer(Kind::Unknown, StatusBadRequest, reply);
}

Outcome Device::Find(std::string_view request, std::string& reply) {
  std::string text;
  if (!Field(request, 2, text)) return Answer(Kind::Find, StatusBadRequest, reply);
  const bool match = SentWhole(request, FindKind, text) && text == config_.name;
  return Answer(Kind::Find, match ? StatusOk : StatusNotFound, reply);
}

Outcome Device::Login(Session& session, std::string_view request, std::string& reply) {
  if (session.refusedLogins >= config_.maxRefusedLogins) {
    session.loggedIn = false;
    Answer(Kind::Login, StatusLoginRefused, reply);
    return {Outcome::Action::ReplyAndClose, Kind::Login, StatusLoginRefused};
  }
  std::string text;
  if (!Field(request, 2, text)) {
    session.loggedIn = false;
    return Answer(Kind::Login, StatusBadRequest, reply);
  }
  bool accepted = true;
  if (config_.secret) {
    if (session.gate != nullptr && !session.gate->Admits()) {
      session.loggedIn = false;
      ++session.refusedLogins;
      return Answer(Kind::Login, StatusLoginRefused, reply);
    }
    // Both tests always run, so the time does not tell which one failed.
    const bool whole = SentWhole(request, LoginKind, text);
    const bool equal = ConstantTimeEquals(text, *config_.secret);
    accepted = whole & equal;
    if (!accepted && session.gate != nullptr) session.gate->Refused();
  }
  session.loggedIn = accepted;
  if (!accepted) ++session.refusedLogins;
  return Answer(Kind::Login, accepted ? StatusOk : StatusLoginRefused, reply);
}

Outcome Device::Read(const Session& session, std::string_view request, std::string& reply) {
  if (!session.loggedIn) return Answer(Kind::Read, StatusLoginRequired, reply);
  int32_t address = 0, length = 0;
  if (auto refused = AddressAndLength(request, address, length))
    return Answer(Kind::Read, *refused, reply);
  std::array<uint8_t, MaxPiece> piece;
  {
    std::lock_guard lock(memoryLock_);
    std::memcpy(piece.data(), memory_.data() + address, static_cast<std::size_t>(length));
  }
  reply = "#0;";
  AppendHex(reply, piece.data(), static_cast<std::size_t>(length));
  reply += ";$";
  return {Outcome::Action::Reply, Kind::Read, StatusOk};
}

Outcome Device::Write(const Session& session, std::string_view request, std::string& reply,
                      PendingWrite* deferred) {
  if (!session.loggedIn) return Answer(Kind::Write, StatusLoginRequired, reply);
  int32_t address = 0, length = 0;
  if (auto refused = AddressAndLength(request, address, length))
    return Answer(Kind::Write, *refused, reply);
  std::string hex;
  if (!Field(request, 4, hex) || hex.size() != 2 * static_cast<std::size_t>(length))
    return Answer(Kind::Write, StatusBadRequest, reply);
  PendingWrite write;
  write.address = static_cast<uint16_t>(address);
  write.length = static_cast<uint8_t>(length);
  try {
    HexPairsToBytes(hex, static_cast<std::size_t>(length), write.data.data());
  } catch (const EConvertError&) {
    return Answer(Kind::Write, StatusBadRequest, reply);
  }
  // The caller learns the range of a write applied here too.
  if (deferred != nullptr) *deferred = write;
  if (deferred != nullptr && config_.persist)
    return {Outcome::Action::Commit, Kind::Write, StatusOk};
  if (!config_.persist) {
    std::lock_guard lock(memoryLock_);
    std::memcpy(memory_.data() + address, write.data.data(), write.length);
    return Answer(Kind::Write, StatusOk, reply);
  }
  const int32_t status = Commit(std::span(&write, 1));
  if (status == NoAnswer) return {Outcome::Action::NoReply, Kind::Write, status};
  return Answer(Kind::Write, status, reply);
}

}  // namespace zelnet::devsim
