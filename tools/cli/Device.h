// The device behind one session of the library, driven through the public C interface exactly as
// a host drives it. Every call returns the operation's name and the library's result unchanged;
// reading and writing more than one piece stops at the first piece that fails.
//
// Each call runs on a thread of its own while the calling thread waits for it, so that Ctrl-C
// (while a platform::InterruptCatcher lives) ends the wait at once: the step is then
// `interrupted`, the session is given up (closed once the library returns) and the tool is no
// longer connected.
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
  std::string reason;        // the library's reason for a failure; empty when it gave none
  bool interrupted = false;  // Ctrl-C ended the wait; result is 1
  bool Ok() const { return result == ZELNET_OK; }
};

// Every wait of the connections made from now on, in milliseconds (ZELNET_MIN_WAIT_MS to
// ZELNET_MAX_WAIT_MS): each reply, each frame going out, and the connect, which the library
// bounds at 5 s of its own. 0: the library's 5 s for each.
void SetTimeout(int ms);

// Replaces the current session, if any, with a new one.
Step Connect(const std::string& host, int port);
// Closes the current session: 0, or 11 when there is none.
Step Disconnect();
Step Find(const std::string& text);
Step Login(const std::string& secret);
Step HardwareId(std::string& id);
Step Logout();
// `bytes` holds the whole range only when every piece was read.
Step Read(int address, int length, std::vector<uint8_t>& bytes);
Step Write(int address, std::span<const uint8_t> bytes);

}  // namespace zelnet::cli
