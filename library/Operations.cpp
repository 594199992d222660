// Every request takes one path (Exchange): result 1 without a client, the transaction, the status
// of the reply, and the connection closed when the reply cannot be used.
#include "library/Operations.h"

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "include/ZelNetClient.h"
#include "transport/AES.h"
#include "transport/Errors.h"
#include "transport/NetProtocol.h"
#include "transport/Requests.h"

namespace zelnet {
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

std::string Number(int64_t n) { return std::to_string(n); }

// "%d;%d" of the address and length, and a last ";" for writes.
std::string AddressAndLength(int32_t address, int32_t length, bool trailingSemicolon) {
  char text[32];
  char* end = std::to_chars(text, text + 12, address).ptr;
  *end++ = ';';
  end = std::to_chars(end, end + 12, length).ptr;
  if (trailingSemicolon) *end++ = ';';
  return std::string(text, end);
}

// The one difference between request kinds in how a reply is read. The device requests' replies
// are cut at the text limit (255 characters) like their requests; a read's reply is not, since
// 128 bytes take 256 hexadecimal digits on their own.
enum class ReplyCut { AtTextLimit, None };

// What a status-0 reply must carry in field 1.
enum class Data { None, Required };

// One request on `client`. An exchange that gave no reply gives 1 (13 when it failed and closed
// the connection) with the transport's reason. Field 0 of a reply is the status; for status 0 and
// Data::Required, field 1 goes to `use`. 1 without a client or with an empty reply; when the reply
// cannot be read or `use` throws, the connection is closed and the result is 1.
template <typename Use>
int32_t Exchange(Tclient* client, const std::string& request, ReplyCut cut, Data data, Reason& why,
                 Use&& use) {
  if (client == nullptr) {
    why.Set("not connected");
    return ZELNET_ERR_NO_ANSWER;
  }
  // Why the reply could not be used, named by step: a reason never quotes the reply, which may
  // echo what the host sent.
  const char* step = "reply could not be read";
  try {
    const ExchangeResult result = client->Exchange(request);
    if (result.outcome != ExchangeResult::Outcome::Reply) {
      why.Set(client->Reason());
      return result.outcome == ExchangeResult::Outcome::Failed ? ZELNET_ERR_EXCHANGE
                                                               : ZELNET_ERR_NO_ANSWER;
    }
    const std::string& full = result.reply;
    const std::string_view reply =
        cut == ReplyCut::AtTextLimit ? Cut(full) : std::string_view(full);
    if (reply.empty()) {
      why.Set("reply is empty");
      return ZELNET_ERR_NO_ANSWER;
    }
    if (cut == ReplyCut::AtTextLimit && full.size() > TextLimit)
      step = "reply is longer than the text limit";
    else if (!IsEnvelope(reply))
      step = "reply is not an envelope";
    else
      step = "reply has no status";
    FieldValue fields[2];
    const int32_t seen = MessageFields(reply, data == Data::Required ? 2 : 1, fields);
    if (seen < 1) throw EListError(0);
    if (IsEnvelope(reply)) step = "reply status is not an integer";
    const int32_t status = StrToInt(fields[0].View());
    if (status == 0 && data == Data::Required) {
      step = "reply carries no data";
      if (seen < 2) throw EListError(1);
      step = "reply data is malformed";
      use(fields[1].View());
    }
    if (status != 0) why.Set("device status " + Number(status));
    return status;
  } catch (...) {
    try {
      client->Close();
    } catch (...) {
    }
    why.Set(step);
    return ZELNET_ERR_NO_ANSWER;
  }
}

int32_t Exchange(Tclient* client, const std::string& request, ReplyCut cut, Reason& why) {
  return Exchange(client, request, cut, Data::None, why, [](std::string_view) {});
}

// Runs the building of a request and its exchange; what throws there (only a request that could
// not be built, before anything was sent: Exchange catches the rest) gives 1.
template <typename Request>
int32_t Guarded(Reason& why, Request&& request) noexcept {
  try {
    return request();
  } catch (...) {
    why.Set("out of memory");
    return ZELNET_ERR_NO_ANSWER;
  }
}

// find, login, logout: the request cut at the text limit, the reply too.
int32_t DeviceRequest(Tclient* client, std::string_view kind, std::string_view payload,
                      Reason& why) noexcept {
  return Guarded(why, [&]() -> int32_t {
    return Exchange(client, std::string(Cut(BuildMessage(kind, payload))), ReplyCut::AtTextLimit,
                    why);
  });
}

bool InBounds(int32_t address, int32_t length) {
  return static_cast<int64_t>(address) + length <= MemorySize && length <= MaxPiece;
}

void OutOfBounds(int32_t address, int32_t length, Reason& why) {
  if (length > MaxPiece)
    why.Set("length " + Number(length) + " is above " + Number(MaxPiece));
  else
    why.Set("address " + Number(address) + " + length " + Number(length) + " is past " +
            Number(MemorySize));
}

}  // namespace

int32_t ConnectClient(Tclient& client, const char* host, int32_t port, Reason& why) noexcept {
  bool connected = false;
  try {
    if (port > 65535 || host == nullptr) {
      why.Set(host == nullptr ? "no host" : "port " + Number(port) + " is above 65535");
      return ZELNET_ERR_NO_ANSWER;
    }
    const std::string hostText(Cut(host));
    if (client.Open(port, hostText) != 0) {
      why.Set(client.Reason());
      return ZELNET_ERR_NO_ANSWER;
    }
    connected = true;
    const ExchangeResult result = client.Exchange(ConnectRequest);
    if (result.outcome == ExchangeResult::Outcome::Reply &&
        MessageField(result.reply, 0) == ConnectAccepted)
      return ZELNET_OK;
    switch (client.LastFault()) {
      case Tclient::Fault::None:
        why.Set("connect request not accepted");
        break;
      case Tclient::Fault::NoReply:
        why.Set(client.Reason() + " to the connect request");
        break;
      case Tclient::Fault::NotAFrame:
        why.Set("the server's answer is not a frame of this protocol (is the port right?)");
        break;
      default:
        why.Set("connect request not answered: " + client.Reason());
    }
    return ZELNET_ERR_REFUSED;
  } catch (...) {
    // No code of its own: before the connection was made it is 1, after it 12.
    why.Set(connected ? "connect request not answered" : "no connection");
    return connected ? ZELNET_ERR_REFUSED : ZELNET_ERR_NO_ANSWER;
  }
}

int32_t CloseClient(Tclient& client, Reason& why) noexcept {
  try {
    const bool open = client.HasOpenSocket();
    const int32_t result = client.Close();
    if (result != 0) why.Set(open ? "closing the socket failed" : "no open connection");
    return result;
  } catch (...) {
    why.Set("closing the socket failed");
    return ZELNET_ERR_NOT_OPEN;
  }
}

int32_t FindOn(Tclient* client, const char* text, Reason& why) noexcept {
  return DeviceRequest(client, FindKind, CallerText(text), why);
}

int32_t LoginOn(Tclient* client, const char* text, Reason& why) noexcept {
  return DeviceRequest(client, LoginKind, CallerText(text), why);
}

int32_t LogoutOn(Tclient* client, Reason& why) noexcept {
  return DeviceRequest(client, LogoutKind, LogoutPayload, why);
}

int32_t HardwareIdOn(Tclient* client, char* dest, Reason& why) noexcept {
  if (dest != nullptr) dest[0] = '\0';
  return Guarded(why, [&]() -> int32_t {
    return Exchange(client, std::string(Cut(BuildMessage(HardwareIdKind, HardwareIdPayload))),
                    ReplyCut::AtTextLimit, Data::Required, why, [dest](std::string_view id) {
                      if (dest == nullptr) return;
                      const std::string_view text = id.substr(0, MaxHardwareId);
                      if (!text.empty()) std::memcpy(dest, text.data(), text.size());
                      dest[text.size()] = '\0';
                    });
  });
}

int32_t ReadOn(Tclient* client, int32_t address, int32_t length, unsigned char* dest,
               Reason& why) noexcept {
  if (dest != nullptr) dest[0] = 0;
  if (!InBounds(address, length)) {
    OutOfBounds(address, length, why);
    return ZELNET_ERR_ARGUMENTS;
  }
  if (dest == nullptr && length > 0) {
    why.Set("no buffer for the data");
    return ZELNET_ERR_ARGUMENTS;
  }
  return Guarded(why, [&]() -> int32_t {
    const std::string request = BuildMessage(ReadKind, AddressAndLength(address, length, false));
    return Exchange(client, request, ReplyCut::None, Data::Required, why,
                    [&](std::string_view hex) {
                      if (length <= 0) return;
                      // Converted apart from dest, which is touched only once every byte
                      // arrived whole.
                      uint8_t bytes[MaxPiece];
                      HexPairsToBytes(hex, static_cast<std::size_t>(length), bytes);
                      std::memcpy(dest, bytes, static_cast<std::size_t>(length));
                    });
  });
}

int32_t WriteOn(Tclient* client, int32_t address, int32_t length, const unsigned char* src,
                Reason& why) noexcept {
  if (!InBounds(address, length)) {
    OutOfBounds(address, length, why);
    return ZELNET_ERR_ARGUMENTS;
  }
  if (length <= 0 || src == nullptr) {
    why.Set(src == nullptr ? "no data to write" : "length " + Number(length) + " is below 1");
    return ZELNET_ERR_ARGUMENTS;
  }
  return Guarded(why, [&]() -> int32_t {
    std::string payload = AddressAndLength(address, length, true);
    AppendHex(payload, src, static_cast<std::size_t>(length));
    const std::string request = BuildMessage(WriteKind, payload);
    // Long negative addresses make a request whose sealed form would not fit one frame.
    if (request.size() > MaxPlainText) {
      why.Set("address " + Number(address) + " makes the request too long for one frame");
      return ZELNET_ERR_ARGUMENTS;
    }
    return Exchange(client, request, ReplyCut::None, why);
  });
}

}  // namespace zelnet
