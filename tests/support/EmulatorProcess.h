// The emulator (or any program whose first line on stdout is "listening on ADDR:PORT") as a
// child process, for the tests that need the real program: the one way C++ tests start it and
// learn its port; and the tests' one bounded wait for a child process. POSIX only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelnet::test {

// The exit status of the child `pid`, 128 + signal for a child killed by a signal, or -1 (and the
// child killed and reaped) when it did not end within the wait.
int WaitForExit(pid_t pid, int timeoutMs);

class EmulatorProcess {
 public:
  struct Options {
    std::vector<std::string> env;     // added to the caller's environment
    std::vector<std::string> prefix;  // a program that runs it (setpriv ...), with its arguments
    bool captureStderr = true;        // stderr on a pipe for Stderr(); else the caller's
  };

  // `program` with `args`. The environment is the caller's without ZELNET_DEVSIM_SECRET, so that
  // a developer's own secret never reaches a test, plus `options.env`.
  EmulatorProcess(const std::string& program, std::vector<std::string> args, Options options);
  EmulatorProcess(const std::string& program, std::vector<std::string> args)
      : EmulatorProcess(program, std::move(args), Options{}) {}
  // A child still running is killed.
  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // The first line on stdout, without its end; empty when none came within the wait.
  std::string FirstLine(int timeoutMs = 10000);
  // The port of a first line "listening on 127.0.0.1:PORT"; 0, and a test failure naming the
  // line, for any other.
  uint16_t ListeningPort(int timeoutMs = 10000);

  void Signal(int signal);
  // The exit status, or -1 (and the child killed) when it did not exit within the wait;
  // 128 + signal for a child killed by a signal.
  int Wait(int timeoutMs = 10000);

  // Nobody reads stderr from here on: the child's next write to it finds no reader.
  void CloseStderr();
  // Everything on stderr; only after the child exited.
  std::string Stderr();

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
};

}  // namespace zelnet::test
