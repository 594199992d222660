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

std::optional<std::string> ReadHiddenLine(const std::string& prompt) {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  const bool caught = CatcherDepth > 0;  // Ctrl-C is the caller's to report
  std::optional<std::string> line;
  bool interrupted = false;
  {
    InterruptCatcher catcher;  // the console gives the read up at Ctrl-C: the echo comes back
    DWORD saved = 0;
    const bool console = GetConsoleMode(in, &saved) != 0;
    if (console) SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    std::string text;
    bool any = false;
    char c = 0;
    DWORD n = 0;
    while (ReadFile(in, &c, 1, &n, nullptr) && n == 1) {
      any = true;
      if (c == '\n') break;
      text += c;
    }
    // The runtime calls the handler on a thread of its own, maybe after the read gave up.
    if (console && GetLastError() == ERROR_OPERATION_ABORTED && InterruptEvent != nullptr)
      WaitForSingleObject(InterruptEvent, 1000);
    interrupted = InterruptCame;
    if (console) SetConsoleMode(in, saved);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (any && !interrupted) line = std::move(text);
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
// reader may outlive the ShellInput while it blocks in ReadFile.
struct ShellInput::State {
  std::mutex mutex;
  std::deque<ShellLine> lines;
  bool ended = false;
  HANDLE ready = nullptr;  // auto-reset: set after each line and at the end
  HANDLE input = nullptr;  // a duplicate of stdin, owned by the reader
  bool terminal = false;

  ~State() {
    if (ready != nullptr) CloseHandle(ready);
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
    DWORD n = 0;
    while (ReadFile(state->input, chunk, sizeof chunk, &n, nullptr) && n > 0) {
      splitter.Feed(std::string_view(chunk, n));
      std::lock_guard lock(state->mutex);
      while (auto line = splitter.Take()) state->lines.push_back(std::move(*line));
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

ShellInput::~ShellInput() = default;

// The console keeps its own history of the lines typed, and completes nothing.
void ShellInput::Remember(const std::string&) {}
void ShellInput::SetCompletion(Completion) {}

std::optional<ShellLine> ShellInput::NextLine(const std::string& prompt) {
  State& s = *state_;
  if (s.terminal) {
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
    }
    const DWORD woke = MsgWaitForMultipleObjects(1, &s.ready, FALSE, INFINITE, QS_ALLINPUT);
    if (woke == WAIT_OBJECT_0 + 1) {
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
