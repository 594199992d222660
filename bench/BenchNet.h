// Small blocking-socket helpers shared by the benchmark servers and clients (Linux only).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(2);
}

inline void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads exactly `size` bytes; false when the peer closed or an error came first.
inline bool ReadExact(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A blocking TCP connection to 127.0.0.1:port with TCP_NODELAY, or -1.
inline int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  SetNoDelay(fd);
  return fd;
}

// Command-line options of the form --name value.
class Options {
 public:
  Options(int argc, char** argv) : argc_(argc), argv_(argv) {}

  std::string Text(std::string_view name, std::string fallback = std::string()) const {
    for (int i = 1; i + 1 < argc_; ++i)
      if (name == argv_[i]) return argv_[i + 1];
    return fallback;
  }
  double Number(std::string_view name, double fallback) const {
    std::string text = Text(name);
    return text.empty() ? fallback : std::strtod(text.c_str(), nullptr);
  }
  long Integer(std::string_view name, long fallback) const {
    std::string text = Text(name);
    return text.empty() ? fallback : std::strtol(text.c_str(), nullptr, 10);
  }
  uint16_t Port() const {
    long port = Integer("--port", 0);
    if (port <= 0 || port > 65535) Fail("--port PORT is required");
    return static_cast<uint16_t>(port);
  }

 private:
  int argc_;
  char** argv_;
};

}  // namespace bench
