#include "tools/common/Descriptor.h"

#include <io.h>

namespace zelnet::tools {

// _write takes an unsigned count: a long buffer goes in pieces.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const unsigned piece = size > 65536 ? 65536u : static_cast<unsigned>(size);
    const int n = _write(fd, data, piece);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace zelnet::tools
