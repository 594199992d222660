#include "tests/cli/StdinPipe.h"

#include <windows.h>

#include <stdexcept>

namespace zelnet::test {

struct StdinPipe::Impl {
  HANDLE saved = nullptr;
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
};

StdinPipe::StdinPipe() : impl_(std::make_unique<Impl>()) {
  if (!CreatePipe(&impl_->readEnd, &impl_->writeEnd, nullptr, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  impl_->saved = GetStdHandle(STD_INPUT_HANDLE);
  SetStdHandle(STD_INPUT_HANDLE, impl_->readEnd);
}

StdinPipe::~StdinPipe() {
  Close();
  SetStdHandle(STD_INPUT_HANDLE, impl_->saved);
  CloseHandle(impl_->readEnd);
}

void StdinPipe::Write(const std::string& text) {
  DWORD n = 0;
  if (!WriteFile(impl_->writeEnd, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) ||
      n != text.size()) {
    throw std::runtime_error("write to the stdin pipe failed");
  }
}

void StdinPipe::Close() {
  if (impl_->writeEnd != nullptr) CloseHandle(impl_->writeEnd);
  impl_->writeEnd = nullptr;
}

}  // namespace zelnet::test
