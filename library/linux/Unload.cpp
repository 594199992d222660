// On unload (dlclose, or the end of the process, after every atexit handler and global destructor
// of the host has run): tracing stops first, so that no host code runs from here on; then the
// keep-alive thread is stopped and joined, and every socket closed without notice. What the
// library made is freed here and nowhere else (no static destructor), so a host that closes its
// sessions from its own exit code finds them; when a call is still running on some other thread,
// nothing it may reach is freed.
#include "library/ActiveClient.h"
#include "library/Session.h"
#include "library/Trace.h"

namespace {

__attribute__((destructor)) void UnloadLibrary() {
  zelnet::Tclient::SetTraceHook(nullptr);
  if (!zelnet::UnloadSessions()) return;
  zelnet::DestroyActiveClient();
  zelnet::ReleaseTraceRecords();
}

}  // namespace
