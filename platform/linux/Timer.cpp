#include "platform/Timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/Errors.h"

namespace zelnet::platform {
namespace {

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One expiry at the absolute monotonic time dueMs.
bool ArmAt(int fd, int64_t dueMs) {
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(dueMs / 1000);
  when.it_value.tv_nsec = static_cast<long>(dueMs % 1000) * 1000000L;
  return timerfd_settime(fd, TFD_TIMER_ABSTIME, &when, nullptr) == 0;
}

TimerUnavailable Failed(const char* call) {
  return TimerUnavailable(std::string(call) + ": " + std::strerror(errno));
}

}  // namespace

Timer::Timer(uint32_t intervalMs, Handler handler, void* context)
    : intervalMs_(intervalMs == 0 ? 1 : intervalMs), handler_(handler), context_(context) {
  native_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (native_ < 0) throw Failed("timerfd_create");
}

Timer::~Timer() {
  if (native_ >= 0) close(static_cast<int>(native_));
}

void Timer::Enable() {
  if (native_ < 0) {
    enabled_ = true;
    return;
  }
  dueMs_ = NowMs() + intervalMs_;
  // Already set to go off no later than the new due time: DispatchDue will move it on.
  if (!armed_) {
    if (!ArmAt(static_cast<int>(native_), dueMs_)) throw Failed("timerfd_settime");
    armed_ = true;
  }
  enabled_ = true;
}

void Timer::Disable() { enabled_ = false; }

int Timer::PollFd() const { return static_cast<int>(native_); }

void Timer::DispatchDue() {
  if (native_ < 0) return;
  uint64_t expirations = 0;
  ssize_t n;
  do {
    n = read(static_cast<int>(native_), &expirations, sizeof expirations);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof expirations) || expirations == 0) return;
  armed_ = false;
  if (!enabled_) return;
  const int64_t now = NowMs();
  if (now < dueMs_) {
    // Went off for a due time that a later enabling has moved on.
    armed_ = ArmAt(static_cast<int>(native_), dueMs_);
    return;
  }
  // Several periods missed while the host was busy still make a single keep-alive.
  dueMs_ = now + intervalMs_;
  armed_ = ArmAt(static_cast<int>(native_), dueMs_);
  Fire();
}

}  // namespace zelnet::platform
