#include "platform/Timer.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <mutex>

#include "platform/Errors.h"

namespace zelnet::platform {
namespace {

constexpr UINT_PTR TimerId = 1;

LRESULT CALLBACK TimerWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_TIMER && wparam == TimerId) {
    auto* timer = reinterpret_cast<Timer*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (timer != nullptr) timer->Fire();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// The call that failed and the system's own words for why, with the error's number.
TimerUnavailable Failed(const char* call) {
  const DWORD error = GetLastError();
  char text[256] = {};
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                error, 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                        text[length - 1] == ' ' || text[length - 1] == '.'))
    text[--length] = '\0';
  char why[320];
  std::snprintf(why, sizeof why, "%s: %s (error %lu)", call, length > 0 ? text : "unknown error",
                static_cast<unsigned long>(error));
  return TimerUnavailable(why);
}

// The hidden windows' class, registered for the module that holds this code and
// unregistered when that module goes away (a class outlives a DLL that does not).
// Registered by the first window made, not once for good: a registration that failed (the
// first window call of a process is the one that connects it to its desktop) is tried again by
// the next timer, and each failure is reported with its own error.
class TimerWindowClass {
 public:
  TimerWindowClass() {
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&TimerWindowProc), &module_);
    // The module address in the name keeps two copies of this code apart.
    swprintf(name_, sizeof name_ / sizeof name_[0], L"ZelNetKeepAlive.%p",
             static_cast<void*>(module_));
  }
  ~TimerWindowClass() {
    if (registered_) UnregisterClassW(name_, module_);
  }
  TimerWindowClass(const TimerWindowClass&) = delete;
  TimerWindowClass& operator=(const TimerWindowClass&) = delete;

  // Throws TimerUnavailable, naming the call that failed.
  HWND MakeWindow() {
    Register();
    HWND window =
        CreateWindowExW(0, name_, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module_, nullptr);
    if (window == nullptr) throw Failed("CreateWindowExW");
    return window;
  }

 private:
  void Register() {
    std::lock_guard<std::mutex> lock(registering_);
    if (registered_) return;
    WNDCLASSW wc{};
    wc.lpfnWndProc = TimerWindowProc;
    wc.hInstance = module_;
    wc.lpszClassName = name_;
    if (RegisterClassW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      throw Failed("RegisterClassW");
    registered_ = true;
  }

  HMODULE module_ = nullptr;
  wchar_t name_[64] = {};
  std::mutex registering_;  // timers may be made on several threads at once
  bool registered_ = false;
};

HWND Window(intptr_t native) { return reinterpret_cast<HWND>(native); }

}  // namespace

Timer::Timer(uint32_t intervalMs, Handler handler, void* context)
    : intervalMs_(intervalMs == 0 ? 1 : intervalMs), handler_(handler), context_(context) {
  static TimerWindowClass windowClass;
  HWND window = windowClass.MakeWindow();
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  native_ = reinterpret_cast<intptr_t>(window);
}

Timer::~Timer() {
  if (native_ == -1) return;
  Disable();
  DestroyWindow(Window(native_));
}

void Timer::Enable() {
  if (native_ == -1) {
    enabled_ = true;
    return;
  }
  // SetTimer on a running timer replaces it, so each enabling starts a full period.
  if (SetTimer(Window(native_), TimerId, intervalMs_, nullptr) == 0) throw Failed("SetTimer");
  enabled_ = true;
}

void Timer::Disable() {
  enabled_ = false;
  if (native_ != -1) KillTimer(Window(native_), TimerId);
}

int Timer::PollFd() const { return -1; }

void Timer::DispatchDue() {}

}  // namespace zelnet::platform
