#include "platform/Timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include "transport/Errors.h"

namespace zelnet::platform {
namespace {

bool Arm(int fd, uint32_t intervalMs) {
  itimerspec spec{};
  spec.it_value.tv_sec = intervalMs / 1000;
  spec.it_value.tv_nsec = static_cast<long>(intervalMs % 1000) * 1000000L;
  spec.it_interval = spec.it_value;
  return timerfd_settime(fd, 0, &spec, nullptr) == 0;
}

}  // namespace

Timer::Timer(uint32_t intervalMs, Handler handler, void* context)
    : intervalMs_(intervalMs == 0 ? 1 : intervalMs), handler_(handler), context_(context) {
  native_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (native_ < 0) throw ETimerError();
}

Timer::~Timer() {
  if (native_ >= 0) close(static_cast<int>(native_));
}

void Timer::Enable() {
  // Re-arming resets the count of expirations, so a tick due from before never fires late.
  if (!Arm(static_cast<int>(native_), intervalMs_)) throw ETimerError();
  enabled_ = true;
}

void Timer::Disable() {
  enabled_ = false;
  itimerspec off{};
  timerfd_settime(static_cast<int>(native_), 0, &off, nullptr);
}

int Timer::PollFd() const { return static_cast<int>(native_); }

void Timer::DispatchDue() {
  uint64_t expirations = 0;
  ssize_t n;
  do {
    n = read(static_cast<int>(native_), &expirations, sizeof expirations);
  } while (n < 0 && errno == EINTR);
  // Several periods missed while the host was busy still make a single keep-alive.
  if (n == static_cast<ssize_t>(sizeof expirations) && expirations > 0) Fire();
}

}  // namespace zelnet::platform
