// What the emulator needs from the operating system, one implementation per platform.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace zelnet::devsim {

// Temporary files of a replacement are "." NAME "." twelve random letters or digits ".tmp", beside
// the file NAME. Earlier versions put the process id where the random part is.
constexpr std::size_t TemporaryRandomLength = 12;
constexpr const char* TemporarySuffix = ".tmp";

inline std::string TemporaryPrefix(const std::string& path) {
  return "." + std::filesystem::path(path).filename().string() + ".";
}

inline std::string RandomTemporaryPart() {
  static constexpr char Alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source;
  std::string part;
  for (std::size_t i = 0; i < TemporaryRandomLength; ++i)
    part += Alphabet[source() % (sizeof Alphabet - 1)];
  return part;
}

// Whether `name` (a bare file name) is one of the temporary names made for `path`.
inline bool IsTemporaryName(const std::string& path, std::string_view name) {
  const std::string prefix = TemporaryPrefix(path);
  const std::string_view suffix = TemporarySuffix;
  if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix)
    return false;
  const std::string_view middle =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto all = [middle](auto test) {
    return std::all_of(middle.begin(), middle.end(),
                       [&](char c) { return test(static_cast<unsigned char>(c)) != 0; });
  };
  return (middle.size() == TemporaryRandomLength && all(::isalnum)) ||
         (middle.size() <= 10 && all(::isdigit));
}

// Writes `data` to a new temporary file (exclusive, mode 0600) in the directory of `path`, gives
// it the mode and owner of the file it replaces, flushes it to disk and renames it over `path` so
// that the rename itself is durable. On failure returns false with a message in
// `error`; `path` then keeps its previous contents.
bool ReplaceFileDurably(const std::string& path, const void* data, std::size_t size,
                        std::string& error);

// Removes the temporary files that replacements of `path` left behind (a killed emulator leaves
// one): regular files of this user whose name has the temporary pattern, nothing else. Returns
// how many went.
std::size_t RemoveLeftoverTemporaries(const std::string& path);

// Raises this process's limit of open descriptors towards `wanted` where the system allows it
// (each connection holds one).
void RaiseOpenFileLimit(std::size_t wanted);

// Writes all of `data` to the descriptor; false when the descriptor refused any of it.
bool WriteToDescriptor(int fd, const char* data, std::size_t size);

// A new descriptor for the same open file (not inherited by child processes); -1 when none could
// be made.
int DuplicateDescriptor(int fd);
void CloseDescriptor(int fd);

// A write to a pipe or socket whose reader has gone fails with an error instead of ending the
// process.
void IgnoreBrokenPipe();

// The same for writes made by the calling thread only, whatever the process does with the signal.
void IgnoreBrokenPipeOnThisThread();

// Lines on stdout and stderr end in "\n" alone, so that tools reading them see the same text
// on every platform.
void UsePlainLineEnds();

}  // namespace zelnet::devsim
