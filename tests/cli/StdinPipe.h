// Standard input replaced by a pipe while the object lives, so a test can feed the shell line by
// line. A pipe is never a terminal, so no prompt waits for a person either.
#pragma once

#include <memory>
#include <string>

namespace zelnet::test {

class StdinPipe {
 public:
  StdinPipe();
  ~StdinPipe();
  StdinPipe(const StdinPipe&) = delete;
  StdinPipe& operator=(const StdinPipe&) = delete;

  void Write(const std::string& text);
  // The reader sees the end of input.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelnet::test
