// The tools' one way to replace a file: the new contents go to a temporary file beside it, which is
// flushed to disk, given the replaced file's mode and owner, and renamed over it, and the folder
// is flushed so that the rename itself is durable. A reader sees the old file or the new one,
// never a mix, and what a killed tool left behind has a name the clean-up recognises.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelnet::tools {

// Temporary files of a replacement are "." NAME "." twelve random letters or digits ".tmp", beside
// the file NAME. Earlier versions put the process id (or another number) where the random part is.
constexpr std::size_t TemporaryRandomLength = 12;
constexpr std::string_view TemporarySuffix = ".tmp";

// "." NAME "." for the file name (or path) `file`.
std::string TemporaryPrefix(std::string_view file);
std::string RandomTemporaryPart();
// Whether `name` (a bare file name) is one of the temporary names made for `file`.
bool IsTemporaryName(std::string_view file, std::string_view name);

// A folder that cannot be opened; the message names it and the reason.
class FolderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a replacement came to.
struct ReplaceResult {
  enum class State {
    Replaced,         // the new contents are on disk
    Unchanged,        // the file holds its previous contents; nothing of the new ones is left
    NotKnownDurable,  // the file holds the new contents, but flushing the folder failed
  };
  State state = State::Unchanged;
  // A flush to disk failed (of the temporary file or of the folder): whether earlier data that
  // the system reported written reached the disk is no longer known either.
  bool flushFailed = false;
  std::string error;  // the step and the system's reason, empty when Replaced

  explicit operator bool() const { return state == State::Replaced; }
};

// A file read whole, or why it was not.
struct ReadResult {
  enum class State {
    Read,        // `bytes` holds the file, or its first limit + 1 bytes when it is longer
    Missing,     // nothing has that name
    NotRegular,  // a folder, a link, a device, a pipe...: not opened for reading
    Failed,      // `error` says why
  };
  State state = State::Failed;
  std::string bytes;
  bool writable = false;  // some write permission is set on it
  std::string error;
};

// Reads the regular file `path` names (links followed), at most `limit` + 1 bytes of it, never
// blocking on what is not a regular file (a FIFO with no writer, a terminal).
ReadResult ReadRegularFile(const std::string& path, std::size_t limit);

// Who may read a file that replaces none: its creator only, or anyone the umask allows.
enum class NewFileAccess { Private, Shared };

// A folder in which files are replaced. On POSIX systems it is held open from construction on, so
// that a replacement needs no descriptor but the temporary file's and no look-up of the folder's
// path (which may have been renamed, or lost its permissions, in the meantime); on Windows it is
// known by its path. Replace may be called from one thread at a time.
class Folder {
 public:
  // Throws FolderError when `path` ("" for the current folder) cannot be opened as a folder.
  explicit Folder(const std::string& path);
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Replaces the file `name` (a bare file name) in this folder with `size` bytes of `data`. An
  // existing regular file keeps its mode and, where this process may give it, its owner; a new
  // one gets `access`. A link at `name` is replaced, not followed.
  ReplaceResult Replace(std::string_view name, const void* data, std::size_t size,
                        NewFileAccess access = NewFileAccess::Private);

  // Removes the temporary files that replacements of `name` left behind: regular files of this
  // user whose name has the temporary pattern, nothing else. Returns how many went.
  std::size_t RemoveLeftoverTemporaries(std::string_view name);

  // Reads the regular file `name` in this folder as ReadRegularFile does, except that a link at
  // `name` is not followed (NotRegular).
  ReadResult Read(std::string_view name, std::size_t limit);

  // Takes an exclusive lock on the file `name` in this folder (created, mode 0600, when missing;
  // never through a link) and holds it for the life of this object. Another process that tries
  // for the same lock fails while this one holds it. False, with the reason in `error`, when the
  // lock is held elsewhere (`busy` then true) or cannot be taken.
  bool Lock(std::string_view name, bool& busy, std::string& error);

  const std::string& Path() const { return path_; }

 private:
  struct Native;
  std::string path_;
  std::unique_ptr<Native> native_;
};

// One replacement of the file `path` names, through its folder opened for the call.
ReplaceResult ReplaceFile(const std::string& path, const void* data, std::size_t size,
                          NewFileAccess access = NewFileAccess::Private);

}  // namespace zelnet::tools
