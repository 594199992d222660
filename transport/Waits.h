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

// "5 s", "0.25 s", "1.5 s": the waits as a person sets them.
inline std::string Seconds(int ms) {
  std::string text = std::to_string(ms / 1000);
  if (const int rest = ms % 1000; rest != 0) {
    std::string fraction = std::to_string(1000 + rest).substr(1);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  return text + " s";
}

}  // namespace zelnet
