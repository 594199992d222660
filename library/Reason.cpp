#include "library/Reason.h"

#include <algorithm>
#include <cstring>

namespace zelnet {

void Reason::Set(std::string_view text) noexcept {
  length_ = std::min(text.size(), sizeof text_);
  if (length_ != 0) std::memcpy(text_, text.data(), length_);
}

int32_t Reason::CopyTo(char* dest, int32_t size) const noexcept {
  if (dest != nullptr && size > 0) {
    const std::size_t n = std::min(length_, static_cast<std::size_t>(size) - 1);
    if (n != 0) std::memcpy(dest, text_, n);
    dest[n] = '\0';
  }
  return static_cast<int32_t>(length_);
}

}  // namespace zelnet
