// The exports as the tests drive them: the classic functions, or one session's. The same tables
// of cases run through both; ZELNET_TEST_DRIVER=session in the environment picks the sessions.
#pragma once

#include <cstdint>
#include <string>

namespace zelnet::test {

class Driver {
 public:
  virtual ~Driver() = default;
  // Classic: ZelNetConnect. Session: closes the session it has, then opens a new one.
  virtual int32_t Connect(const char* host, int32_t port) = 0;
  // Classic: ZelNetDisConnect. Session: ZelNetSessionClose, and the session is forgotten (later
  // calls pass a null session).
  virtual int32_t Disconnect() = 0;
  virtual int32_t Find(const char* text) = 0;
  virtual int32_t Login(const char* text) = 0;
  virtual int32_t HardwareId(char* dest) = 0;
  virtual int32_t Logout() = 0;
  virtual int32_t Read(int32_t address, int32_t length, unsigned char* dest) = 0;
  virtual int32_t Write(int32_t address, int32_t length, const unsigned char* src) = 0;
  // The reason for the last non-zero result.
  virtual std::string Reason() = 0;
  // A failed classic connect keeps its client (and socket) until the next connect; a failed
  // session open leaves nothing.
  virtual bool Classic() const = 0;
};

Driver& Exports();

}  // namespace zelnet::test
