// The device memory on disk: loaded once at start, replaced atomically and durably on every write,
// so that an acknowledged write survives a crash or a kill and the file never holds a torn mix.
// One emulator at a time: the file is locked for the life of the MemoryFile.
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
  // Loads `path` into `memory`. Links are followed once, here: saves replace the real file. A link
  // that another user planted in a shared folder (sticky and writable by all) is refused, as the
  // kernel's rule for such folders does: its owner is neither this user nor the folder's owner.
  // The lock file "." NAME ".lock" beside the file is locked, so that a second emulator on the
  // same file is refused; then the temporary files a killed emulator left are removed. A missing
  // file is created, zero-filled (mode 0600); a file that does not hold exactly MemorySize bytes,
  // cannot be read, is read-only, is a link at the last step, or cannot be replaced in its folder
  // is refused with MemoryFileError.
  MemoryFile(std::string path, Memory& memory);
  ~MemoryFile();
  MemoryFile(MemoryFile&&) noexcept = default;

  // Replaces the file's contents: temporary file beside it, flushed to disk, renamed over it, the
  // folder (held open since the start) flushed. Blocks until the data is on disk. On anything but
  // Saved, LastError() says why.
  SaveResult Save(const Memory& memory);

  // The real file, links resolved.
  const std::string& Path() const { return path_; }
  const std::string& LastError() const { return error_; }

  // The lock file's name in the folder of `file`.
  static std::string LockName(const std::string& file);

 private:
  std::string path_;
  std::string name_;  // the file's name in its folder
  std::unique_ptr<tools::Folder> folder_;
  std::string error_;
};

}  // namespace zelnet::devsim
