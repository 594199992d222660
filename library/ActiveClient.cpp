#include "library/ActiveClient.h"

#include "platform/Errors.h"
#include "transport/Errors.h"

namespace zelnet {
ClassicClient::ClassicClient(uint32_t keepAliveIntervalMs) try
    : timer_(keepAliveIntervalMs, &ClassicClient::OnTick, this) {
} catch (const platform::TimerUnavailable& e) {
  throw ETimerError(e.what());
}

void ClassicClient::Arm() {
  try {
    timer_.Enable();
  } catch (const platform::TimerUnavailable& e) {
    throw ETimerError(e.what());
  }
}

void ClassicClient::OnTick(void* self) {
  // A tick comes from the host's event loop: nothing may escape from here.
  auto* classic = static_cast<ClassicClient*>(self);
  try {
    classic->client_.KeepAliveTick();
  } catch (...) {
    classic->Disarm();
  }
}

}  // namespace zelnet
