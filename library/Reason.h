// The one-line reason for a failed call, kept where the host can ask for it: per session, and
// per thread for the classic exports. A fixed buffer, so that keeping one costs no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelnet {

class Reason {
 public:
  void Set(std::string_view text) noexcept;
  std::string_view View() const { return std::string_view(text_, length_); }

  // Copies at most size - 1 characters and a zero into dest (nothing when dest is null or size
  // is not positive); returns the length of the whole text.
  int32_t CopyTo(char* dest, int32_t size) const noexcept;

 private:
  char text_[400] = {};  // a 255-character host name and its words fit
  std::size_t length_ = 0;
};

// The calling thread's reason: the classic exports' and that of calls that got no session.
Reason& ThreadReason() noexcept;

}  // namespace zelnet
