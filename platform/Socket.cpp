// The half of the socket layer that is the same on every platform.
#include "platform/Socket.h"

#include <cstring>

namespace zelnet::platform {

IpAddress IpAddress::V4(uint32_t networkOrder) {
  IpAddress address;
  std::memcpy(address.bytes, &networkOrder, 4);
  return address;
}

bool IpAddress::Unspecified() const {
  const std::size_t size = family == Family::V4 ? 4 : 16;
  for (std::size_t i = 0; i < size; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

}  // namespace zelnet::platform
