// The session exports: each session has its own client, lock and reason, and takes the same
// operations as the classic exports.
#include "library/Session.h"

#include <mutex>
#include <string>
#include <utility>

#include "include/ZelNetClient.h"
#include "library/Operations.h"

namespace zelnet {
namespace {

// The reason of a call that did not get its turn, kept for the calling thread: the session itself
// is not touched.
int32_t NoTurn(Turn turn) noexcept {
  ThreadReason().Set(turn == Turn::Inherited ? "the session belongs to the parent process"
                                             : "session closed");
  return ZELNET_ERR_NO_ANSWER;
}

// Runs op(client, reason) on the session in its turn; when its frame went out, the client has put
// the next keep-alive a full period away (the session is its schedule). A null session gives 1,
// its reason kept for the calling thread; so does a session closed while the call waited for its
// turn.
template <typename Op>
int32_t OnSession(ZelNetSession* session, Op&& op) noexcept {
  if (session == nullptr) {
    ThreadReason().Set("no session");
    return ZELNET_ERR_NO_ANSWER;
  }
  try {
    const Turn turn = TakeTurn(*session);
    if (turn != Turn::Taken) return NoTurn(turn);
    int32_t result = ZELNET_ERR_NO_ANSWER;
    try {
      result = op(&session->client, session->reason);
    } catch (...) {
    }
    GiveTurn(*session);
    return result;
  } catch (...) {
    return ZELNET_ERR_NO_ANSWER;  // the turn could not be taken
  }
}

}  // namespace
}  // namespace zelnet

using namespace zelnet;

extern "C" {

ZELNET_API int32_t ZELNET_CALL ZelNetSessionOpen(const char* host, int32_t port,
                                                 ZelNetSession** session) {
  Reason& why = ThreadReason();
  if (session == nullptr) {
    why.Set("no place for the session");
    return ZELNET_ERR_NO_ANSWER;
  }
  *session = nullptr;
  ZelNetSession* made = MakeSession(why);
  if (made == nullptr) return ZELNET_ERR_NO_ANSWER;
  int32_t result = ConnectClient(made->client, host, port, why);
  if (result == 0 && !StartKeepAlive(*made)) {
    why.Set("the keep-alive thread could not be started");
    result = ZELNET_ERR_NO_ANSWER;
  }
  if (result != 0) {
    Reason ignored;
    CloseClient(made->client, ignored);  // the socket a failed connect keeps, if any
    RecycleSession(*made);
    return result;
  }
  *session = made;
  return ZELNET_OK;
}

ZELNET_API int32_t ZELNET_CALL ZelNetSessionClose(ZelNetSession* session) {
  if (session == nullptr) {
    ThreadReason().Set("no session");
    return ZELNET_ERR_NOT_OPEN;
  }
  try {
    {
      // Calls waiting for their turn give 1 ("session closed"); the call in its exchange, if any,
      // ends first, and so does a keep-alive the thread started.
      std::unique_lock<std::mutex> lock(session->state);
      if (!session->open) {  // closed already (the host's error), or inherited and closed
        NoTurn(Turn::Closed);
        return ZELNET_ERR_NOT_OPEN;
      }
      session->open = false;
      session->turn.notify_all();
      session->turn.wait(lock, [&] { return !session->busy && session->waiting == 0; });
      session->busy = true;
    }
    // A socket already closed (after a 13) or one whose closing failed is gone all the same: the
    // session is closed and the result is 0. In a child process this closes only the child's copy
    // of the parent's socket.
    Reason ignored;
    CloseClient(session->client, ignored);
    session->reason.Set("");
    RecycleSession(*session);
  } catch (...) {
  }
  return ZELNET_OK;
}

ZELNET_API int32_t ZELNET_CALL ZelNetSessionFind(ZelNetSession* session, const char* text) {
  return OnSession(session, [&](Tclient* c, Reason& why) { return FindOn(c, text, why); });
}

ZELNET_API int32_t ZELNET_CALL ZelNetSessionLogin(ZelNetSession* session, const char* text) {
  return OnSession(session, [&](Tclient* c, Reason& why) { return LoginOn(c, text, why); });
}

ZELNET_API int32_t ZELNET_CALL ZelNetSessionLogout(ZelNetSession* session) {
  return OnSession(session, [&](Tclient* c, Reason& why) { return LogoutOn(c, why); });
}

ZELNET_API int32_t ZELNET_CALL ZelNetSessionGetHardwareID(ZelNetSession* session, char* dest) {
  if (dest != nullptr) dest[0] = '\0';  // even without a session, as without a client
  return OnSession(session, [&](Tclient* c, Reason& why) { return HardwareIdOn(c, dest, why); });
}

ZELNET_API int32_t ZELNET_CALL ZelNetSessionRead(ZelNetSession* session, int32_t address,
                                                 int32_t length, unsigned char* dest) {
  if (dest != nullptr) dest[0] = 0;
  return OnSession(session,
                   [&](Tclient* c, Reason& why) { return ReadOn(c, address, length, dest, why); });
}

ZELNET_API int32_t ZELNET_CALL ZelNetSessionWrite(ZelNetSession* session, int32_t address,
                                                  int32_t length, const unsigned char* src) {
  return OnSession(session,
                   [&](Tclient* c, Reason& why) { return WriteOn(c, address, length, src, why); });
}

ZELNET_API int32_t ZELNET_CALL ZelNetSessionSetTimeouts(ZelNetSession* session, int32_t connect_ms,
                                                        int32_t reply_ms) {
  // In its turn, as a request: the keep-alive thread and a request under way read the waits.
  return OnSession(session, [&](Tclient* c, Reason& why) -> int32_t {
    for (const auto& [name, ms] :
         {std::pair{"connect", connect_ms}, std::pair{"reply", reply_ms}}) {
      if (ms < ZELNET_MIN_WAIT_MS || ms > ZELNET_MAX_WAIT_MS) {
        why.Set(std::string(name) + " wait " + std::to_string(ms) + " ms is outside " +
                std::to_string(ZELNET_MIN_WAIT_MS) + ".." + std::to_string(ZELNET_MAX_WAIT_MS));
        return ZELNET_ERR_ARGUMENTS;
      }
    }
    c->SetWaits(connect_ms, reply_ms);
    return ZELNET_OK;
  });
}

ZELNET_API int32_t ZELNET_CALL ZelNetSessionErrorText(ZelNetSession* session, char* dest,
                                                      int32_t size) {
  if (session == nullptr) return ThreadReason().CopyTo(dest, size);
  try {
    const Turn turn = TakeTurn(*session);
    if (turn != Turn::Taken) {
      NoTurn(turn);
      return ThreadReason().CopyTo(dest, size);
    }
    const int32_t length = session->reason.CopyTo(dest, size);
    GiveTurn(*session);
    return length;
  } catch (...) {
    return Reason().CopyTo(dest, size);
  }
}

}  // extern "C"
