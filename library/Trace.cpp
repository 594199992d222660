// ZelNetSetTraceHandler: the host's handler behind the connection's trace hook. The login text
// never reaches a handler.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/ZelNetClient.h"
#include "transport/Kinds.h"
#include "transport/NetProtocol.h"
#include "transport/Requests.h"
#include "transport/csocket.h"

namespace zelnet {
namespace {

struct Target {
  ZelNetTraceHandler handler;
  void* user;
};

// Every handler ever set stays until unload, so an event on another thread that read the
// previous one a moment before a change still calls into valid memory.
std::mutex TargetsLock;
std::vector<std::unique_ptr<const Target>>& Targets() {
  static std::vector<std::unique_ptr<const Target>> targets;
  return targets;
}
std::atomic<const Target*> CurrentTarget{nullptr};

// The public header's numbers are those of the list, which the connection passes on.
#define ZELNET_TRACE_CHECK(Name, NAME, value, label)                                        \
  static_assert(ZELNET_TRACE_##NAME == value &&                                             \
                    static_cast<int32_t>(Tclient::TraceEvent::Name) == ZELNET_TRACE_##NAME, \
                "ZELNET_TRACE_" #NAME " in the public header differs from transport/Kinds.h");
ZELNET_TRACE_EVENTS(ZELNET_TRACE_CHECK)
#undef ZELNET_TRACE_CHECK

// A login request with its text replaced by "*".
std::string Shown(Tclient::TraceEvent event, std::string_view text) {
  if (event == Tclient::TraceEvent::RequestSent) {
    const std::string login = "#" + std::string(LoginKind) + ";";
    if (text.substr(0, login.size()) == login) return BuildMessage(LoginKind, "*");
  }
  return std::string(text);
}

void Dispatch(void* owner, Tclient::TraceEvent event, std::string_view text) {
  const Target* target = CurrentTarget.load(std::memory_order_acquire);
  if (target == nullptr) return;
  try {
    const std::string shown = Shown(event, text);
    target->handler(target->user, static_cast<ZelNetSession*>(owner), static_cast<int32_t>(event),
                    shown.c_str());
  } catch (...) {
    // A trace never changes the outcome of the call it watches.
  }
}

}  // namespace
}  // namespace zelnet

using namespace zelnet;

extern "C" ZELNET_API int32_t ZELNET_CALL ZelNetSetTraceHandler(ZelNetTraceHandler handler,
                                                                void* user) {
  try {
    if (handler == nullptr) {
      Tclient::SetTraceHook(nullptr);
      CurrentTarget.store(nullptr, std::memory_order_release);
      return ZELNET_OK;
    }
    std::lock_guard lock(TargetsLock);
    Targets().push_back(std::make_unique<const Target>(Target{handler, user}));
    CurrentTarget.store(Targets().back().get(), std::memory_order_release);
    Tclient::SetTraceHook(&Dispatch);
    return ZELNET_OK;
  } catch (...) {
    return ZELNET_ERR_NO_ANSWER;
  }
}
