#include "tools/cli/Platform.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

namespace zelnet::cli::platform {

namespace {

std::optional<std::string> TakeLine(std::string& buffer) {
  const std::size_t end = buffer.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = buffer.substr(0, end);
  buffer.erase(0, end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string LastErrorText() {
  const DWORD code = GetLastError();
  char text[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, text, sizeof text, nullptr);
  std::string message(text, n);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(code) : message;
}

// Quotes one argument for the command line the child's runtime splits again.
std::string QuoteArgument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = 2 * backslashes + 1;
    quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

}  // namespace

const char* ExecutableSuffix() { return ".exe"; }

std::string ExecutableDirectory() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  if (n == 0 || n == sizeof path) return std::string();
  return std::filesystem::path(std::string(path, n)).parent_path().string();
}

std::optional<std::string> GetEnvironment(const std::string& name) {
  std::string value(256, '\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableA(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // too small: n is the size needed, the terminating zero included
  }
}

void SetEnvironment(const std::string& name, const std::string& value) {
  SetEnvironmentVariableA(name.c_str(), value.c_str());
}

// Devices and pipes are not given as file names here: every name is a file to replace.
std::optional<bool> WriteUnlessRegular(const std::string&, const std::vector<uint8_t>&,
                                       std::string&) {
  return std::nullopt;
}

// Handles are not numbered like descriptors: a socket never takes standard output's place.
bool ReserveStandardDescriptors() { return false; }

// Windows has no SIGPIPE: a write to a closed pipe already fails.
void ReportBrokenPipes() {}

bool CloseStandardOutput(std::string& error) {
  if (_close(1) == 0 || errno == EBADF) return true;
  error = std::strerror(errno);
  return false;
}

bool StdinIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

void BinaryStdout() {
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

std::optional<std::vector<uint8_t>> ReadStdin(std::size_t limit) {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  while (bytes.size() < limit) {
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min(sizeof chunk, limit - bytes.size()));
    if (!ReadFile(in, chunk, want, &n, nullptr)) {
      // The writer closing a pipe is its end, not a failure.
      if (GetLastError() == ERROR_BROKEN_PIPE) break;
      errno = EIO;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

namespace {

// The runtime calls the SIGINT handler for Ctrl-C on a thread of its own; the event wakes Pause.
std::atomic<bool> InterruptCame{false};
HANDLE InterruptEvent = nullptr;
void (*PreviousInterrupt)(int) = SIG_DFL;
int CatcherDepth = 0;  // catchers alive; the first installs the handler, the last removes it

void NoteInterrupt(int) {
  std::signal(SIGINT, NoteInterrupt);  // the runtime resets the handler before each call
  InterruptCame = true;
  if (InterruptEvent != nullptr) SetEvent(InterruptEvent);
}

void DispatchWindowMessages() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

}  // namespace

InterruptCatcher::InterruptCatcher() {
  if (CatcherDepth++ > 0) return;  // the outer one is catching already
  InterruptCame = false;
  InterruptEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  PreviousInterrupt = std::signal(SIGINT, NoteInterrupt);
}

InterruptCatcher::~InterruptCatcher() {
  if (--CatcherDepth > 0) return;
  std::signal(SIGINT, PreviousInterrupt == SIG_ERR ? SIG_DFL : PreviousInterrupt);
  if (InterruptEvent != nullptr) CloseHandle(InterruptEvent);
  InterruptEvent = nullptr;
}

bool Interrupted() { return CatcherDepth > 0 && InterruptCame; }

// Window messages are dispatched meanwhile, so the library's timer ticks.
bool Pause(int ms) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(ms);
  while (!InterruptCame) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return true;
    const DWORD count = InterruptEvent != nullptr ? 1 : 0;
    const DWORD woke = MsgWaitForMultipleObjects(count, &InterruptEvent, FALSE,
                                                 static_cast<DWORD>(deadline - now), QS_ALLINPUT);
    if (woke == WAIT_OBJECT_0 + count) DispatchWindowMessages();
  }
  return false;
}

namespace {

// The secret typed at a console, key by key: the console echoes nothing and, reading no line,
// keeps nothing of it in its history of lines typed (where the arrow keys would bring it back).
// Ctrl-C stays the system's and ends the wait through the catcher's event. nullopt for Ctrl-Z or
// Ctrl-D on an empty line, for Ctrl-C (`interrupted` set) and when the console fails.
std::optional<std::string> ReadConsoleSecret(HANDLE in, bool& interrupted) {
  std::wstring typed;
  for (;;) {
    const HANDLE waits[] = {in, InterruptEvent};
    const DWORD count = InterruptEvent != nullptr ? 2 : 1;
    const DWORD woke = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
    if (woke == WAIT_OBJECT_0 + 1 || InterruptCame) {
      interrupted = true;
      return std::nullopt;
    }
    if (woke != WAIT_OBJECT_0) return std::nullopt;
    INPUT_RECORD records[16];
    DWORD n = 0;
    if (!ReadConsoleInputW(in, records, 16, &n)) return std::nullopt;
    for (DWORD i = 0; i < n; ++i) {
      const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
      if (records[i].EventType != KEY_EVENT || !key.bKeyDown) continue;
      for (WORD repeat = 0; repeat < std::max<WORD>(key.wRepeatCount, 1); ++repeat) {
        const wchar_t c = key.uChar.UnicodeChar;
        if (c == L'\r' || c == L'\n') {
          const int size = WideCharToMultiByte(CP_UTF8, 0, typed.data(),
                                               static_cast<int>(typed.size()), nullptr, 0,
                                               nullptr, nullptr);
          std::string text(static_cast<std::size_t>(std::max(size, 0)), '\0');
          if (size > 0)
            WideCharToMultiByte(CP_UTF8, 0, typed.data(), static_cast<int>(typed.size()),
                                text.data(), size, nullptr, nullptr);
          SecureZeroMemory(typed.data(), typed.size() * sizeof(wchar_t));
          return text;
        }
        if (c == 0x03) {  // Ctrl-C as a key, where the console does not take it itself
          interrupted = true;
          return std::nullopt;
        }
        if ((c == 0x1a || c == 0x04) && typed.empty()) return std::nullopt;
        if (c == L'\b') {
          if (!typed.empty()) typed.pop_back();
        } else if (c >= 0x20) {
          typed += c;
        }
      }
    }
  }
}

}  // namespace

std::optional<std::string> ReadHiddenLine(const std::string& prompt) {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  const bool caught = CatcherDepth > 0;  // Ctrl-C is the caller's to report
  std::optional<std::string> line;
  bool interrupted = false;
  {
    InterruptCatcher catcher;
    DWORD saved = 0;
    const bool console = GetConsoleMode(in, &saved) != 0;
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    if (console) {
      SetConsoleMode(in, (saved | ENABLE_PROCESSED_INPUT) &
                             ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
      line = ReadConsoleSecret(in, interrupted);
      SetConsoleMode(in, saved);
      if (!interrupted) std::fputc('\n', stderr);  // the Enter that was not echoed
    } else {
      // One byte at a time, so nothing after the line is taken from whoever reads stdin next.
      std::string text;
      bool any = false;
      char c = 0;
      DWORD n = 0;
      while (ReadFile(in, &c, 1, &n, nullptr) && n == 1) {
        any = true;
        if (c == '\n') break;
        text += c;
      }
      if (!text.empty() && text.back() == '\r') text.pop_back();
      if (any) line = std::move(text);
    }
    interrupted = interrupted || InterruptCame;
    if (interrupted) line.reset();
  }
  if (interrupted && !caught) {
    std::fputc('\n', stderr);
    std::raise(SIGINT);  // the catcher is gone: Ctrl-C does what it did before the prompt
  }
  return line;
}

// A thread does the blocking reads, for a console reads whole edited lines and a pipe cannot be
// waited on; the calling thread waits for its lines with MsgWaitForMultipleObjects and dispatches
// window messages meanwhile, so the library's window timer ticks. The state is shared, so the
// reader may outlive the ShellInput while it blocks in ReadFile. From a console the reader reads
// only while a line is asked for: a secret prompt between lines must be the console's only reader,
// or the secret would arrive here as the next command.
struct ShellInput::State {
  std::mutex mutex;
  std::condition_variable asking;
  std::deque<ShellLine> lines;
  bool ended = false;
  bool asked = false;    // console: a line is wanted and has not come yet
  bool gaveUp = false;   // console: Ctrl-C gave a read up, with the line typed so far
  bool closing = false;  // the ShellInput is gone: a reader waiting to be asked ends
  HANDLE ready = nullptr;  // auto-reset: set after each line, a read given up, and at the end
  HANDLE input = nullptr;  // a duplicate of stdin, owned by the reader
  bool terminal = false;

  ~State() {
    if (ready != nullptr) CloseHandle(ready);
  }

  // Console: blocks until a line is asked for; false once the ShellInput is gone.
  bool WaitUntilAsked() {
    std::unique_lock lock(mutex);
    asking.wait(lock, [this] { return asked || closing; });
    return !closing;
  }
};

ShellInput::ShellInput(bool terminal) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.terminal = terminal;
  s.ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  const HANDLE self = GetCurrentProcess();
  if (s.ready == nullptr || !DuplicateHandle(self, GetStdHandle(STD_INPUT_HANDLE), self, &s.input,
                                             0, FALSE, DUPLICATE_SAME_ACCESS)) {
    s.ended = true;
    return;
  }
  std::thread([state = state_] {
    LineSplitter splitter;
    char chunk[4096];
    for (;;) {
      if (state->terminal && !state->WaitUntilAsked()) break;
      DWORD n = 0;
      SetLastError(ERROR_SUCCESS);
      const bool read = ReadFile(state->input, chunk, sizeof chunk, &n, nullptr) != 0;
      if (state->terminal && (!read || n == 0) && GetLastError() == ERROR_OPERATION_ABORTED) {
        // Ctrl-C gave the console's read up: asked again once NextLine has cleared the line.
        std::lock_guard lock(state->mutex);
        state->asked = false;
        state->gaveUp = true;
        SetEvent(state->ready);
        continue;
      }
      if (!read || n == 0) break;
      splitter.Feed(std::string_view(chunk, n));
      std::lock_guard lock(state->mutex);
      const std::size_t before = state->lines.size();
      while (auto line = splitter.Take()) state->lines.push_back(std::move(*line));
      if (state->lines.size() > before) state->asked = false;
      SetEvent(state->ready);
    }
    CloseHandle(state->input);
    splitter.End();
    std::lock_guard lock(state->mutex);
    while (auto line = splitter.Take()) state->lines.push_back(std::move(*line));
    state->ended = true;
    SetEvent(state->ready);
  }).detach();
}

ShellInput::~ShellInput() {
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  state_->asking.notify_all();
}

// The console keeps its own history of the lines typed, and completes nothing.
void ShellInput::Remember(const std::string&) {}
void ShellInput::SetCompletion(Completion) {}

std::optional<ShellLine> ShellInput::NextLine(const std::string& prompt) {
  State& s = *state_;
  // At a console Ctrl-C clears the line being typed and the shell goes on.
  std::optional<InterruptCatcher> catcher;
  if (s.terminal) {
    catcher.emplace();
    std::fputs(prompt.c_str(), stdout);
    std::fflush(stdout);
  }
  for (;;) {
    {
      std::lock_guard lock(s.mutex);
      if (!s.lines.empty()) {
        ShellLine line = std::move(s.lines.front());
        s.lines.pop_front();
        return line;
      }
      if (s.ended) return std::nullopt;
      if (s.gaveUp) {  // a fresh line, under a fresh prompt
        s.gaveUp = false;
        std::fputs("\n", stdout);
        std::fputs(prompt.c_str(), stdout);
        std::fflush(stdout);
      }
      if (s.terminal && !s.asked) {
        s.asked = true;
        s.asking.notify_one();
      }
    }
    const HANDLE waits[] = {s.ready, InterruptEvent};
    const DWORD count = catcher && InterruptEvent != nullptr ? 2 : 1;
    const DWORD woke = MsgWaitForMultipleObjects(count, waits, FALSE, INFINITE, QS_ALLINPUT);
    if (count == 2 && woke == WAIT_OBJECT_0 + 1) {
      // Caught, so the shell goes on; a console that gives its read up says so through the
      // reader, one that does not keeps the line being typed.
      InterruptCame = false;
      ResetEvent(InterruptEvent);
    } else if (woke == WAIT_OBJECT_0 + count) {
      DispatchWindowMessages();
    } else if (woke == WAIT_FAILED) {
      return std::nullopt;
    }
  }
}

struct ChildProcess::Impl {
  PROCESS_INFORMATION process{};
  HANDLE output = nullptr;  // read end of the child's stdout
  std::string buffer;
  bool running = false;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() { Stop(); }

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& arguments,
                                                  const Environment& environment,
                                                  std::string& error) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    error = LastErrorText();
    return nullptr;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  // The child inherits our environment block, so the additions go into ours first.
  for (const auto& [name, value] : environment) SetEnvironment(name, value);

  std::string commandLine = QuoteArgument(program);
  for (const std::string& a : arguments) commandLine += " " + QuoteArgument(a);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writeEnd;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  auto impl = std::make_unique<Impl>();
  // No application name: CreateProcess looks the first word up on PATH, adding ".exe".
  const BOOL started = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &impl->process);
  if (!started) error = LastErrorText();
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    return nullptr;
  }
  impl->output = readEnd;
  impl->running = true;
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

std::optional<std::string> ChildProcess::ReadLine(int timeoutMs) {
  Impl& p = *impl_;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
  for (;;) {
    if (auto line = TakeLine(p.buffer)) return line;
    if (p.output == nullptr) return std::nullopt;
    DWORD available = 0;
    if (!PeekNamedPipe(p.output, nullptr, 0, nullptr, &available, nullptr)) return std::nullopt;
    if (available == 0) {
      if (GetTickCount64() >= deadline) return std::nullopt;
      Sleep(10);
      continue;
    }
    char chunk[512];
    DWORD n = 0;
    const DWORD want = available < sizeof chunk ? available : static_cast<DWORD>(sizeof chunk);
    if (!ReadFile(p.output, chunk, want, &n, nullptr) || n == 0) return std::nullopt;
    p.buffer.append(chunk, n);
  }
}

std::string ChildProcess::Stop() {
  Impl& p = *impl_;
  if (!p.running) return "not running";
  p.running = false;
  std::string how;
  DWORD code = 0;
  if (GetExitCodeProcess(p.process.hProcess, &code) && code != STILL_ACTIVE) {
    how = "had already exited with status " + std::to_string(code);
  } else {
    TerminateProcess(p.process.hProcess, 1);
    how = WaitForSingleObject(p.process.hProcess, 5000) == WAIT_OBJECT_0
              ? "terminated"
              : "was terminated but did not end within 5 s";
  }
  CloseHandle(p.process.hThread);
  CloseHandle(p.process.hProcess);
  if (p.output != nullptr) CloseHandle(p.output);
  p.output = nullptr;
  return how;
}

}  // namespace zelnet::cli::platform
