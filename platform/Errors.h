// Failures of the platform layer. The layers above translate them where the message they are
// known by is their own (the connection's timer error).
#pragma once

#include <stdexcept>
#include <string>

namespace zelnet::platform {

class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The system has no timer to give, or would not start one; why names the call that failed and
// the system's error.
class TimerUnavailable : public PlatformError {
 public:
  explicit TimerUnavailable(const std::string& why) : PlatformError("no timer available: " + why) {}
};

// The platform's block cipher failed (it never should with a valid key).
class CipherFailure : public PlatformError {
 public:
  explicit CipherFailure(const std::string& what) : PlatformError("AES-128: " + what) {}
};

}  // namespace zelnet::platform
