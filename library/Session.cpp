// The session exports: each session has its own client, lock and reason, and takes the same
// operations as the classic exports.
#include "library/Session.h"

#include <new>

#include "include/ZelNetClient.h"
#include "library/Operations.h"

namespace zelnet {
namespace {

// Whether a result may have come without a frame: reads and writes refuse their arguments with a
// 10 before anything is sent (a server's own 10 is taken as such too, and the keep-alive then
// comes a period after the frame before).
enum class Refusal { None, ArgumentsFirst };

// Runs op(client, reason) on the session under its lock; the next keep-alive is then a full
// period away, unless nothing was sent. A null session gives 1, its reason kept for the calling
// thread.
template <typename Op>
int32_t OnSession(ZelNetSession* session, Op&& op, Refusal refusal = Refusal::None) noexcept {
  if (session == nullptr) {
    ThreadReason().Set("no session");
    return ZELNET_ERR_NO_ANSWER;
  }
  try {
    std::lock_guard<std::mutex> guard(session->lock);
    const int32_t result = op(&session->client, session->reason);
    if (refusal == Refusal::None || result != ZELNET_ERR_ARGUMENTS)
      KeepAliveAfterExchange(*session);
    return result;
  } catch (...) {
    return ZELNET_ERR_NO_ANSWER;  // the lock could not be taken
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
  ZelNetSession* made = nullptr;
  try {
    made = new ZelNetSession();
  } catch (...) {
    why.Set("no session could be made");
    return ZELNET_ERR_NO_ANSWER;
  }
  made->client.TraceOwner = made;  // the events of the open name the session it makes
  const int32_t result = ConnectClient(made->client, host, port, why);
  if (result != 0) {
    delete made;  // its socket, if any, closed with it
    return result;
  }
  if (!StartKeepAlive(*made)) {
    delete made;
    why.Set("the keep-alive thread could not be started");
    return ZELNET_ERR_NO_ANSWER;
  }
  *session = made;
  return ZELNET_OK;
}

ZELNET_API int32_t ZELNET_CALL ZelNetSessionClose(ZelNetSession* session) {
  if (session == nullptr) {
    ThreadReason().Set("no session");
    return ZELNET_ERR_NOT_OPEN;
  }
  StopKeepAlive(*session);
  try {
    // A keep-alive the thread started before the session left its list ends first.
    std::lock_guard<std::mutex> guard(session->lock);
    // A socket already closed (after a 13) or one whose closing failed is gone all the same: the
    // session is freed and the result is 0.
    Reason ignored;
    CloseClient(session->client, ignored);
  } catch (...) {
  }
  delete session;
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
  return OnSession(
      session, [&](Tclient* c, Reason& why) { return ReadOn(c, address, length, dest, why); },
      Refusal::ArgumentsFirst);
}

ZELNET_API int32_t ZELNET_CALL ZelNetSessionWrite(ZelNetSession* session, int32_t address,
                                                  int32_t length, const unsigned char* src) {
  return OnSession(
      session, [&](Tclient* c, Reason& why) { return WriteOn(c, address, length, src, why); },
      Refusal::ArgumentsFirst);
}

ZELNET_API int32_t ZELNET_CALL ZelNetSessionErrorText(ZelNetSession* session, char* dest,
                                                      int32_t size) {
  if (session == nullptr) return ThreadReason().CopyTo(dest, size);
  try {
    std::lock_guard<std::mutex> guard(session->lock);
    return session->reason.CopyTo(dest, size);
  } catch (...) {
    return Reason().CopyTo(dest, size);
  }
}

}  // extern "C"
