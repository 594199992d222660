// Clock readings used to reseed the sealing generator.
#pragma once

#include <cstdint>

namespace zelnet::platform {

// The high-resolution performance counter; false when the platform has none.
bool ReadPerformanceCounter(uint64_t& value);

// Milliseconds since system start (wraps).
uint32_t TickCountMs();

}  // namespace zelnet::platform
