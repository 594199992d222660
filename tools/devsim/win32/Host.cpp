// Windows: FlushFileBuffers on the temporary file, then MoveFileEx with write-through over the
// target (the rename reaches the disk before the call returns).
#include "tools/devsim/Host.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>

namespace zelnet::devsim {
namespace {

bool Fail(std::string& error, const std::string& step) {
  const DWORD code = GetLastError();
  char text[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                 sizeof text, nullptr);
  std::string reason(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  error = step + ": " + (reason.empty() ? "error " + std::to_string(code) : reason);
  return false;
}

}  // namespace

bool ReplaceFileDurably(const std::string& path, const void* data, std::size_t size,
                        std::string& error) {
  const std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // A new file with an unpredictable name: CREATE_NEW fails on anything already there, links
  // included.
  std::filesystem::path temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; file == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
    // Appended piece by piece: GCC 12 at -O3 mistakes one long concatenation for overlapping
    // copies.
    std::string name = TemporaryPrefix(path);
    name += RandomTemporaryPart();
    name += TemporarySuffix;
    temp = dir / name;
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) return Fail(error, "create " + temp.string());
  DWORD written = 0;
  const bool ok = WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) &&
                  written == size && FlushFileBuffers(file);
  if (!ok) Fail(error, "write " + temp.string());
  CloseHandle(file);
  if (ok &&
      MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  if (ok) Fail(error, "rename " + temp.string() + " to " + path);
  DeleteFileW(temp.c_str());
  return false;
}

bool WriteToDescriptor(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const unsigned piece = size > 65536 ? 65536u : static_cast<unsigned>(size);
    const int n = _write(fd, data, piece);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int DuplicateDescriptor(int fd) { return _dup(fd); }

void CloseDescriptor(int fd) { _close(fd); }

// Windows raises no signal for a broken pipe.
void IgnoreBrokenPipe() {}
void IgnoreBrokenPipeOnThisThread() {}

std::size_t RemoveLeftoverTemporaries(const std::string& path) {
  const std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::size_t removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!IsTemporaryName(path, entry.path().filename().string())) continue;
    const DWORD attributes = GetFileAttributesW(entry.path().c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
      continue;
    if (DeleteFileW(entry.path().c_str())) ++removed;
  }
  return removed;
}

// Sockets are not limited by a descriptor table here.
void RaiseOpenFileLimit(std::size_t) {}

void UsePlainLineEnds() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace zelnet::devsim
