// A session: one connection of its own, used by one call at a time, kept alive by the library's
// keep-alive thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "library/Reason.h"
#include "transport/KeepAliveSchedule.h"
#include "transport/csocket.h"

// The session is its client's keep-alive schedule: arming it sets when the keep-alive thread next
// sends the session's keep-alive.
struct ZelNetSession final : zelnet::KeepAliveSchedule {
  // Whose turn it is on the wire: a call or a keep-alive takes the session (busy) for its whole
  // exchange, and others wait on `turn`. `state` is held only to read or change these fields,
  // never across an exchange, so that a Close, a fork or the keep-alive thread can always look.
  // Sessions share no lock on the request path.
  std::mutex state;
  std::condition_variable turn;
  bool busy = false;
  bool open = false;       // false from the start of a Close on, and while the shell is unused
  bool inherited = false;  // a copy in a child process: its socket is the parent's
  int waiting = 0;         // calls waiting for their turn

  zelnet::Tclient client{zelnet::Tclient::OneOfMany, this};
  zelnet::Reason reason;
  // Whether the client wants a keep-alive; changed and read only by whoever has the turn.
  bool keepAliveArmed = false;
  // When the next keep-alive is due (milliseconds of the keep-alive clock); read by the keep-alive
  // thread without taking the session, to choose which sessions to look at.
  std::atomic<int64_t> keepAliveDueMs{0};
  // Since when the socket has had no room for a due keep-alive (0: it had); the keep-alive
  // thread's alone.
  int64_t keepAliveBlockedSinceMs = 0;
  std::size_t registryIndex = 0;  // place in the keep-alive thread's list

  // The next keep-alive a full period from now.
  void Arm() override;
  void Disarm() noexcept override { keepAliveArmed = false; }
};

namespace zelnet {

// Why a call could not take its turn: the session was closed, or belongs to the parent process.
enum class Turn { Taken, Closed, Inherited };

// Waits for the session's turn and takes it; anything but Taken leaves the session untouched.
Turn TakeTurn(ZelNetSession& session);
// The keep-alive thread's form: the turn only if nobody has it or waits for it.
bool TryTakeTurn(ZelNetSession& session);
void GiveTurn(ZelNetSession& session);

// Sessions are made here and, once closed, kept for the next open: a session pointer stays valid
// memory for the life of the loaded library, so that the keep-alive thread and a call that comes
// too late (after Close, the host's error) find a closed session instead of freed memory.
// Null when no memory or thread was to be had (with the reason set), or the library is unloading.
ZelNetSession* MakeSession(Reason& why);
// Adds an open session to the keep-alive thread's list, starting the thread for the first one.
// False when no thread could be started.
bool StartKeepAlive(ZelNetSession& session);
// Takes the session off the list (the thread ends with the last one) and keeps the closed
// session for reuse. The caller holds its turn and has closed its client.
void RecycleSession(ZelNetSession& session);
// At unload: the keep-alive thread stopped and joined (Linux; on Windows it has ended, since it
// holds the module while it runs), every session closed without notice and freed. When some
// session is in a call on another thread (a process ending under a running call) everything is
// left as it is, for that call to end in, and the result is false. No session opens after it.
bool UnloadSessions() noexcept;

// The period of every keep-alive, the sessions' and the classic client's: 40 s; only a test build
// of the library's sources can shorten it.
int64_t ConfiguredKeepAliveInterval();

#ifdef ZELNET_TEST_HOOKS
// Only in the tests' static build of the library: the period the keep-alive thread takes when it
// next starts, and the classic client made by the next ZelNetConnect (0 for the real one).
void SetKeepAliveIntervalForTests(int64_t ms);
#endif

}  // namespace zelnet
