// The keep-alive thread of the sessions. It sleeps until the earliest session is due, sends the
// keep-alive of each due session whose lock it can take at once (a session that is busy is in an
// exchange, which moves its due time on), and ends when the last session is closed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "library/Session.h"
#include "platform/Thread.h"

namespace zelnet {
namespace {

using Clock = std::chrono::steady_clock;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// How soon a busy session is looked at again.
constexpr int64_t BusyRetryMs = 250;

#ifdef ZELNET_TEST_HOOKS
std::atomic<int64_t> TestIntervalMs{0};
#endif


class Registry {
 public:
  ~Registry() {
    // Unloading (POSIX) with sessions still open: the thread stops and is joined, and the
    // sessions go as the classic client does (socket closed, nothing sent). On Windows the
    // thread holds the module, so unloading never comes while sessions are open; at the end of
    // the process the other threads are gone and nothing is done.
    if (!platform::OwnerJoinsThread) return;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.Join();
    for (ZelNetSession* s : sessions_) delete s;
  }

  bool Add(ZelNetSession& session) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (sessions_.empty() && !running_) {
      intervalMs_.store(ConfiguredKeepAliveInterval(), std::memory_order_relaxed);
      if (!thread_.Start(&Registry::Run, this)) return false;
      running_ = true;
    }
    session.keepAliveDueMs.store(NowMs() + Interval(), std::memory_order_relaxed);
    session.registryIndex = sessions_.size();
    sessions_.push_back(&session);
    return true;
  }

  void Remove(ZelNetSession& session) {
    bool last = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      const std::size_t at = session.registryIndex;
      if (at >= sessions_.size() || sessions_[at] != &session) return;
      sessions_[at] = sessions_.back();
      sessions_[at]->registryIndex = at;
      sessions_.pop_back();
      last = sessions_.empty();
    }
    if (last) changed_.notify_all();
  }

  int64_t Interval() const { return intervalMs_.load(std::memory_order_relaxed); }

 private:
  static void Run(void* self) { static_cast<Registry*>(self)->Loop(); }

  void Loop() {
    std::vector<ZelNetSession*> due;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_ && !sessions_.empty()) {
      const int64_t now = NowMs();
      int64_t next = now + Interval();
      due.clear();
      for (ZelNetSession* s : sessions_) {
        const int64_t at = s->keepAliveDueMs.load(std::memory_order_relaxed);
        if (at > now) {
          next = std::min(next, at);
        } else if (s->lock.try_lock()) {
          due.push_back(s);  // locked while still on the list: Remove's caller waits for it
        } else {
          next = std::min(next, now + BusyRetryMs);
        }
      }
      lock.unlock();
      for (ZelNetSession* s : due) {
        // A keep-alive goes out only while the client wants one, as its own timer would.
        if (s->keepAliveDueMs.load(std::memory_order_relaxed) <= now &&
            s->client.KeepAliveTimer.Enabled()) {
          try {
            s->client.KeepAliveTick();
          } catch (...) {
            s->client.KeepAliveTimer.Disable();
          }
        }
        s->keepAliveDueMs.store(NowMs() + Interval(), std::memory_order_relaxed);
        s->lock.unlock();
      }
      lock.lock();
      if (!due.empty()) continue;  // due times moved: look again before sleeping
      changed_.wait_until(lock, Clock::time_point(std::chrono::milliseconds(next)),
                          [&] { return stopping_ || sessions_.empty(); });
    }
    running_ = false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ZelNetSession*> sessions_;
  std::atomic<int64_t> intervalMs_{Tclient::KeepAliveInterval};
  bool running_ = false;
  bool stopping_ = false;
  platform::LibraryThread thread_;
};

Registry& Sessions() {
  static Registry registry;
  return registry;
}

}  // namespace

int64_t ConfiguredKeepAliveInterval() {
#ifdef ZELNET_TEST_HOOKS
  const int64_t ms = TestIntervalMs.load(std::memory_order_relaxed);
  if (ms > 0) return ms;
#endif
  return Tclient::KeepAliveInterval;
}

bool StartKeepAlive(ZelNetSession& session) { return Sessions().Add(session); }

void StopKeepAlive(ZelNetSession& session) { Sessions().Remove(session); }

void KeepAliveAfterExchange(ZelNetSession& session) {
  session.keepAliveDueMs.store(NowMs() + Sessions().Interval(), std::memory_order_relaxed);
}

#ifdef ZELNET_TEST_HOOKS
void SetKeepAliveIntervalForTests(int64_t ms) {
  TestIntervalMs.store(ms, std::memory_order_relaxed);
}
#endif

}  // namespace zelnet
