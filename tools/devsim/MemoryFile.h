// The device memory on disk: loaded once at start, replaced atomically and durably on every write,
// so that an acknowledged write survives a crash or a kill and the file never holds a torn mix.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "tools/devsim/Device.h"

namespace zelnet::tools {
class Folder;
}

namespace zelnet::devsim {

// A memory file that cannot be used; the message names the file and the reason.
class MemoryFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MemoryFile {
 public:
  // Loads `path` into `memory`. Links are followed once, here: saves replace the real file. The
  // temporary files a killed emulator left beside it are removed. A missing file is created,
  // zero-filled (mode 0600); a file that does not hold exactly MemorySize bytes, cannot be read, is
  // read-only, or cannot be replaced in its folder is refused with MemoryFileError.
  MemoryFile(std::string path, Memory& memory);
  ~MemoryFile();
  MemoryFile(MemoryFile&&) noexcept = default;

  // Replaces the file's contents: temporary file beside it, flushed to disk, renamed over it, the
  // directory flushed. Blocks until the data is on disk. False when any step failed; the file then
  // still holds its previous contents and LastError() says why.
  bool Save(const Memory& memory);

  // The real file, links resolved.
  const std::string& Path() const { return path_; }
  const std::string& LastError() const { return error_; }

 private:
  std::string path_;
  std::string name_;  // the file's name in its folder
  std::unique_ptr<tools::Folder> folder_;
  std::string error_;
};

}  // namespace zelnet::devsim
