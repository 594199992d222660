// The classic exports: one client for the process (ActiveClient), used from one thread. Each
// export hands its arguments to the operation it shares with the session exports and keeps the
// reason of a failure for the calling thread.
#include "include/ZelNetClient.h"

#include "library/ActiveClient.h"
#include "library/Operations.h"
#include "library/Reason.h"
#include "library/Session.h"
#include "library/TestHooks.h"
#include "platform/Socket.h"
#include "transport/Errors.h"

namespace zelnet {

ClassicClient* ActiveClient = nullptr;

void DestroyActiveClient() noexcept {
  delete ActiveClient;
  ActiveClient = nullptr;
}

Reason& ThreadReason() noexcept {
  thread_local Reason reason;
  return reason;
}

#ifdef ZELNET_TEST_HOOKS
void SetNameServersForTests(const std::string& servers) { platform::UseNameServers(servers); }
#endif

}  // namespace zelnet

using namespace zelnet;

namespace {

// The classic client's connection, or null before the first ZelNetConnect.
Tclient* Classic() noexcept { return ActiveClient == nullptr ? nullptr : &ActiveClient->Client(); }

}  // namespace

extern "C" {

ZELNET_API int32_t ZELNET_CALL ZelNetConnect(const char* host, int32_t port) {
  try {
    DestroyActiveClient();
    ActiveClient = new ClassicClient(static_cast<uint32_t>(ConfiguredKeepAliveInterval()));
  } catch (const ETimerError& e) {
    try {
      ThreadReason().Set("no client could be made: " + e.Cause());
    } catch (...) {
      ThreadReason().Set("no client could be made");
    }
    return ZELNET_ERR_NO_ANSWER;
  } catch (...) {
    ThreadReason().Set("no client could be made");
    return ZELNET_ERR_NO_ANSWER;
  }
  return ConnectClient(ActiveClient->Client(), host, port, ThreadReason());
}

ZELNET_API int32_t ZELNET_CALL ZelNetDisConnect(void) {
  if (ActiveClient == nullptr) {
    ThreadReason().Set("ZelNetConnect was never called");
    return ZELNET_ERR_NO_ANSWER;
  }
  return CloseClient(ActiveClient->Client(), ThreadReason());
}

ZELNET_API int32_t ZELNET_CALL ZelNetFind(const char* text) {
  return FindOn(Classic(), text, ThreadReason());
}

ZELNET_API int32_t ZELNET_CALL ZelNetLogin(const char* text) {
  return LoginOn(Classic(), text, ThreadReason());
}

ZELNET_API int32_t ZELNET_CALL ZelNetGetHardwareID(char* dest) {
  return HardwareIdOn(Classic(), dest, ThreadReason());
}

ZELNET_API int32_t ZELNET_CALL ZelNetLogout(void) { return LogoutOn(Classic(), ThreadReason()); }

ZELNET_API int32_t ZELNET_CALL ZelNetRead(int32_t address, int32_t length, unsigned char* dest) {
  return ReadOn(Classic(), address, length, dest, ThreadReason());
}

ZELNET_API int32_t ZELNET_CALL ZelNetWrite(int32_t address, int32_t length,
                                           const unsigned char* src) {
  return WriteOn(Classic(), address, length, src, ThreadReason());
}

ZELNET_API int32_t ZELNET_CALL ZelNetLastErrorText(char* dest, int32_t size) {
  return ThreadReason().CopyTo(dest, size);
}

ZELNET_API const char* ZELNET_CALL ZelNetVersion(void) { return ZELNET_VERSION_STRING; }

}  // extern "C"
