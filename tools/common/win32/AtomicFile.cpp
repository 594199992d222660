// Windows: the folder is known by its path (a handle held on it would keep it from being removed,
// and no flush of a folder exists to use one for); FlushFileBuffers on the temporary file, then MoveFileEx with write-through over the target, which
// reaches the disk before the call returns: no separate flush of the folder exists.
#include <windows.h>

#include <filesystem>
#include <string>

#include "tools/common/AtomicFile.h"

namespace zelnet::tools {

struct Folder::Native {
  HANDLE lock = INVALID_HANDLE_VALUE;  // the locked file, held open for the life of the folder
  std::filesystem::path path;
};

namespace {

std::string Reason(const std::string& step) {
  const DWORD code = GetLastError();
  char text[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                 sizeof text, nullptr);
  std::string reason(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  return step + ": " + (reason.empty() ? "error " + std::to_string(code) : reason);
}

ReadResult ReadPath(const std::filesystem::path& path, std::size_t limit, bool followLinks) {
  ReadResult result;
  const std::string shown = path.string();
  const DWORD flags = followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT;
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      result.state = ReadResult::State::Missing;
    result.error = Reason(shown);
    return result;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    CloseHandle(file);
    result.state = ReadResult::State::NotRegular;
    result.error = shown + ": not a regular file";
    return result;
  }
  result.writable = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
  result.bytes.resize(limit + 1);
  std::size_t got = 0;
  while (got < result.bytes.size()) {
    DWORD n = 0;
    if (!ReadFile(file, result.bytes.data() + got, static_cast<DWORD>(result.bytes.size() - got),
                  &n, nullptr)) {
      result.error = Reason(shown);
      CloseHandle(file);
      return result;
    }
    if (n == 0) break;
    got += n;
  }
  CloseHandle(file);
  result.bytes.resize(got);
  result.state = ReadResult::State::Read;
  return result;
}

}  // namespace

ReadResult ReadRegularFile(const std::string& path, std::size_t limit) {
  return ReadPath(std::filesystem::path(path), limit, true);
}

ReadResult Folder::Read(std::string_view name, std::size_t limit) {
  return ReadPath(native_->path / std::string(name), limit, false);
}

bool Folder::Lock(std::string_view name, bool& busy, std::string& error) {
  busy = false;
  const std::filesystem::path file = native_->path / std::string(name);
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = Reason("lock file " + file.string());
    return false;
  }
  OVERLAPPED at{};
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    busy = GetLastError() == ERROR_LOCK_VIOLATION;
    error = Reason("lock " + file.string());
    CloseHandle(handle);
    return false;
  }
  if (native_->lock != INVALID_HANDLE_VALUE) CloseHandle(native_->lock);
  native_->lock = handle;
  return true;
}

Folder::Folder(const std::string& path)
    : path_(path.empty() ? std::string(".") : path), native_(std::make_unique<Native>()) {
  native_->path = std::filesystem::path(path_);
  const DWORD attributes = GetFileAttributesW(native_->path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) throw FolderError(Reason("folder '" + path_ + "'"));
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SetLastError(ERROR_DIRECTORY);
    throw FolderError(Reason("folder '" + path_ + "'"));
  }
}

Folder::~Folder() {
  if (native_->lock != INVALID_HANDLE_VALUE) CloseHandle(native_->lock);
}

ReplaceResult Folder::Replace(std::string_view name, const void* data, std::size_t size,
                              NewFileAccess) {
  ReplaceResult result;
  const std::filesystem::path target = native_->path / std::string(name);
  // A new file with an unpredictable name: CREATE_NEW fails on anything already there, links
  // included.
  std::filesystem::path temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; file == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
    // Appended piece by piece: GCC 12 at -O3 mistakes one long concatenation for overlapping
    // copies.
    std::string temporary = TemporaryPrefix(name);
    temporary += RandomTemporaryPart();
    temporary += TemporarySuffix;
    temp = native_->path / temporary;
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    result.error = Reason("create a temporary file beside " + target.string());
    return result;
  }
  DWORD written = 0;
  bool ok = WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) && written == size;
  if (!ok) {
    result.error = Reason("write " + temp.string());
  } else if (!FlushFileBuffers(file)) {
    ok = false;
    result.flushFailed = true;
    result.error = Reason("flush " + temp.string());
  }
  CloseHandle(file);
  if (ok &&
      MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    result.state = ReplaceResult::State::Replaced;
    return result;
  }
  if (ok) result.error = Reason("rename " + temp.string() + " to " + target.string());
  DeleteFileW(temp.c_str());
  return result;
}

std::size_t Folder::RemoveLeftoverTemporaries(std::string_view name) {
  std::error_code ec;
  std::size_t removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(native_->path, ec)) {
    if (!IsTemporaryName(name, entry.path().filename().string())) continue;
    const DWORD attributes = GetFileAttributesW(entry.path().c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
      continue;
    if (DeleteFileW(entry.path().c_str())) ++removed;
  }
  return removed;
}

}  // namespace zelnet::tools
