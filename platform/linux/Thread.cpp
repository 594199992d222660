#include "platform/Thread.h"

#include <pthread.h>

#include <new>
#include <system_error>

namespace zelnet::platform {

bool LibraryThread::Start(void (*run)(void*), void* context) {
  Join();
  try {
    thread_ = std::thread(run, context);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void LibraryThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void LibraryThread::ForgetAfterFork() {
  // The handle names a thread of the parent: it is dropped without join or detach, both of which
  // would act on that thread's record.
  new (&thread_) std::thread();
}

void OnFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  pthread_atfork(prepare, parent, child);
}

}  // namespace zelnet::platform
