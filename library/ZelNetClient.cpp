// The exports. Each checks its arguments, builds one request, hands it to ActiveClient and reads
// the reply; every failure becomes a result code, nothing thrown ever leaves a function here.
#include "include/ZelNetClient.h"

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "library/ActiveClient.h"
#include "transport/AES.h"
#include "transport/Errors.h"
#include "transport/NetProtocol.h"
#include "transport/Requests.h"

namespace zelnet {

Tclient* ActiveClient = nullptr;

void DestroyActiveClient() noexcept {
  try {
    delete ActiveClient;
  } catch (...) {
  }
  ActiveClient = nullptr;
}

namespace {

constexpr std::size_t TextLimit = ZELNET_TEXT_LIMIT;
constexpr int32_t MemorySize = ZELNET_MEMORY_SIZE;
constexpr int32_t MaxPiece = ZELNET_MAX_PIECE;
constexpr std::size_t MaxHardwareId = ZELNET_HWID_BUFFER - 1;

std::string_view Cut(std::string_view text, std::size_t limit = TextLimit) {
  return text.substr(0, limit);
}

std::string_view CallerText(const char* text) {
  return text == nullptr ? std::string_view() : std::string_view(text);
}

// "%d;%d" of the address and length, and a last ";" for writes.
std::string AddressAndLength(int32_t address, int32_t length, bool trailingSemicolon) {
  char text[32];
  char* end = std::to_chars(text, text + 12, address).ptr;
  *end++ = ';';
  end = std::to_chars(end, end + 12, length).ptr;
  if (trailingSemicolon) *end++ = ';';
  return std::string(text, end);
}

// Field 0 of a reply read as the status (and field 1 kept when `data` is given).
int32_t ReplyStatus(std::string_view reply, FieldValue* data = nullptr) {
  FieldValue fields[2];
  const int32_t seen = MessageFields(reply, data != nullptr ? 2 : 1, fields);
  if (seen < 1) throw EListError(0);
  const int32_t status = StrToInt(fields[0].View());
  if (data != nullptr && status == 0) {
    if (seen < 2) throw EListError(1);
    *data = std::move(fields[1]);
  }
  return status;
}

enum class Output { None, HardwareId };

// The request pattern of find, login, hardware identifier and logout. For the hardware identifier,
// field 1 of a status-0 reply goes into `dest`.
int32_t DeviceRequest(std::string_view kind, std::string_view payload, Output output = Output::None,
                      char* dest = nullptr) {
  int32_t result = 1;
  if (dest != nullptr) dest[0] = '\0';
  try {
    const std::string request(Cut(BuildMessage(kind, payload)));
    if (ActiveClient == nullptr) return result;
    try {
      const std::string full = ActiveClient->Transact(request);
      const std::string_view reply = Cut(full);
      if (reply.empty()) return result;
      FieldValue id;
      const int32_t status = ReplyStatus(reply, output == Output::HardwareId ? &id : nullptr);
      if (output == Output::HardwareId && status == 0 && dest != nullptr) {
        const std::string_view text = id.View().substr(0, MaxHardwareId);
        if (!text.empty()) std::memcpy(dest, text.data(), text.size());
        dest[text.size()] = '\0';
      }
      result = status;
    } catch (...) {
      ActiveClient->Close();
    }
  } catch (...) {
  }
  return result;
}

bool InBounds(int32_t address, int32_t length) {
  return static_cast<int64_t>(address) + length <= MemorySize && length <= MaxPiece;
}

}  // namespace
}  // namespace zelnet

using namespace zelnet;

extern "C" {

ZELNET_API int32_t ZELNET_CALL ZelNetConnect(const char* host, int32_t port) {
  bool connected = false;
  try {
    DestroyActiveClient();
    ActiveClient = new Tclient();
    if (port > 65535 || host == nullptr) return 1;
    const std::string hostText(Cut(host));
    if (ActiveClient->Open(port, hostText) != 0) return 1;
    connected = true;
    const std::string reply = ActiveClient->Transact(ConnectRequest);
    return MessageField(reply, 0) == ConnectAccepted ? 0 : 12;
  } catch (...) {
    // No code of its own: before the connection was made it is 1, after it 12.
    return connected ? 12 : 1;
  }
}

ZELNET_API int32_t ZELNET_CALL ZelNetDisConnect(void) {
  if (ActiveClient == nullptr) return 1;
  try {
    return ActiveClient->Close();
  } catch (...) {
    return 11;
  }
}

ZELNET_API int32_t ZELNET_CALL ZelNetFind(const char* text) {
  return DeviceRequest(FindKind, CallerText(text));
}

ZELNET_API int32_t ZELNET_CALL ZelNetLogin(const char* text) {
  return DeviceRequest(LoginKind, CallerText(text));
}

ZELNET_API int32_t ZELNET_CALL ZelNetGetHardwareID(char* dest) {
  return DeviceRequest(HardwareIdKind, HardwareIdPayload, Output::HardwareId, dest);
}

ZELNET_API int32_t ZELNET_CALL ZelNetLogout(void) {
  return DeviceRequest(LogoutKind, LogoutPayload);
}

ZELNET_API int32_t ZELNET_CALL ZelNetRead(int32_t address, int32_t length, unsigned char* dest) {
  int32_t result = 1;
  if (dest != nullptr) dest[0] = 0;
  if (!InBounds(address, length) || (dest == nullptr && length > 0)) return 10;
  try {
    const std::string request = BuildMessage(ReadKind, AddressAndLength(address, length, false));
    if (ActiveClient == nullptr) return result;
    try {
      const std::string reply = ActiveClient->Transact(request);
      if (reply.empty()) return result;
      FieldValue data;
      const int32_t status = ReplyStatus(reply, &data);
      if (status != 0) return status;
      if (length > 0) {
        // Converted apart from dest, which is touched only once every byte arrived whole.
        uint8_t bytes[MaxPiece];
        HexPairsToBytes(data.View(), static_cast<std::size_t>(length), bytes);
        std::memcpy(dest, bytes, static_cast<std::size_t>(length));
      }
      result = status;
    } catch (...) {
      ActiveClient->Close();
    }
  } catch (...) {
  }
  return result;
}

ZELNET_API int32_t ZELNET_CALL ZelNetWrite(int32_t address, int32_t length,
                                           const unsigned char* src) {
  int32_t result = 1;
  if (!InBounds(address, length) || length <= 0 || src == nullptr) return 10;
  try {
    std::string payload = AddressAndLength(address, length, true);
    AppendHex(payload, src, static_cast<std::size_t>(length));
    const std::string request = BuildMessage(WriteKind, payload);
    // Long negative addresses make a request whose sealed form would not fit one frame.
    if (request.size() > MaxPlainText) return 10;
    if (ActiveClient == nullptr) return result;
    try {
      const std::string reply = ActiveClient->Transact(request);
      if (!reply.empty()) result = ReplyStatus(reply);
    } catch (...) {
      ActiveClient->Close();
    }
  } catch (...) {
  }
  return result;
}

}  // extern "C"
