// KeepAliveSchedule: when an idle connection's next keep-alive goes out is kept by the
// connection's owner, on a clock of its own: a window timer or a descriptor that the host's loop
// watches, or a thread of the library. The connection says when a keep-alive is wanted and when
// none is; when one is due, the owner calls Tclient::KeepAliveTick on the connection's thread (or
// while it holds the connection's turn), never inside an operation.
#pragma once

namespace zelnet {

class KeepAliveSchedule {
 public:
  // A keep-alive is wanted a full period from now, and then once every period, until Disarm:
  // called when the connection is made and after each exchange whose frame went out, so that
  // the next keep-alive is always a full period after the last frame. Throws ETimerError when
  // the owner's clock cannot be set.
  virtual void Arm() = 0;
  // No keep-alive until the next Arm: after an exchange whose frame did not go out, a keep-alive
  // that could not be sent, Close.
  virtual void Disarm() noexcept = 0;

 protected:
  ~KeepAliveSchedule() = default;
};

}  // namespace zelnet
