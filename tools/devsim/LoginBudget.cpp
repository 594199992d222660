#include "tools/devsim/LoginBudget.h"

namespace zelnet::devsim {
namespace {

// Addresses kept before the ones that are over are forgotten.
constexpr std::size_t PruneAbove = 4096;

}  // namespace

bool LoginBudget::Admits(const std::string& address, Clock::time_point now) {
  if (!Enabled()) return true;
  std::lock_guard hold(lock_);
  const auto found = entries_.find(address);
  return found == entries_.end() || found->second.blockedUntil <= now;
}

bool LoginBudget::Refused(const std::string& address, Clock::time_point now) {
  if (!Enabled()) return false;
  std::lock_guard hold(lock_);
  if (entries_.size() > PruneAbove) Prune(now);
  Entry& entry = entries_[address];
  if (entry.refused == 0 || now - entry.windowStart >= period_) {
    entry.windowStart = now;
    entry.refused = 0;
  }
  if (++entry.refused < maxRefused_ || entry.blockedUntil > now) return false;
  entry.blockedUntil = now + period_;
  entry.refused = 0;  // the next window begins once the block is over
  return true;
}

void LoginBudget::Prune(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& entry = it->second;
    if (entry.blockedUntil <= now && now - entry.windowStart >= period_)
      it = entries_.erase(it);
    else
      ++it;
  }
}

}  // namespace zelnet::devsim
