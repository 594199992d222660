// The connection's waits: milliseconds left before a deadline, and a wait as the reasons say it.
#pragma once

#include <chrono>
#include <string>

namespace zelnet {

using WaitClock = std::chrono::steady_clock;

// Whole milliseconds left before the deadline, rounded up; 0 once it passed.
inline int MsLeft(WaitClock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - WaitClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// "5 s".
inline std::string Seconds(int ms) { return std::to_string(ms / 1000) + " s"; }

}  // namespace zelnet
