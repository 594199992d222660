#include "tests/cli/StdinPipe.h"

#include <unistd.h>

#include <stdexcept>

namespace zelnet::test {

struct StdinPipe::Impl {
  int saved = -1;
  int writeEnd = -1;
};

StdinPipe::StdinPipe() : impl_(std::make_unique<Impl>()) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  impl_->saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  impl_->writeEnd = fds[1];
}

StdinPipe::~StdinPipe() {
  Close();
  ::dup2(impl_->saved, STDIN_FILENO);
  ::close(impl_->saved);
}

void StdinPipe::Write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(impl_->writeEnd, text.data() + done, text.size() - done);
    if (n <= 0) throw std::runtime_error("write to the stdin pipe failed");
    done += static_cast<std::size_t>(n);
  }
}

void StdinPipe::Close() {
  if (impl_->writeEnd >= 0) ::close(impl_->writeEnd);
  impl_->writeEnd = -1;
}

}  // namespace zelnet::test
