#include "platform/Timer.h"

#include <windows.h>

#include <cwchar>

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

// The hidden windows' class, registered for the module that holds this code and
// unregistered when that module goes away (a class outlives a DLL that does not).
class TimerWindowClass {
 public:
  TimerWindowClass() {
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&TimerWindowProc), &module_);
    // The module address in the name keeps two copies of this code apart.
    swprintf(name_, sizeof name_ / sizeof name_[0], L"ZelNetKeepAlive.%p",
             static_cast<void*>(module_));
    WNDCLASSW wc{};
    wc.lpfnWndProc = TimerWindowProc;
    wc.hInstance = module_;
    wc.lpszClassName = name_;
    registered_ = RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }
  ~TimerWindowClass() {
    if (registered_) UnregisterClassW(name_, module_);
  }
  TimerWindowClass(const TimerWindowClass&) = delete;
  TimerWindowClass& operator=(const TimerWindowClass&) = delete;

  HWND MakeWindow() const {
    if (!registered_) return nullptr;
    return CreateWindowExW(0, name_, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module_, nullptr);
  }

 private:
  HMODULE module_ = nullptr;
  wchar_t name_[64] = {};
  bool registered_ = false;
};

HWND Window(intptr_t native) { return reinterpret_cast<HWND>(native); }

}  // namespace

Timer::Timer(uint32_t intervalMs, Handler handler, void* context)
    : intervalMs_(intervalMs == 0 ? 1 : intervalMs), handler_(handler), context_(context) {
  static TimerWindowClass windowClass;
  HWND window = windowClass.MakeWindow();
  if (window == nullptr) throw TimerUnavailable();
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
  if (SetTimer(Window(native_), TimerId, intervalMs_, nullptr) == 0) throw TimerUnavailable();
  enabled_ = true;
}

void Timer::Disable() {
  enabled_ = false;
  if (native_ != -1) KillTimer(Window(native_), TimerId);
}

int Timer::PollFd() const { return -1; }

void Timer::DispatchDue() {}

}  // namespace zelnet::platform
