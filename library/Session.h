// A session: one connection of its own, used by one call at a time, kept alive by the library's
// keep-alive thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "library/Reason.h"
#include "transport/csocket.h"

struct ZelNetSession {
  // Held for every call on the session and for each keep-alive it sends: one exchange at a time
  // on its wire. Sessions share no lock on the request path.
  std::mutex lock;
  zelnet::Tclient client{zelnet::Tclient::OneOfMany};
  zelnet::Reason reason;
  // When the next keep-alive is due (milliseconds of the keep-alive clock); read by the keep-alive
  // thread without the lock, to choose which sessions to look at.
  std::atomic<int64_t> keepAliveDueMs{0};
  std::size_t registryIndex = 0;  // place in the keep-alive thread's list
};

namespace zelnet {

// Adds an open session to the keep-alive thread's list, starting the thread for the first one.
// False when no thread could be started.
bool StartKeepAlive(ZelNetSession& session);
// Takes the session off the list (the thread ends with the last one). After it returns the
// thread does not look at the session again, though it may still hold its lock for a keep-alive
// it started: the caller takes the lock before freeing the session.
void StopKeepAlive(ZelNetSession& session);
// Called under the session's lock after each exchange: the next keep-alive is one period away.
void KeepAliveAfterExchange(ZelNetSession& session);

// The period of every keep-alive, the sessions' and the classic client's: 40 s; only a test build
// of the library's sources can shorten it.
int64_t ConfiguredKeepAliveInterval();

#ifdef ZELNET_TEST_HOOKS
// Only in the tests' static build of the library: the period the keep-alive thread takes when it
// next starts, and the classic client made by the next ZelNetConnect (0 for the real one).
void SetKeepAliveIntervalForTests(int64_t ms);
#endif

}  // namespace zelnet
