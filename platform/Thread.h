// A thread for the library's own background work.
#pragma once

#include <cstdint>

#ifndef _WIN32
#include <thread>
#endif

namespace zelnet::platform {

// On Windows the thread holds a reference to the module that holds this code while it runs, so
// that unloading the module cannot remove code the thread still runs; it lets go as it ends
// (nobody joins it). On Linux the owner joins it.
#ifdef _WIN32
constexpr bool OwnerJoinsThread = false;
#else
constexpr bool OwnerJoinsThread = true;
#endif

class LibraryThread {
 public:
  LibraryThread() = default;
  LibraryThread(const LibraryThread&) = delete;
  LibraryThread& operator=(const LibraryThread&) = delete;

  // Runs run(context) on a new thread; false when none could be made.
  bool Start(void (*run)(void*), void* context);
  // Waits for the thread started last to end (when OwnerJoinsThread; otherwise nothing).
  void Join();
  // In a child process after fork: the thread was not copied into it, so nothing is left to
  // join (Linux).
  void ForgetAfterFork();

 private:
#ifndef _WIN32
  std::thread thread_;
#endif
};

// Calls prepare before a fork() and parent or child after it, on the forking thread (POSIX's
// pthread_atfork; nothing on Windows, which has no fork). For a shared library the calls go away
// with it when it is unloaded.
void OnFork(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace zelnet::platform
