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
  const std::string prefix = (dir / TemporaryPrefix(path)).string();

  // Exclusive, never through a link, and a name nobody can plant in advance.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = prefix + RandomTemporaryPart() + TemporarySuffix;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(error, "create " + temp);
  const auto failed = [&](const std::string& step) {
    Fail(error, step);
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  };
  if (!WriteAll(fd, static_cast<const char*>(data), size)) return failed("write " + temp);
  // The replacement takes the mode and, where this process may give it, the owner of the file it
  // replaces; a new file stays 0600.
  struct stat old {};
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
      return failed("chown " + temp);
    if (::fchmod(fd, old.st_mode & 07777) != 0) return failed("chmod " + temp);
  }
  if (::fsync(fd) != 0) return failed("fsync " + temp);
  if (::close(fd) != 0) {
    Fail(error, "close " + temp);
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

std::size_t RemoveLeftoverTemporaries(const std::string& path) {
  const std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::size_t removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!IsTemporaryName(path, name)) continue;
    // Only regular files of this user: never a link, never someone else's file.
    struct stat found {};
    if (::lstat(entry.path().c_str(), &found) != 0 || !S_ISREG(found.st_mode) ||
        found.st_uid != ::geteuid())
      continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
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

bool WriteToDescriptor(int fd, const char* data, std::size_t size) {
  return WriteAll(fd, data, size);
}

int DuplicateDescriptor(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

void CloseDescriptor(int fd) { ::close(fd); }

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
