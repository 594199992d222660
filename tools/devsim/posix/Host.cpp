// POSIX: fsync of the temporary file, rename(2) over the target, fsync of the directory.
#include "tools/devsim/Host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace zelnet::devsim {
namespace {

bool Fail(std::string& error, const std::string& step) {
  error = step + ": " + std::strerror(errno);
  return false;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool ReplaceFileDurably(const std::string& path, const void* data, std::size_t size,
                        std::string& error) {
  const std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // One name per process: two emulators on one directory never share a temporary file.
  const std::string temp =
      (dir / ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".tmp"))
          .string();

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(error, "create " + temp);
  const bool written = WriteAll(fd, static_cast<const char*>(data), size);
  const bool synced = written && ::fsync(fd) == 0;
  const int savedErrno = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !synced || !closed) {
    if (!written || !synced) errno = savedErrno;
    Fail(error, (!written ? "write " : !synced ? "fsync " : "close ") + temp);
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Fail(error, "rename " + temp + " to " + path);
    ::unlink(temp.c_str());
    return false;
  }
  // The rename is durable only once the directory itself is on disk.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return Fail(error, "open directory " + dir.string());
  const bool dirSynced = ::fsync(dirFd) == 0;
  const int dirErrno = errno;
  ::close(dirFd);
  if (!dirSynced) {
    errno = dirErrno;
    return Fail(error, "fsync directory " + dir.string());
  }
  return true;
}

void RaiseOpenFileLimit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur =
        limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

bool WriteToDescriptor(int fd, const char* data, std::size_t size) { return WriteAll(fd, data, size); }

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

// A SIGPIPE caused by a write goes to the writing thread; blocked there, it stays pending and the
// write fails with EPIPE.
void IgnoreBrokenPipeOnThisThread() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

void UsePlainLineEnds() {}

}  // namespace zelnet::devsim
