#include "tools/cli/Platform.h"

#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <thread>

#include "include/ZelNetClient.h"

extern char** environ;

namespace zelnet::cli::platform {

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Takes one line off the front of `buffer`, without "\n" or "\r\n".
std::optional<std::string> TakeLine(std::string& buffer) {
  const std::size_t end = buffer.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = buffer.substr(0, end);
  buffer.erase(0, end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

const char* ExecutableSuffix() { return ""; }

std::string ExecutableDirectory() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.parent_path().string();
}

std::optional<std::string> GetEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void SetEnvironment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

namespace {

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  const char* data = reinterpret_cast<const char*>(bytes.data());
  for (std::size_t left = bytes.size(); left > 0;) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<bool> WriteUnlessRegular(const std::string& path, const std::vector<uint8_t>& bytes,
                                       std::string& error) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) != 0 || S_ISREG(existing.st_mode)) return std::nullopt;
  const auto reason = [&error](const std::string& step) {
    error = step + ": " + std::strerror(errno);
    return false;
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return reason("cannot open " + path);
  const bool written = WriteAll(fd, bytes);
  const int writeErrno = errno;
  if (::close(fd) != 0 || !written) {
    if (!written) errno = writeErrno;
    return reason("cannot write " + path);
  }
  return true;
}

bool ReserveStandardDescriptors() {
  bool outputClosed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) outputClosed = true;
    ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);  // takes the lowest free number: fd
  }
  return outputClosed;
}

void ReportBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

bool CloseStandardOutput(std::string& error) {
  // A standard output that was never open has nothing to report.
  if (::close(STDOUT_FILENO) == 0 || errno == EBADF) return true;
  error = std::strerror(errno);
  return false;
}

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

void BinaryStdout() {}

std::optional<std::vector<uint8_t>> ReadStdin(std::size_t limit) {
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  while (bytes.size() < limit) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, std::min(sizeof chunk, limit - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

namespace {

// The catcher's self-pipe: the handler writes a byte, so a poll in Pause wakes at once. Made by
// the first catcher and never closed: a handler still running on another thread when its catcher
// ends would otherwise write into a pipe whose reader is gone (SIGPIPE), or into whatever
// descriptor took the pipe's number since.
int InterruptPipe[2] = {-1, -1};
volatile sig_atomic_t InterruptCame = 0;
int CatcherDepth = 0;  // catchers alive; the first installs the handler, the last removes it
struct sigaction PreviousInterrupt {};

void NoteInterrupt(int) {
  InterruptCame = 1;
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(InterruptPipe[1], &byte, 1);
  errno = saved;
}

enum class Wake { Readable, TimedOut, Interrupted };

// Polls `fd` (or nothing: -1) together with the keep-alive descriptor, and the self-pipe while a
// catcher lives, until `fd` is readable (or at end of input), `timeoutMs` ran out (-1: no limit)
// or Ctrl-C came; the keep-alive is dispatched whenever it is due.
Wake WaitReadable(int fd, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    const bool catching = CatcherDepth > 0;
    if (catching && InterruptCame) return Wake::Interrupted;
    const int wait = timeoutMs < 0 ? -1 : MillisecondsLeft(deadline);
    pollfd fds[3] = {{ZelNetKeepAliveFd(), POLLIN, 0},
                     {fd, POLLIN, 0},
                     {catching ? InterruptPipe[0] : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 3, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Wake::Readable;  // nothing sensible left to wait for: let the reader see
    if (ready == 0) return Wake::TimedOut;
    if ((fds[0].revents & POLLIN) != 0) ZelNetKeepAliveDispatch();
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) return Wake::Readable;
  }
}

// A Ctrl-C taken in hand (it cleared the line being typed) no longer ends anything.
void ForgetInterrupt() {
  char stale[64];
  while (InterruptPipe[0] >= 0 && ::read(InterruptPipe[0], stale, sizeof stale) > 0) {
  }
  InterruptCame = 0;
}

// Echo off on the terminal for as long as it lives; the terminal is put back however the scope
// is left. Keys typed ahead of the prompt are dropped: they were not meant as the secret.
class EchoOff {
 public:
  EchoOff() : terminal_(::tcgetattr(STDIN_FILENO, &saved_) == 0) {
    if (!terminal_) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  ~EchoOff() {
    if (terminal_) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool terminal_;
};

}  // namespace

InterruptCatcher::InterruptCatcher() {
  if (CatcherDepth++ > 0) return;  // the outer one is catching already
  InterruptCame = 0;
  if (InterruptPipe[0] < 0 && ::pipe2(InterruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    InterruptPipe[0] = InterruptPipe[1] = -1;
  }
  // What an earlier catcher's Ctrl-C left in the pipe must not end this one's first pause.
  char stale[64];
  while (InterruptPipe[0] >= 0 && ::read(InterruptPipe[0], stale, sizeof stale) > 0) {
  }
  struct sigaction note {};
  note.sa_handler = NoteInterrupt;
  sigemptyset(&note.sa_mask);
  ::sigaction(SIGINT, &note, &PreviousInterrupt);
}

InterruptCatcher::~InterruptCatcher() {
  if (--CatcherDepth > 0) return;
  ::sigaction(SIGINT, &PreviousInterrupt, nullptr);
}

bool Interrupted() { return CatcherDepth > 0 && InterruptCame != 0; }

bool Pause(int ms) {
  if (InterruptCame) return false;
  return WaitReadable(-1, ms) != Wake::Interrupted;
}

std::optional<std::string> ReadHiddenLine(const std::string& prompt) {
  const bool caught = CatcherDepth > 0;  // Ctrl-C is the caller's to report
  std::optional<std::string> line;
  bool interrupted = false;
  {
    InterruptCatcher catcher;  // Ctrl-C ends the wait, and the echo comes back first
    EchoOff quiet;
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    // One byte at a time, so nothing after the line is taken from whoever reads stdin next.
    std::string text;
    bool any = false;
    for (;;) {
      if (WaitReadable(STDIN_FILENO, -1) == Wake::Interrupted) {
        interrupted = true;
        break;
      }
      char c = 0;
      const ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      any = true;
      if (c == '\n') break;
      text += c;
    }
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (any && !interrupted) line = std::move(text);
  }
  if (interrupted && !caught) {
    std::fputc('\n', stderr);
    ::raise(SIGINT);  // the catcher is gone: Ctrl-C does what it did before the prompt
  }
  return line;
}

struct ShellInput::State {
  LineSplitter lines;
  bool ended = false;
  bool terminal = false;
  // Line editing, when a person types at a terminal.
  EditLine* editor = nullptr;
  History* history = nullptr;
  std::string historyFile;
  std::string prompt;
  ShellInput::Completion complete;

  ~State() {
    if (history != nullptr) {
      if (!historyFile.empty()) {
        HistEvent event;
        ::history(history, &event, H_SAVE, historyFile.c_str());
      }
      ::history_end(history);
    }
    // The editor stays for the next shell of the process: el_end would lose the names of the
    // functions added to it.
  }
};

namespace {

ShellInput::State& StateOf(EditLine* editor) {
  void* data = nullptr;
  ::el_get(editor, EL_CLIENTDATA, &data);
  return *static_cast<ShellInput::State*>(data);
}

const char* EditorPrompt(EditLine* editor) { return StateOf(editor).prompt.c_str(); }

constexpr wchar_t CtrlC = 3;

// libedit's source of characters: standard input, one byte at a time, while the keep-alive runs.
// A SIGINT sent from elsewhere comes as a Ctrl-C typed.
int EditorCharacter(EditLine*, wchar_t* character) {
  std::mbstate_t state{};
  for (;;) {
    if (WaitReadable(STDIN_FILENO, -1) == Wake::Interrupted) {
      ForgetInterrupt();
      *character = CtrlC;
      return 1;
    }
    char byte = 0;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 0) return 0;
    if (n < 0) return -1;
    const std::size_t used = std::mbrtowc(character, &byte, 1, &state);
    if (used == static_cast<std::size_t>(-2)) continue;  // more bytes of one character to come
    if (used == static_cast<std::size_t>(-1)) *character = static_cast<unsigned char>(byte);
    return 1;
  }
}

// Ctrl-C: the line typed so far stays on the screen, marked "^C", and an empty one is entered.
unsigned char CancelLine(EditLine* editor, int) {
  const LineInfo* line = ::el_line(editor);
  const int after = static_cast<int>(line->lastchar - line->cursor);
  if (after > 0) {  // the screen's cursor goes to the end of the line first
    ::el_cursor(editor, after);
    ::el_set(editor, EL_REFRESH);
  }
  std::fputs("^C\n", stdout);
  std::fflush(stdout);
  line = ::el_line(editor);
  ::el_deletestr(editor, static_cast<int>(line->lastchar - line->buffer));
  ::el_insertstr(editor, "\n");  // a line ends in its newline, as the editor's own newline does
  return CC_NEWLINE;
}

// Tab: the longest text every candidate shares is inserted, and a blank after a single one; when
// nothing can be added, the candidates are listed under the line.
unsigned char CompleteWord(EditLine* editor, int) {
  ShellInput::State& s = StateOf(editor);
  if (!s.complete) return CC_ERROR;
  const LineInfo* line = ::el_line(editor);
  const std::string before(line->buffer, line->cursor);
  const std::size_t blank = before.find_last_of(" \t");
  const std::size_t typed = blank == std::string::npos ? before.size() : before.size() - blank - 1;
  const std::vector<std::string> candidates = s.complete(before);
  if (candidates.empty()) return CC_ERROR;
  std::string common = candidates.front();
  for (const std::string& c : candidates) {
    std::size_t n = 0;
    while (n < common.size() && n < c.size() && common[n] == c[n]) ++n;
    common.resize(n);
  }
  if (common.size() > typed || candidates.size() == 1) {
    std::string insert = common.size() > typed ? common.substr(typed) : std::string();
    if (candidates.size() == 1) insert += ' ';
    ::el_insertstr(editor, insert.c_str());
    return CC_REFRESH;
  }
  std::string list = "\n";
  for (const std::string& c : candidates) list += c + "  ";
  std::fputs((list + "\n").c_str(), stdout);
  return CC_REDISPLAY;
}

// The one editor of the process, made at the first shell on a terminal.
EditLine* NewEditor() {
  EditLine* editor = ::el_init("zelnet", stdin, stdout, stderr);
  if (editor == nullptr) return nullptr;
  ::el_set(editor, EL_EDITOR, "emacs");
  // A signal that ends the process at the prompt leaves the terminal as it was; a resize is
  // followed.
  ::el_set(editor, EL_SIGNAL, 1);
  ::el_set(editor, EL_PROMPT, EditorPrompt);
  ::el_set(editor, EL_GETCFN, EditorCharacter);
  ::el_set(editor, EL_ADDFN, "zelnet-cancel", "Drop the line", CancelLine);
  ::el_set(editor, EL_ADDFN, "zelnet-complete", "Complete the word", CompleteWord);
  // While a line is edited Ctrl-C is a key, taken in order with the others.
  ::el_set(editor, EL_SETTY, "-d", "-isig", nullptr);
  ::el_set(editor, EL_BIND, "^C", "zelnet-cancel", nullptr);
  ::el_set(editor, EL_BIND, "^I", "zelnet-complete", nullptr);
  ::el_source(editor, nullptr);  // the user's ~/.editrc, if any
  return editor;
}

std::string HistoryFile() {
  if (auto file = GetEnvironment("ZELNET_HISTORY")) return *file;
  if (auto home = GetEnvironment("HOME")) return *home + "/.zelnet_history";
  return std::string();
}

}  // namespace

ShellInput::ShellInput(bool terminal) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.terminal = terminal;
  if (!terminal || ::isatty(STDOUT_FILENO) != 1) return;
  std::setlocale(LC_CTYPE, "");
  static EditLine* const editor = NewEditor();
  s.editor = editor;
  s.history = ::history_init();
  if (s.editor == nullptr || s.history == nullptr) return;
  HistEvent event;
  ::history(s.history, &event, H_SETSIZE, 1000);
  ::history(s.history, &event, H_SETUNIQUE, 1);
  s.historyFile = HistoryFile();
  if (!s.historyFile.empty()) ::history(s.history, &event, H_LOAD, s.historyFile.c_str());
  ::el_set(s.editor, EL_CLIENTDATA, &s);
  ::el_set(s.editor, EL_HIST, ::history, s.history);
}

ShellInput::~ShellInput() = default;

void ShellInput::Remember(const std::string& line) {
  State& s = *state_;
  if (s.history == nullptr || line.find_first_not_of(" \t") == std::string::npos) return;
  HistEvent event;
  ::history(s.history, &event, H_ENTER, line.c_str());
}

void ShellInput::SetCompletion(Completion complete) { state_->complete = std::move(complete); }

std::optional<ShellLine> ShellInput::NextLine(const std::string& prompt) {
  State& s = *state_;
  if (s.editor != nullptr && s.history != nullptr) {
    s.prompt = prompt;
    InterruptCatcher catcher;  // a SIGINT from elsewhere clears the line, as Ctrl-C does
    int count = 0;
    const char* line = ::el_gets(s.editor, &count);
    if (line == nullptr || count <= 0) return std::nullopt;
    std::string text(line, static_cast<std::size_t>(count));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.size() > MaxShellLine) return ShellLine{std::string(), true};
    return ShellLine{std::move(text), false};
  }
  if (s.terminal) {
    std::fputs(prompt.c_str(), stdout);
    std::fflush(stdout);
  }
  for (;;) {
    if (auto line = s.lines.Take()) return line;
    if (s.ended) return std::nullopt;
    WaitReadable(STDIN_FILENO, -1);
    char chunk[4096];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      s.ended = true;
      s.lines.End();
    } else {
      s.lines.Feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
  }
}

struct ChildProcess::Impl {
  pid_t pid = -1;
  int output = -1;  // read end of the child's stdout
  std::string buffer;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() { Stop(); }

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& arguments,
                                                  const Environment& environment,
                                                  std::string& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  std::vector<std::string> argText{program};
  argText.insert(argText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : environment) {
      replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
    }
    if (!replaced) envText.push_back(entry);
  }
  for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // An ignored SIGPIPE would be inherited (ReportBrokenPipes): the child gets the default back.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const bool onPath = program.find('/') == std::string::npos;
  const int rc =
      onPath
          ? ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data())
          : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    error = std::strerror(rc);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->output = fds[0];
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

std::optional<std::string> ChildProcess::ReadLine(int timeoutMs) {
  Impl& p = *impl_;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (auto line = TakeLine(p.buffer)) return line;
    if (p.output < 0) return std::nullopt;
    pollfd fd{p.output, POLLIN, 0};
    const int ready = ::poll(&fd, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[512];
    const ssize_t n = ::read(p.output, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    p.buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string ChildProcess::Stop() {
  Impl& p = *impl_;
  if (p.pid < 0) return "not running";
  ::kill(p.pid, SIGTERM);
  int status = 0;
  pid_t done = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while ((done = ::waitpid(p.pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string how;
  if (done == 0) {
    ::kill(p.pid, SIGKILL);
    ::waitpid(p.pid, &status, 0);
    how = "did not stop within 5 s and was killed";
  } else if (done < 0) {
    how = "could not be waited for";
  } else if (WIFEXITED(status)) {
    how = "exited with status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    how = "ended by signal " + std::to_string(WTERMSIG(status));
  }
  p.pid = -1;
  if (p.output >= 0) ::close(p.output);
  p.output = -1;
  return how;
}

}  // namespace zelnet::cli::platform
