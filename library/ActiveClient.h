// The library's one connection, shared by every export. Only ZelNetConnect replaces it; unloading
// the library destroys it.
#pragma once

#include <cstdint>

#include "platform/Timer.h"
#include "transport/KeepAliveSchedule.h"
#include "transport/csocket.h"

namespace zelnet {

// The classic exports' client, kept alive by a platform timer that ticks on the thread that made
// it, between calls: the window timer on Windows, the descriptor the host's loop watches on Linux
// (ZelNetKeepAliveFd and ZelNetKeepAliveDispatch).
class ClassicClient final : public KeepAliveSchedule {
 public:
  // The timer made, disabled. Throws ETimerError when the platform has no timer to give.
  explicit ClassicClient(uint32_t keepAliveIntervalMs);
  ClassicClient(const ClassicClient&) = delete;
  ClassicClient& operator=(const ClassicClient&) = delete;

  Tclient& Client() { return client_; }
  platform::Timer& Timer() { return timer_; }

  // The timer's failure as the connection's own error (ETimerError).
  void Arm() override;
  void Disarm() noexcept override { timer_.Disable(); }

 private:
  static void OnTick(void* self);

  // Made before the client and destroyed after it, so that it is there for the client's whole
  // life.
  platform::Timer timer_;
  Tclient client_{this};
};

extern ClassicClient* ActiveClient;

// Destroys the client at unload (socket closed, timer destroyed; nothing sent).
void DestroyActiveClient() noexcept;

}  // namespace zelnet
