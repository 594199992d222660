#include "platform/Thread.h"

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

}  // namespace zelnet::platform
