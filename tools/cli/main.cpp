#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "tools/cli/Commands.h"
#include "tools/cli/Platform.h"

// Output that did not arrive is a failure, not a success: the writes, the final flush and the
// close of standard output are all checked (a full disk, a closed pipe, /dev/full).
int main(int argc, char** argv) {
  zelnet::cli::platform::ReportBrokenPipes();
  if (zelnet::cli::platform::ReserveStandardDescriptors()) {
    std::cerr << "zelnet: cannot write standard output: it is closed\n";
    return zelnet::cli::ExitFailed;
  }
  const int status = zelnet::cli::Run(argc, argv, std::cout, std::cerr);
  // std::cout writes through stdout's buffer: flushing that is what reaches the file.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  std::string reason = flushed || errno == 0 ? std::string() : std::strerror(errno);
  const bool written = flushed && !std::ferror(stdout) && std::cout.flush() && !std::cout.fail();
  if (written && zelnet::cli::platform::CloseStandardOutput(reason)) return status;
  std::cerr << "zelnet: cannot write standard output"
            << (reason.empty() ? std::string() : ": " + reason) << '\n';
  return status == zelnet::cli::ExitOk ? zelnet::cli::ExitFailed : status;
}
