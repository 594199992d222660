#include "tests/support/LibraryEvents.h"

#include "tests/support/TestServer.h"

namespace zelnet::test {

void PumpLibraryEvents(int ms) {
  PumpEvents(ms, -1, [] {});
}

}  // namespace zelnet::test
