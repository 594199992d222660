// Windows: descriptors of the C runtime, line ends.
#include "tools/devsim/Host.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <vector>

namespace zelnet::devsim {

int DuplicateDescriptor(int fd) { return _dup(fd); }

void CloseDescriptor(int fd) { _close(fd); }

// Windows raises no signal for a broken pipe.
void IgnoreBrokenPipe() {}
void IgnoreBrokenPipeOnThisThread() {}

// No folder here gives everyone the right to plant a link but not to remove another's.
std::string RefusedLink(const std::string&) { return ""; }

// Sockets are not limited by a descriptor table here.
void RaiseOpenFileLimit(std::size_t) {}
std::size_t RaiseOpenFileLimitToHard() { return 0; }
std::size_t OpenDescriptors() { return 0; }

// Within the process's processor group, which is all of them on machines of up to 64.
std::vector<unsigned> UsableCpus() {
  DWORD_PTR process = 0, system = 0;
  std::vector<unsigned> cpus;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return cpus;
  for (unsigned cpu = 0; cpu < sizeof process * 8; ++cpu)
    if ((process >> cpu) & 1) cpus.push_back(cpu);
  return cpus;
}

bool BindThisThreadToCpu(unsigned cpu) {
  if (cpu >= sizeof(DWORD_PTR) * 8) return false;
  return SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << cpu) != 0;
}

void UsePlainLineEnds() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace zelnet::devsim
