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
  // Appended piece by piece: GCC 12 at -O3 mistakes one long concatenation for overlapping copies.
  std::string name = ".";
  name += target.filename().string();
  name += '.';
  name += std::to_string(GetCurrentProcessId());
  name += ".tmp";
  const std::filesystem::path temp = dir / name;

  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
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

// Windows raises no signal for a broken pipe.
void IgnoreBrokenPipe() {}
void IgnoreBrokenPipeOnThisThread() {}

// Sockets are not limited by a descriptor table here.
void RaiseOpenFileLimit(std::size_t) {}

void UsePlainLineEnds() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace zelnet::devsim
