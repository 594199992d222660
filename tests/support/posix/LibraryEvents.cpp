#include "tests/support/LibraryEvents.h"

#include "ZelNetClient.h"
#include "tests/support/TestServer.h"

namespace zelnet::test {

void PumpLibraryEvents(int ms) {
  PumpEvents(ms, ZelNetKeepAliveFd(), [] { ZelNetKeepAliveDispatch(); });
}

}  // namespace zelnet::test
