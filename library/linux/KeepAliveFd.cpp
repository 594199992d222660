// The two exports by which a Linux host's own event loop drives the keep-alive.
#include "include/ZelNetClient.h"
#include "library/ActiveClient.h"

using zelnet::ActiveClient;

extern "C" {

ZELNET_API int ZELNET_CALL ZelNetKeepAliveFd(void) {
  return ActiveClient == nullptr ? -1 : ActiveClient->Timer().PollFd();
}

ZELNET_API int32_t ZELNET_CALL ZelNetKeepAliveDispatch(void) {
  if (ActiveClient == nullptr) return ZELNET_ERR_NO_ANSWER;
  try {
    ActiveClient->Timer().DispatchDue();
  } catch (...) {
  }
  return ZELNET_OK;
}

}  // extern "C"
