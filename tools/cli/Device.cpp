#include "tools/cli/Device.h"

#include "include/ZelNetClient.h"
#include "tools/cli/Text.h"

namespace zelnet::cli {

namespace {

// The step, with the library's reason when it failed.
Step Made(std::string operation, int32_t result) {
  Step step{std::move(operation), result, std::string()};
  if (result != ZELNET_OK) {
    char reason[512];
    ZelNetLastErrorText(reason, static_cast<int32_t>(sizeof reason));
    step.reason = reason;
  }
  return step;
}

}  // namespace

Step Connect(const std::string& host, int port) {
  return Made("connect " + host + ":" + std::to_string(port), ZelNetConnect(host.c_str(), port));
}

Step Disconnect() { return Made("disconnect", ZelNetDisConnect()); }

Step Find(const std::string& text) { return Made("find " + text, ZelNetFind(text.c_str())); }

// The secret stays out of the operation's name: failure lines go to the terminal and to logs.
Step Login(const std::string& secret) { return Made("login", ZelNetLogin(secret.c_str())); }

Step HardwareId(std::string& id) {
  char buffer[ZELNET_HWID_BUFFER];
  const int32_t result = ZelNetGetHardwareID(buffer);
  id = result == ZELNET_OK ? buffer : "";
  return Made("hwid", result);
}

Step Logout() { return Made("logout", ZelNetLogout()); }

Step Read(int address, int length, std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> all;
  all.reserve(static_cast<std::size_t>(length));
  for (const Piece& piece : Pieces(address, length)) {
    unsigned char buffer[ZELNET_MAX_PIECE];
    const int32_t result = ZelNetRead(piece.address, piece.length, buffer);
    if (result != ZELNET_OK) return Made("read " + RangeText(piece.address, piece.length), result);
    all.insert(all.end(), buffer, buffer + piece.length);
  }
  bytes = std::move(all);
  return {"read " + RangeText(address, length), ZELNET_OK};
}

Step Write(int address, std::span<const uint8_t> bytes) {
  const int length = static_cast<int>(bytes.size());
  for (const Piece& piece : Pieces(address, length)) {
    const auto from = bytes.subspan(static_cast<std::size_t>(piece.address - address));
    const int32_t result = ZelNetWrite(piece.address, piece.length, from.data());
    if (result != ZELNET_OK) return Made("write " + RangeText(piece.address, piece.length), result);
  }
  return {"write " + RangeText(address, length), ZELNET_OK};
}

}  // namespace zelnet::cli
