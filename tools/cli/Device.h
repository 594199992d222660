// The library's one connection, driven through the public C interface exactly as a host drives
// it. Every call returns the operation's name and the library's result unchanged; reading and
// writing more than one piece stops at the first piece that fails.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "include/ZelNetClient.h"

namespace zelnet::cli {

struct Step {
  std::string operation;  // what the failure line names: "read 128..255", "connect H:P"
  int32_t result = ZELNET_OK;
  std::string reason;  // the library's reason for a failure; empty when it gave none
  bool Ok() const { return result == ZELNET_OK; }
};

Step Connect(const std::string& host, int port);
Step Disconnect();
Step Find(const std::string& text);
Step Login(const std::string& secret);
Step HardwareId(std::string& id);
Step Logout();
// `bytes` holds the whole range only when every piece was read.
Step Read(int address, int length, std::vector<uint8_t>& bytes);
Step Write(int address, std::span<const uint8_t> bytes);

}  // namespace zelnet::cli
