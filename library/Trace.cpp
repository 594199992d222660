// ZelNetSetTraceHandler: the host's handler behind the connection's trace hook. The login text
// never reaches a handler.
#include "library/Trace.h"

#include <atomic>
#include <string>

#include "include/ZelNetClient.h"
#include "transport/Kinds.h"
#include "transport/NetProtocol.h"
#include "transport/Requests.h"
#include "transport/csocket.h"

namespace zelnet {
namespace {

// One handler with its user pointer. A record is reused only when no event is running through
// it, so an event on another thread that took the previous handler a moment before a change still
// calls into valid memory; records are made only while every one is in use, and never freed: at
// most one for each event running at once, and none freed at exit or unload.
struct Target {
  std::atomic<ZelNetTraceHandler> handler{nullptr};
  std::atomic<void*> user{nullptr};
  std::atomic<int> running{0};     // events inside this record's handler
  std::atomic<bool> taken{false};  // the current record, or one a setter is filling
  Target* next = nullptr;          // fixed once the record is on the list
};

std::atomic<Target*> Records{nullptr};
std::atomic<Target*> CurrentTarget{nullptr};

// A record no event runs through, taken; a new one when there is none.
Target* FreeRecord() {
  for (Target* t = Records.load(std::memory_order_acquire); t != nullptr; t = t->next) {
    bool expected = false;
    if (!t->taken.compare_exchange_strong(expected, true)) continue;
    // An event that took this record before it was given up has either counted itself in by
    // now, or will find it is no longer current and leave it untouched.
    if (t->running.load() == 0) return t;
    t->taken.store(false);
  }
  auto* t = new Target();
  t->taken.store(true, std::memory_order_relaxed);
  t->next = Records.load(std::memory_order_relaxed);
  while (!Records.compare_exchange_weak(t->next, t, std::memory_order_release,
                                        std::memory_order_relaxed)) {
  }
  return t;
}

void Replace(Target* with) {
  if (Target* old = CurrentTarget.exchange(with)) old->taken.store(false);
}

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

thread_local HeldTrace* Holding = nullptr;

void Deliver(void* owner, Tclient::TraceEvent event, std::string_view text) {
  Target* target = CurrentTarget.load();
  for (;;) {
    if (target == nullptr) return;
    target->running.fetch_add(1);
    Target* now = CurrentTarget.load();
    if (now == target) break;
    target->running.fetch_sub(1);
    target = now;
  }
  try {
    const std::string shown = Shown(event, text);
    target->handler.load()(target->user.load(), static_cast<ZelNetSession*>(owner),
                           static_cast<int32_t>(event), shown.c_str());
  } catch (...) {
    // A trace never changes the outcome of the call it watches.
  }
  target->running.fetch_sub(1);
}

void Dispatch(void* owner, Tclient::TraceEvent event, std::string_view text) {
  if (HeldTrace* held = Holding) {
    held->Keep(owner, event, text);
    return;
  }
  Deliver(owner, event, text);
}

}  // namespace

void HeldTrace::Keep(void* owner, Tclient::TraceEvent event, std::string_view text) noexcept {
  try {
    events_.push_back(Event{owner, event, std::string(text)});
  } catch (...) {
    // No memory for it: this one event is not told.
  }
}

HeldTrace::HeldTrace() : outer_(Holding) { Holding = this; }

HeldTrace::~HeldTrace() { Tell(); }

void HeldTrace::Tell() noexcept {
  if (!holding_) return;
  holding_ = false;
  Holding = outer_;
  for (const Event& e : events_) Deliver(e.owner, e.event, e.text);
  events_.clear();
}

void ReleaseTraceRecords() noexcept {
  Tclient::SetTraceHook(nullptr);
  Replace(nullptr);
  Target* t = Records.exchange(nullptr);
  while (t != nullptr) {
    Target* next = t->next;
    delete t;
    t = next;
  }
}

}  // namespace zelnet

using namespace zelnet;

extern "C" ZELNET_API int32_t ZELNET_CALL ZelNetSetTraceHandler(ZelNetTraceHandler handler,
                                                                void* user) {
  try {
    if (handler == nullptr) {
      Tclient::SetTraceHook(nullptr);
      Replace(nullptr);
      return ZELNET_OK;
    }
    Target* target = FreeRecord();
    target->handler.store(handler);
    target->user.store(user);
    Replace(target);
    Tclient::SetTraceHook(&Dispatch);
    return ZELNET_OK;
  } catch (...) {
    return ZELNET_ERR_NO_ANSWER;
  }
}
