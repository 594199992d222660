// The sessions' keep-alive thread and the sessions' memory. The thread sleeps until the earliest
// session is due and sends the keep-alive of each due session in turn: it takes one session at a
// time, only when nobody else has it (a session that is busy is in an exchange, which moves its
// due time on), never waits on a socket that has no room (it comes back for it), and calls trace
// handlers only after it let go of the session. It ends when the last session is closed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "library/Session.h"
#include "library/Trace.h"
#include "platform/Thread.h"

namespace zelnet {
namespace {

using Clock = std::chrono::steady_clock;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// How soon a busy session, or one whose socket had no room, is looked at again.
constexpr int64_t BusyRetryMs = 250;

#ifdef ZELNET_TEST_HOOKS
std::atomic<int64_t> TestIntervalMs{0};
#endif

// Outside the registry, so that a call ending after the registry is gone still reads it.
std::atomic<int64_t> IntervalMs{Tclient::KeepAliveInterval};

// One per loaded library, never destroyed by a static destructor (a host may close its sessions
// from an atexit handler or a global destructor, after those have run): the unload code frees it.
class Registry {
 public:
  Registry() {
    platform::OnFork(&Registry::BeforeFork, &Registry::AfterForkInParent,
                     &Registry::AfterForkInChild);
  }

  ZelNetSession* Make() {
    ZelNetSession* s = nullptr;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (unloaded_) return nullptr;
      if (!unused_.empty()) {
        s = unused_.back();
        unused_.pop_back();
      }
    }
    if (s == nullptr) {
      s = new ZelNetSession();
      s->client.TraceOwner = s;  // the events of the open name the session it makes
      std::lock_guard<std::mutex> guard(mutex_);
      made_.push_back(s);
    }
    std::lock_guard<std::mutex> guard(s->state);
    s->busy = true;  // the opener's turn until the open ends
    s->open = false;
    s->inherited = false;
    s->reason.Set("");
    s->keepAliveBlockedSinceMs = 0;
    return s;
  }

  bool Add(ZelNetSession& session) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (unloaded_) return false;
      if (sessions_.empty() && !running_) {
        IntervalMs.store(ConfiguredKeepAliveInterval(), std::memory_order_relaxed);
        if (!thread_.Start(&Registry::Run, this)) return false;
        running_ = true;
      }
      session.keepAliveDueMs.store(NowMs() + Interval(), std::memory_order_relaxed);
      session.registryIndex = sessions_.size();
      sessions_.push_back(&session);
    }
    std::lock_guard<std::mutex> guard(session.state);
    session.open = true;
    session.busy = false;
    return true;
  }

  void Recycle(ZelNetSession& session) {
    bool last = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      last = Unlist(session) && sessions_.empty();
      {
        std::lock_guard<std::mutex> state(session.state);
        session.open = false;
        session.busy = false;
      }
      unused_.push_back(&session);
    }
    if (last) changed_.notify_all();
  }

  // Unloading (Linux): the thread is stopped and joined before its code goes, and every session
  // is closed without notice, as the classic client is, and freed. A session some other thread
  // is in (a process that ends under a running call) keeps everything as it is.
  void Unload() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      unloaded_ = true;
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.Join();
    std::lock_guard<std::mutex> guard(mutex_);
    for (ZelNetSession* s : made_) {
      std::lock_guard<std::mutex> state(s->state);
      if (s->busy || s->waiting > 0) {
        keep_ = true;
        return;
      }
    }
    for (ZelNetSession* s : made_) {
      s->client.Close();
      delete s;
    }
    made_.clear();
  }

  // Whether Unload left everything in place.
  bool Kept() const { return keep_; }

  static int64_t Interval() { return IntervalMs.load(std::memory_order_relaxed); }

 private:
  static void Run(void* self) { static_cast<Registry*>(self)->Loop(); }

  // Under mutex_: takes the session off the list; false when it was not on it.
  bool Unlist(ZelNetSession& session) {
    const std::size_t at = session.registryIndex;
    if (at >= sessions_.size() || sessions_[at] != &session) return false;
    sessions_[at] = sessions_.back();
    sessions_[at]->registryIndex = at;
    sessions_.pop_back();
    return true;
  }

  // One due session's keep-alive, with the session taken only for the send and the trace events
  // told after it is let go. A socket without room for the frame is left for BusyRetryMs; after
  // a send's whole wait without room the keep-alive stops, as when a send runs out of time.
  // Sessions are never freed while the thread runs, so a session closed (or opened again) since
  // the list was read is only taken when it is due.
  void KeepAliveOf(ZelNetSession& s, int64_t now) {
    HeldTrace held;
    if (!TryTakeTurn(s)) {
      int64_t due = s.keepAliveDueMs.load(std::memory_order_relaxed);
      if (due <= now) s.keepAliveDueMs.compare_exchange_strong(due, now + BusyRetryMs);
      return;
    }
    int64_t nextDue = NowMs() + Interval();
    // A keep-alive goes out only while the client has the schedule armed.
    if (s.keepAliveDueMs.load(std::memory_order_relaxed) > now) {
      nextDue = s.keepAliveDueMs.load(std::memory_order_relaxed);
    } else if (s.keepAliveArmed) {
      if (s.client.SendWouldWait()) {
        if (s.keepAliveBlockedSinceMs == 0) s.keepAliveBlockedSinceMs = now;
        if (now - s.keepAliveBlockedSinceMs < Tclient::SendWaitMs)
          nextDue = now + BusyRetryMs;
        else
          s.Disarm();
      } else {
        s.keepAliveBlockedSinceMs = 0;
        try {
          s.client.KeepAliveTick();
        } catch (...) {
          s.Disarm();
        }
      }
    }
    s.keepAliveDueMs.store(nextDue, std::memory_order_relaxed);
    GiveTurn(s);
    held.Tell();
  }

  void Loop() {
    std::vector<ZelNetSession*> due;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_ && !sessions_.empty()) {
      const int64_t now = NowMs();
      int64_t next = now + Interval();
      due.clear();
      for (ZelNetSession* s : sessions_) {
        const int64_t at = s->keepAliveDueMs.load(std::memory_order_relaxed);
        if (at > now)
          next = std::min(next, at);
        else
          due.push_back(s);
      }
      if (due.empty()) {
        changed_.wait_until(lock, Clock::time_point(std::chrono::milliseconds(next)),
                            [&] { return stopping_ || sessions_.empty(); });
        continue;
      }
      lock.unlock();
      for (ZelNetSession* s : due) KeepAliveOf(*s, now);
      lock.lock();
    }
    running_ = false;
  }

  // A fork copies only the thread that forks: the child must not inherit a lock some other thread
  // held, nor believe in a keep-alive thread it does not have. The child's sessions are the
  // parent's (the same sockets): they leave the list and only close.
  static void BeforeFork() {
    Registry* r = Current();
    if (r == nullptr) return;
    r->mutex_.lock();
    for (ZelNetSession* s : r->made_) s->state.lock();
  }
  static void AfterForkInParent() {
    Registry* r = Current();
    if (r == nullptr) return;
    for (ZelNetSession* s : r->made_) s->state.unlock();
    r->mutex_.unlock();
  }
  static void AfterForkInChild() {
    Registry* r = Current();
    if (r == nullptr) return;
    for (ZelNetSession* s : r->made_) {
      s->state.unlock();
      // Threads that waited in the parent do not exist here.
      new (&s->turn) std::condition_variable();
      s->waiting = 0;
      s->busy = false;
      if (s->open) s->inherited = true;
    }
    r->sessions_.clear();
    new (&r->changed_) std::condition_variable();
    r->thread_.ForgetAfterFork();
    r->running_ = false;
    r->stopping_ = false;
    r->mutex_.unlock();
  }

 public:
  static Registry* Current() { return current_.load(std::memory_order_acquire); }
  static std::atomic<Registry*> current_;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ZelNetSession*> sessions_;  // open, kept alive
  std::vector<ZelNetSession*> made_;      // every session made, open or not
  std::vector<ZelNetSession*> unused_;    // closed, for the next open
  bool running_ = false;
  bool stopping_ = false;
  bool unloaded_ = false;
  bool keep_ = false;
  platform::LibraryThread thread_;
};

std::atomic<Registry*> Registry::current_{nullptr};
std::mutex RegistryMaking;

Registry& Sessions() {
  if (Registry* r = Registry::Current()) return *r;
  std::lock_guard<std::mutex> guard(RegistryMaking);
  if (Registry* r = Registry::Current()) return *r;
  auto* r = new Registry();
  Registry::current_.store(r, std::memory_order_release);
  return *r;
}

}  // namespace

int64_t ConfiguredKeepAliveInterval() {
#ifdef ZELNET_TEST_HOOKS
  const int64_t ms = TestIntervalMs.load(std::memory_order_relaxed);
  if (ms > 0) return ms;
#endif
  return Tclient::KeepAliveInterval;
}

Turn TakeTurn(ZelNetSession& s) {
  std::unique_lock<std::mutex> lock(s.state);
  if (s.inherited) return Turn::Inherited;
  if (!s.open) return Turn::Closed;
  if (s.busy) {
    ++s.waiting;
    s.turn.wait(lock, [&] { return !s.busy || !s.open; });
    --s.waiting;
    if (!s.open) {
      s.turn.notify_all();  // the Close waits for the last waiting call to leave
      return Turn::Closed;
    }
  }
  s.busy = true;
  return Turn::Taken;
}

bool TryTakeTurn(ZelNetSession& s) {
  std::lock_guard<std::mutex> lock(s.state);
  if (s.busy || !s.open || s.inherited || s.waiting > 0) return false;
  s.busy = true;
  return true;
}

void GiveTurn(ZelNetSession& s) {
  std::lock_guard<std::mutex> lock(s.state);
  s.busy = false;
  if (!s.open)
    s.turn.notify_all();
  else if (s.waiting > 0)
    s.turn.notify_one();
}

ZelNetSession* MakeSession(Reason& why) {
  try {
    ZelNetSession* s = Sessions().Make();
    if (s == nullptr) why.Set("the library is being unloaded");
    return s;
  } catch (...) {
    why.Set("no session could be made");
    return nullptr;
  }
}

bool StartKeepAlive(ZelNetSession& session) {
  try {
    return Sessions().Add(session);
  } catch (...) {
    return false;
  }
}

void RecycleSession(ZelNetSession& session) { Sessions().Recycle(session); }

}  // namespace zelnet

void ZelNetSession::Arm() {
  keepAliveArmed = true;
  keepAliveDueMs.store(zelnet::NowMs() + zelnet::Registry::Interval(), std::memory_order_relaxed);
}

namespace zelnet {

bool UnloadSessions() noexcept {
  Registry* r = Registry::Current();
  if (r == nullptr) return true;
  try {
    r->Unload();
    if (r->Kept()) return false;
    Registry::current_.store(nullptr);
    delete r;
    return true;
  } catch (...) {
    return false;
  }
}

#ifdef ZELNET_TEST_HOOKS
void SetKeepAliveIntervalForTests(int64_t ms) {
  TestIntervalMs.store(ms, std::memory_order_relaxed);
}
#endif

}  // namespace zelnet
