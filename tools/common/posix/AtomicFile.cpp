// POSIX: the folder's descriptor kept open; the temporary file made in it with openat, flushed with
// fsync, renamed with renameat, and the folder flushed with fsync on that descriptor.
#include "tools/common/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/Descriptor.h"

namespace zelnet::tools {

struct Folder::Native {
  int fd = -1;
  int lock = -1;  // the locked file, held open for the life of the folder
};

namespace {

std::string Reason(const std::string& step) { return step + ": " + std::strerror(errno); }

// Reads an opened file unless it is not a regular one; closes it.
ReadResult ReadOpened(int fd, const std::string& shown, std::size_t limit) {
  ReadResult result;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result.error = Reason(shown);
    ::close(fd);
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.state = ReadResult::State::NotRegular;
    result.error = shown + ": not a regular file";
    ::close(fd);
    return result;
  }
  result.writable = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
  result.bytes.resize(limit + 1);
  std::size_t got = 0;
  while (got < result.bytes.size()) {
    const ssize_t n = ::read(fd, result.bytes.data() + got, result.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.error = Reason(shown);
      ::close(fd);
      return result;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  result.bytes.resize(got);
  result.state = ReadResult::State::Read;
  return result;
}

ReadResult OpenFailed(const std::string& shown) {
  ReadResult result;
  if (errno == ENOENT) {
    result.state = ReadResult::State::Missing;
  } else if (errno == ELOOP || errno == ENXIO || errno == ENODEV) {
    result.state = ReadResult::State::NotRegular;  // a link not followed, a socket, a device
  }
  result.error = Reason(shown);
  return result;
}

// O_NONBLOCK: opening a FIFO that has no writer returns at once instead of waiting for one.
constexpr int ReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

ReadResult ReadRegularFile(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), ReadFlags);
  if (fd < 0) return OpenFailed(path);
  return ReadOpened(fd, path, limit);
}

ReadResult Folder::Read(std::string_view name, std::size_t limit) {
  const std::string file(name);
  const std::string shown = path_ + "/" + file;
  const int fd = ::openat(native_->fd, file.c_str(), ReadFlags | O_NOFOLLOW);
  if (fd < 0) return OpenFailed(shown);
  return ReadOpened(fd, shown, limit);
}

bool Folder::Lock(std::string_view name, bool& busy, std::string& error) {
  busy = false;
  const std::string file(name);
  const int fd = ::openat(native_->fd, file.c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = Reason("lock file " + path_ + "/" + file);
    return false;
  }
  int locked;
  while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    busy = errno == EWOULDBLOCK;
    error = Reason("lock " + path_ + "/" + file);
    ::close(fd);
    return false;
  }
  if (native_->lock >= 0) ::close(native_->lock);
  native_->lock = fd;
  return true;
}

Folder::Folder(const std::string& path)
    : path_(path.empty() ? std::string(".") : path), native_(std::make_unique<Native>()) {
  native_->fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (native_->fd < 0) throw FolderError(Reason("folder '" + path_ + "'"));
}

Folder::~Folder() {
  if (native_->lock >= 0) ::close(native_->lock);
  ::close(native_->fd);
}

ReplaceResult Folder::Replace(std::string_view name, const void* data, std::size_t size,
                              NewFileAccess access) {
  const int dir = native_->fd;
  const std::string target(name);
  const std::string shown = path_ + "/" + target;
  ReplaceResult result;
  // Exclusive, never through a link, and a name nobody can plant in advance.
  std::string temp;
  int fd = -1;
  const mode_t mode = access == NewFileAccess::Private ? 0600 : 0666;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = TemporaryPrefix(target) + RandomTemporaryPart() + std::string(TemporarySuffix);
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    result.error = Reason("create a temporary file beside " + shown);
    return result;
  }
  const auto failed = [&](const std::string& step) {
    result.error = Reason(step);
    ::close(fd);
    ::unlinkat(dir, temp.c_str(), 0);
    return result;
  };
  if (!WriteAll(fd, static_cast<const char*>(data), size)) return failed("write " + temp);
  // The replacement takes the mode and, where this process may give it, the owner of the file it
  // replaces.
  struct stat old {};
  if (::fstatat(dir, target.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
      return failed("chown " + temp);
    if (::fchmod(fd, old.st_mode & 07777) != 0) return failed("chmod " + temp);
  }
  if (::fsync(fd) != 0) {
    result.flushFailed = true;
    return failed("fsync " + temp);
  }
  if (::close(fd) != 0) {
    // Some file systems report a failed write-back only here.
    result.flushFailed = true;
    result.error = Reason("close " + temp);
    ::unlinkat(dir, temp.c_str(), 0);
    return result;
  }
  if (::renameat(dir, temp.c_str(), dir, target.c_str()) != 0) {
    result.error = Reason("rename " + temp + " to " + shown);
    ::unlinkat(dir, temp.c_str(), 0);
    return result;
  }
  // The rename is durable only once the folder itself is on disk.
  if (::fsync(dir) != 0) {
    result.state = ReplaceResult::State::NotKnownDurable;
    result.flushFailed = true;
    result.error = Reason("fsync folder " + path_);
    return result;
  }
  result.state = ReplaceResult::State::Replaced;
  return result;
}

std::size_t Folder::RemoveLeftoverTemporaries(std::string_view name) {
  const int listing = ::openat(native_->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return 0;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return 0;
  }
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(entries))
    if (IsTemporaryName(name, entry->d_name)) found.emplace_back(entry->d_name);
  ::closedir(entries);
  std::size_t removed = 0;
  for (const std::string& temp : found) {
    // Only regular files of this user: never a link, never someone else's file.
    struct stat st {};
    if (::fstatat(native_->fd, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    if (::unlinkat(native_->fd, temp.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace zelnet::tools
