#include "tools/devsim/MemoryFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "tools/common/AtomicFile.h"

namespace zelnet::devsim {
namespace {

namespace fs = std::filesystem;

// The file that `given` names once every link on the way is followed, so that saves replace the
// real file and a link to it keeps pointing at the current contents.
fs::path RealPath(const std::string& given) {
  std::error_code ec;
  fs::path path = fs::absolute(given, ec);
  if (ec) throw MemoryFileError("memory file '" + given + "': " + ec.message());
  for (int links = 0;; ++links) {
    const fs::path folder = fs::canonical(path.parent_path(), ec);
    if (ec)
      throw MemoryFileError("memory file '" + given + "': folder '" + path.parent_path().string() +
                            "': " + ec.message());
    path = folder / path.filename();
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    if (links == 40) throw MemoryFileError("memory file '" + given + "': too many links");
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) throw MemoryFileError("memory file '" + given + "': " + ec.message());
    path = target.is_absolute() ? target : folder / target;
  }
}

}  // namespace

MemoryFile::MemoryFile(std::string path, Memory& memory) {
  if (path.empty()) throw MemoryFileError("memory file: the path is empty");
  const fs::path real = RealPath(path);
  path_ = real.string();
  name_ = real.filename().string();
  const std::string name = "memory file '" + path + "'";
  try {
    folder_ = std::make_unique<tools::Folder>(real.parent_path().string());
  } catch (const tools::FolderError& e) {
    throw MemoryFileError(name + ": " + e.what());
  }
  folder_->RemoveLeftoverTemporaries(name_);
  std::error_code ec;
  const fs::file_status status = fs::status(path_, ec);
  if (!fs::exists(status)) {
    memory.fill(0);
    if (!Save(memory)) throw MemoryFileError(name + " cannot be created: " + error_);
    return;
  }
  if (!fs::is_regular_file(status)) throw MemoryFileError(name + " is not a regular file");
  constexpr fs::perms writable =
      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  if ((status.permissions() & writable) == fs::perms::none)
    throw MemoryFileError(name + " is read-only; give it write permission to serve writes");
  const auto size = fs::file_size(path_, ec);
  if (ec) throw MemoryFileError(name + ": " + ec.message());
  if (size != MemorySize)
    throw MemoryFileError(name + " holds " + std::to_string(size) +
                          " bytes; it must hold exactly " + std::to_string(MemorySize));
  {
    // Closed before the save below: Windows replaces no file that is open.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path_.c_str(), "rb"),
                                                             &std::fclose);
    if (!in) throw MemoryFileError(name + " cannot be read: " + std::strerror(errno));
    if (std::fread(memory.data(), 1, memory.size(), in.get()) != memory.size())
      throw MemoryFileError(name + " cannot be read");
  }
  // Saved once now, so that a file or folder that would refuse every write is refused here.
  if (!Save(memory)) throw MemoryFileError(name + " cannot be replaced: " + error_);
}

MemoryFile::~MemoryFile() = default;

bool MemoryFile::Save(const Memory& memory) {
  const tools::ReplaceResult result = folder_->Replace(name_, memory.data(), memory.size());
  error_ = result.error;
  return static_cast<bool>(result);
}

}  // namespace zelnet::devsim
