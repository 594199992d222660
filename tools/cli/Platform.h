// What the tool needs of the operating system: the terminal, the shell's wait, and a child
// process. posix/ and win32/ implement it; nothing else in the tool is platform code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/cli/Text.h"

namespace zelnet::cli::platform {

// ".exe" on Windows, empty elsewhere.
const char* ExecutableSuffix();
// The directory of the running executable; empty when it cannot be told.
std::string ExecutableDirectory();
// The process environment, as the operating system holds it (children inherit it).
std::optional<std::string> GetEnvironment(const std::string& name);
void SetEnvironment(const std::string& name, const std::string& value);

// Writes `bytes` to `path` when it names something that is not a regular file (a device, a pipe):
// such a file is written, never replaced. nullopt when `path` is a regular file, a link to one,
// or nothing yet; otherwise whether the write succeeded, with `error` when not.
std::optional<bool> WriteUnlessRegular(const std::string& path, const std::vector<uint8_t>& bytes,
                                       std::string& error);

// Opens the null device on any of descriptors 0, 1 and 2 that is closed, so that no socket or
// timer of the library takes its number and receives the tool's output. True when standard
// output was closed.
bool ReserveStandardDescriptors();

// A write to a pipe whose reader has gone (`zelnet dump | head -c 10`) fails with EPIPE, which the
// tool reports, instead of ending the process by SIGPIPE. Children start with SIGPIPE as usual.
void ReportBrokenPipes();

// Closes standard output once everything was flushed; false with the system's reason when the
// close reports an error that earlier writes left.
bool CloseStandardOutput(std::string& error);

bool StdinIsTerminal();
// One line from the terminal, not echoed, after `prompt` on standard error (shown once the echo is
// off, so nothing typed ahead of it shows); nullopt at end of input. The terminal is as before on
// every way out. Ctrl-C: with an InterruptCatcher alive, nullopt and Interrupted(); without one,
// the process ends by SIGINT as it would anywhere else.
std::optional<std::string> ReadHiddenLine(const std::string& prompt);

// Standard output in binary mode from now on, for raw bytes (Windows would add "\r" to "\n").
void BinaryStdout();
// Standard input as bytes, up to its end or `limit` bytes; nullopt (errno set) when it cannot be
// read.
std::optional<std::vector<uint8_t>> ReadStdin(std::size_t limit);

// While an InterruptCatcher lives, Ctrl-C (SIGINT) does not end the process: Interrupted() tells
// that it came, and it ends a Pause at once. Catchers nest (one thread's): an inner one catches
// with the outer, and Interrupted() holds until the outermost ends.
class InterruptCatcher {
 public:
  InterruptCatcher();
  ~InterruptCatcher();
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;
};
bool Interrupted();
// Waits `ms` milliseconds while the library's keep-alive keeps running (as ShellInput does);
// false when Ctrl-C ended the wait.
bool Pause(int ms);

// Lines of standard input for the shell. While NextLine waits, the library's keep-alive keeps
// running: it watches ZelNetKeepAliveFd() on Linux and dispatches window messages on Windows.
// Call it on the thread that called ZelNetConnect.
class ShellInput {
 public:
  // `terminal`: a person types the lines. On Linux they get line editing and history (kept in
  // $ZELNET_HISTORY, else ~/.zelnet_history) when standard output is a terminal too; elsewhere
  // the prompt is printed and the console's own editing serves.
  explicit ShellInput(bool terminal);
  ~ShellInput();
  ShellInput(const ShellInput&) = delete;
  ShellInput& operator=(const ShellInput&) = delete;

  // The next line; nullopt at end of input (Ctrl-D on an empty line, at a terminal). `prompt` is
  // shown on a terminal. A line longer than MaxShellLine comes back overlong, as soon as it is
  // known to be, and its rest is skipped. With line editing, Ctrl-C drops the line being typed
  // and gives an empty one.
  std::optional<ShellLine> NextLine(const std::string& prompt);

  // Adds a line to the history, when there is one. NextLine adds none: the shell chooses, so
  // that no secret reaches the history file.
  void Remember(const std::string& line);

  // With line editing, Tab completes the word before the cursor: `complete` gets the line up to
  // the cursor and gives every whole word that word may become.
  using Completion = std::function<std::vector<std::string>(const std::string& before)>;
  void SetCompletion(Completion complete);

  struct State;  // the platform's

 private:
  std::shared_ptr<State> state_;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// A child process whose standard output comes to us through a pipe; its standard error is ours.
class ChildProcess {
 public:
  // `program` without a directory is looked up on PATH. `environment` is added to ours.
  // nullptr, with `error` set, when it cannot be started.
  static std::unique_ptr<ChildProcess> Start(const std::string& program,
                                             const std::vector<std::string>& arguments,
                                             const Environment& environment, std::string& error);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of its output, without the line end; nullopt at end of output or when none
  // came within timeoutMs.
  std::optional<std::string> ReadLine(int timeoutMs);
  // Asks it to stop (SIGTERM on Linux; terminated on Windows), waits a bounded time, and tells
  // how it ended.
  std::string Stop();

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelnet::cli::platform
