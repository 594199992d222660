// POSIX: descriptors, their limit and SIGPIPE.
#include "tools/devsim/Host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace zelnet::devsim {
namespace {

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

std::string RefusedLink(const std::string& link) {
  std::string folder = std::filesystem::path(link).parent_path().string();
  if (folder.empty()) folder = ".";
  struct stat found {}, shared {};
  if (::lstat(link.c_str(), &found) != 0 || ::stat(folder.c_str(), &shared) != 0) return "";
  const bool stickyForAll = (shared.st_mode & S_ISVTX) != 0 && (shared.st_mode & S_IWOTH) != 0;
  if (!stickyForAll || found.st_uid == ::geteuid() || found.st_uid == shared.st_uid) return "";
  return "the link '" + link + "' in the shared folder '" + folder + "' belongs to user " +
         std::to_string(found.st_uid) +
         ", neither this user nor the folder's owner: it is not followed";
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
