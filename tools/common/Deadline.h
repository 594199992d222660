// Waits with a limit: what is left of it for a system call that takes milliseconds.
#pragma once

#include <chrono>
#include <climits>

namespace zelnet::tools {

using Clock = std::chrono::steady_clock;

// Whole milliseconds from now until `deadline`, rounded up so that a wait for them never ends
// before it; 0 once it has passed, at most INT_MAX.
inline int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace zelnet::tools
