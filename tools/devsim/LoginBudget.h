// Refused logins counted per client address across its connections: the per-connection limit
// alone lets a client guess as fast as it reconnects.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zelnet::devsim {

class LoginBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // After `maxRefused` refused logins from one address within `period`, that address's logins are
  // answered 4 without comparison for one `period`. 0: no budget (every login is compared).
  LoginBudget(unsigned maxRefused, std::chrono::milliseconds period)
      : maxRefused_(maxRefused), period_(period) {}

  bool Enabled() const { return maxRefused_ > 0; }
  // Whether a login from `address` is compared at all at `now`.
  bool Admits(const std::string& address, Clock::time_point now);
  // Counts a refused login; true when it used up the budget, which happens at most once per
  // address and period (the moment to log it).
  bool Refused(const std::string& address, Clock::time_point now);

  unsigned MaxRefused() const { return maxRefused_; }
  std::chrono::milliseconds Period() const { return period_; }

 private:
  struct Entry {
    Clock::time_point windowStart;
    unsigned refused = 0;
    Clock::time_point blockedUntil;
  };
  // Forgets the addresses whose window and block are over, when there are many.
  void Prune(Clock::time_point now);

  const unsigned maxRefused_;
  const std::chrono::milliseconds period_;
  std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace zelnet::devsim
