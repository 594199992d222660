#include "tests/support/EmulatorProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string_view>
#include <thread>

extern char** environ;

namespace zelnet::test {

EmulatorProcess::EmulatorProcess(const std::string& program, std::vector<std::string> args,
                                 Options options) {
  int out[2], err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (options.captureStderr && ::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (options.captureStderr) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  args.insert(args.begin(), program);
  args.insert(args.begin(), options.prefix.begin(), options.prefix.end());
  const std::string path = args.front();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).rfind("ZELNET_DEVSIM_SECRET=", 0) != 0) environment.push_back(*e);
  environment.insert(environment.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  out_ = out[0];
  if (options.captureStderr) {
    ::close(err[1]);
    err_ = err[0];
  }
}

EmulatorProcess::~EmulatorProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

std::string EmulatorProcess::FirstLine(int timeoutMs) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buffer[256];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return "";
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

uint16_t EmulatorProcess::ListeningPort(int timeoutMs) {
  const std::string line = FirstLine(timeoutMs);
  std::smatch match;
  static const std::regex contract(R"(listening on 127\.0\.0\.1:([0-9]+))");
  if (!std::regex_match(line, match, contract)) {
    ADD_FAILURE() << "first line on stdout: '" << line << "'";
    return 0;
  }
  return static_cast<uint16_t>(std::stoi(match[1]));
}

void EmulatorProcess::Signal(int signal) { ::kill(pid_, signal); }

int WaitForExit(pid_t pid, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int EmulatorProcess::Wait(int timeoutMs) {
  const int status = WaitForExit(pid_, timeoutMs);
  exited_ = true;
  return status;
}

void EmulatorProcess::CloseStderr() {
  ::close(err_);
  err_ = -1;
}

std::string EmulatorProcess::Stderr() {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while (err_ >= 0 && (n = ::read(err_, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

}  // namespace zelnet::test
