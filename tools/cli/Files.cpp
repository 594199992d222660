#include "tools/cli/Files.h"

#include <filesystem>
#include <optional>

#include "tools/cli/Platform.h"
#include "tools/common/AtomicFile.h"

namespace zelnet::cli {

bool SaveFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
  if (const std::optional<bool> written = platform::WriteUnlessRegular(path, bytes, error))
    return *written;
  std::filesystem::path target(path);
  std::error_code failed;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, failed))) {
    const std::filesystem::path real = std::filesystem::canonical(target, failed);
    if (!failed) target = real;
  }
  try {
    tools::Folder folder(target.parent_path().string());
    const tools::ReplaceResult result = folder.Replace(target.filename().string(), bytes.data(),
                                                       bytes.size(), tools::NewFileAccess::Shared);
    if (result) return true;
    error = "cannot " + result.error;
  } catch (const tools::FolderError& e) {
    error = std::string("cannot open ") + e.what();
  }
  return false;
}

}  // namespace zelnet::cli
