#include "platform/Thread.h"

#include <windows.h>

#include <new>

namespace zelnet::platform {
namespace {

struct Work {
  void (*run)(void*);
  void* context;
  HMODULE module;
};

DWORD WINAPI RunThenLetGo(LPVOID parameter) {
  const Work work = *static_cast<Work*>(parameter);
  delete static_cast<Work*>(parameter);
  work.run(work.context);
  // The module may go away as soon as this reference is dropped: never return into it.
  FreeLibraryAndExitThread(work.module, 0);
}

}  // namespace

bool LibraryThread::Start(void (*run)(void*), void* context) {
  auto* work = new (std::nothrow) Work{run, context, nullptr};
  if (work == nullptr) return false;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&RunThenLetGo), &work->module)) {
    delete work;
    return false;
  }
  HANDLE thread = CreateThread(nullptr, 0, RunThenLetGo, work, 0, nullptr);
  if (thread == nullptr) {
    FreeLibrary(work->module);
    delete work;
    return false;
  }
  CloseHandle(thread);
  return true;
}

void LibraryThread::Join() {}

void LibraryThread::ForgetAfterFork() {}

void OnFork(void (*)(), void (*)(), void (*)()) {}

}  // namespace zelnet::platform
