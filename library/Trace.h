// What the library itself needs of the host's trace handler.
#pragma once

#include <string>
#include <vector>

#include "transport/csocket.h"

namespace zelnet {

// Holds back the trace events of the calling thread from its making until Tell (or its end), so
// that a thread can tell them after letting go of what it held: the host's handler never runs
// while the library holds anything another thread may wait for.
class HeldTrace {
 public:
  HeldTrace();
  ~HeldTrace();
  HeldTrace(const HeldTrace&) = delete;
  HeldTrace& operator=(const HeldTrace&) = delete;

  // Tells the events held so far, in order, and stops holding.
  void Tell() noexcept;
  // An event of this thread while holding (the trace hook's part).
  void Keep(void* owner, Tclient::TraceEvent event, std::string_view text) noexcept;

  struct Event {
    void* owner;
    Tclient::TraceEvent event;
    std::string text;
  };

 private:
  HeldTrace* outer_;
  std::vector<Event> events_;
  bool holding_ = true;
};

// At unload, with nothing else of the library running: the handler records are freed.
void ReleaseTraceRecords() noexcept;

}  // namespace zelnet
