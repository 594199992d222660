// What the emulator needs from the operating system, one implementation per platform.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zelnet::devsim {

// Why the link at `link` (a path whose folders hold no link) must not be followed, or "": in a
// folder that is sticky and writable by everyone, a link whose owner is neither this process's
// user nor the folder's owner was planted by someone else (the rule the kernel applies to such
// folders when protected_symlinks is on).
std::string RefusedLink(const std::string& link);

// Raises this process's soft limit of open descriptors to its hard limit. Returns the limit in
// force then; 0 where sockets take no descriptor of a limited table (Windows) or there is no limit.
std::size_t RaiseOpenFileLimitToHard();

// How many descriptors this process has open (0 where that is not counted).
std::size_t OpenDescriptors();

// Raises this process's limit of open descriptors towards `wanted` where the system allows it
// (each connection holds one).
void RaiseOpenFileLimit(std::size_t wanted);

// A new descriptor for the same open file (not inherited by child processes); -1 when none could
// be made.
int DuplicateDescriptor(int fd);
void CloseDescriptor(int fd);

// A write to a pipe or socket whose reader has gone fails with an error instead of ending the
// process.
void IgnoreBrokenPipe();

// The same for writes made by the calling thread only, whatever the process does with the signal.
void IgnoreBrokenPipeOnThisThread();

// The CPUs this process may run on, in ascending order; empty where that cannot be told.
std::vector<unsigned> UsableCpus();

// Binds the calling thread to one CPU; false when the system refused.
bool BindThisThreadToCpu(unsigned cpu);

// Lines on stdout and stderr end in "\n" alone, so that tools reading them see the same text
// on every platform.
void UsePlainLineEnds();

}  // namespace zelnet::devsim
