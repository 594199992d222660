// POSIX: descriptors, their limit and SIGPIPE.
#include "tools/devsim/Host.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace zelnet::devsim {
std::string RefusedLink(const std::string& link) {
  std::string folder = std::filesystem::path(link).parent_path().string();
  if (folder.empty()) folder = ".";
  struct stat found {
  }, shared{};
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

std::size_t RaiseOpenFileLimitToHard() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // An unlimited table is bounded by the kernel's own maximum, far above any --max-connections.
  return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t OpenDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t last =
      limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1 << 20 ? 1 << 20 : limit.rlim_cur;
  std::size_t open = 0;
  for (rlim_t fd = 0; fd < last; ++fd)
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
  return open;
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

std::vector<unsigned> UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<unsigned> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

bool BindThisThreadToCpu(unsigned cpu) {
  if (cpu >= CPU_SETSIZE) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
}

}  // namespace zelnet::devsim
