#include "tools/common/AtomicFile.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <random>

namespace zelnet::tools {

std::string TemporaryPrefix(std::string_view file) {
  return "." + std::filesystem::path(file).filename().string() + ".";
}

std::string RandomTemporaryPart() {
  static constexpr char Alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source;
  std::string part;
  for (std::size_t i = 0; i < TemporaryRandomLength; ++i)
    part += Alphabet[source() % (sizeof Alphabet - 1)];
  return part;
}

bool IsTemporaryName(std::string_view file, std::string_view name) {
  const std::string prefix = TemporaryPrefix(file);
  if (name.size() <= prefix.size() + TemporarySuffix.size() ||
      name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - TemporarySuffix.size()) != TemporarySuffix)
    return false;
  const std::string_view middle =
      name.substr(prefix.size(), name.size() - prefix.size() - TemporarySuffix.size());
  const auto all = [middle](auto test) {
    return std::all_of(middle.begin(), middle.end(),
                       [&](char c) { return test(static_cast<unsigned char>(c)) != 0; });
  };
  return (middle.size() == TemporaryRandomLength && all(::isalnum)) ||
         (middle.size() <= 10 && all(::isdigit));
}

ReplaceResult ReplaceFile(const std::string& path, const void* data, std::size_t size,
                          NewFileAccess access) {
  const std::filesystem::path target(path);
  try {
    Folder folder(target.parent_path().string());
    return folder.Replace(target.filename().string(), data, size, access);
  } catch (const FolderError& e) {
    ReplaceResult result;
    result.error = e.what();
    return result;
  }
}

}  // namespace zelnet::tools
