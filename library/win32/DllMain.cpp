// Loading does nothing. Unloading (FreeLibrary) stops tracing, so that no host code runs from the
// loader, and frees what the library made: the client (socket closed, timer window destroyed,
// nothing sent), the closed sessions kept for reuse, the handler records. Sessions are never open
// then: the keep-alive thread holds the module while any is. When the process is ending the
// loader lock is held and other threads are gone: nothing is done then, the system reclaims the
// socket, and the library's process-wide state has no static destructor that could run first.
#include <windows.h>

#include "library/ActiveClient.h"
#include "library/Session.h"
#include "library/Trace.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    zelnet::Tclient::SetTraceHook(nullptr);
    if (zelnet::UnloadSessions()) {
      zelnet::DestroyActiveClient();
      zelnet::ReleaseTraceRecords();
    }
  }
  return TRUE;
}
