// Loading does nothing. Unloading (FreeLibrary) destroys the client: socket closed, timer window
// destroyed, nothing sent. When the process is ending the loader lock is held and other threads
// are gone: nothing is done then, the system reclaims the socket.
#include <windows.h>

#include "library/ActiveClient.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) zelnet::DestroyActiveClient();
  return TRUE;
}
