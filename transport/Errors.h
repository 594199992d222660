// Errors raised inside the library. They carry the exact messages the library is known by;
// none of them ever crosses the C boundary (the exports turn them into result codes).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace zelnet {

class EZelNetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// MessageField asked for a field that the envelope does not have.
class EListError : public EZelNetError {
 public:
  explicit EListError(int32_t index)
      : EZelNetError("List index out of bounds (" + std::to_string(index) + ")") {}
};

// A text that does not match the integer rule (statuses, hexadecimal pairs).
class EConvertError : public EZelNetError {
 public:
  explicit EConvertError(const std::string& text)
      : EZelNetError("'" + text + "' is not a valid integer value") {}
};

// DecryptString was given fewer bytes than the 4-byte length header.
class EReadError : public EZelNetError {
 public:
  EReadError() : EZelNetError("Stream read error") {}
};

// DecryptString was given no block, or bytes that are not whole 16-byte blocks.
class EAESError : public EZelNetError {
 public:
  EAESError() : EZelNetError("Invalid buffer size for decryption") {}
};

// The keep-alive timer could not be started. The message is the library's own; Cause says which
// system call failed and the system's error, for the reason a host reads.
class ETimerError : public EZelNetError {
 public:
  explicit ETimerError(std::string cause)
      : EZelNetError("Not enough timers available"), cause_(std::move(cause)) {}
  const std::string& Cause() const noexcept { return cause_; }

 private:
  std::string cause_;
};

// A sealed text too long for one frame; it is refused, never written past the frame.
class EFrameError : public EZelNetError {
 public:
  explicit EFrameError(std::size_t sealedLength)
      : EZelNetError("Sealed text of " + std::to_string(sealedLength) +
                     " characters does not fit a 560-byte frame") {}
};

}  // namespace zelnet
