// Runs this thread's event loop for the library's keep-alive, as a host would: the message loop on
// Windows; on Linux a poll on ZelNetKeepAliveFd() and ZelNetKeepAliveDispatch() when it is
// readable.
#pragma once

namespace zelnet::test {

void PumpLibraryEvents(int ms);

}  // namespace zelnet::test
