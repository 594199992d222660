// The keep-alive timer: ticks on the thread that made it, between operations, never inside one.
// Windows: a window timer on a hidden window; ticks arrive as WM_TIMER through the thread's
// message loop. Linux: a timerfd that the host's own event loop watches (PollFd) and then
// hands back to DispatchDue on its thread.
#pragma once

#include <cstdint>

namespace zelnet::platform {

class Timer {
 public:
  using Handler = void (*)(void* context);

  // Made disabled. Throws TimerUnavailable when the platform has no timer to give.
  Timer(uint32_t intervalMs, Handler handler, void* context);
  // No platform timer at all: Enable and Disable only record the state, nothing ever ticks.
  // For an owner that keeps the connection alive by other means and reads Enabled().
  Timer() = default;
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Each enabling starts a full period; then one tick every period while enabled.
  // Throws TimerUnavailable when the platform timer cannot be started.
  void Enable();
  void Disable();
  bool Enabled() const { return enabled_; }

  // Linux: the descriptor that becomes readable when a tick is due (it may also wake early once
  // in a while; DispatchDue then only sets it again). Windows: -1.
  int PollFd() const;
  // Linux: runs the handler if a tick is due; harmless when none is. Windows: nothing
  // (the message loop delivers the ticks).
  void DispatchDue();

  // Called by the platform code when a tick arrives.
  void Fire() {
    if (enabled_) handler_(context_);
  }

 private:
  uint32_t intervalMs_ = 0;
  Handler handler_ = nullptr;
  void* context_ = nullptr;
  bool enabled_ = false;
  intptr_t native_ = -1;  // timerfd, or the hidden window
  // Linux: enabling only moves the due time; the timerfd is set when it is not already set to go
  // off earlier, and DispatchDue sets it again for the rest of the period when it went off early.
  // So an exchange costs no timer call in the common case.
  int64_t dueMs_ = 0;
  bool armed_ = false;
};

}  // namespace zelnet::platform
