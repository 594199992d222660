#include "platform/Counter.h"

#include <windows.h>

namespace zelnet::platform {

bool ReadPerformanceCounter(uint64_t& value) {
  LARGE_INTEGER counter;
  if (!QueryPerformanceCounter(&counter)) return false;
  value = static_cast<uint64_t>(counter.QuadPart);
  return true;
}

uint32_t TickCountMs() { return GetTickCount(); }

}  // namespace zelnet::platform
