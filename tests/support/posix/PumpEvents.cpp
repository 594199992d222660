#include <poll.h>

#include <chrono>

#include "tests/support/TestServer.h"

namespace zelnet::test {

void PumpEvents(int ms, int pollFd, const std::function<void()>& dispatch) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{pollFd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) > 0 && (p.revents & POLLIN) != 0) dispatch();
  }
}

}  // namespace zelnet::test
