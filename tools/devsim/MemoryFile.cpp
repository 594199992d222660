#include "tools/devsim/MemoryFile.h"

#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "tools/common/AtomicFile.h"
#include "tools/devsim/Host.h"

namespace zelnet::devsim {
namespace {

namespace fs = std::filesystem;

// The file that `given` names once every link on the way is followed, one step at a time, so that
// saves replace the real file and a link to it keeps pointing at the current contents. A link
// another user planted in a shared folder is refused, never followed.
fs::path RealPath(const std::string& given, const std::string& name) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(given, ec);
  if (ec) throw MemoryFileError(name + ": " + ec.message());
  std::vector<fs::path> pending;  // the steps still to take, the next one last
  const auto push = [&pending](const fs::path& steps) {
    const fs::path relative = steps.relative_path();
    const std::vector<fs::path> parts(relative.begin(), relative.end());
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push(absolute);
  fs::path real = absolute.root_path();
  for (int links = 0; !pending.empty();) {
    const fs::path step = pending.back();
    pending.pop_back();
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      real = real.parent_path();  // `real` holds no link: its parent in the text is the real one
      continue;
    }
    const fs::path next = real / step;
    if (!fs::is_symlink(fs::symlink_status(next, ec))) {
      real = next;  // a missing step is left for the folder or the file to report
      continue;
    }
    if (++links > 40) throw MemoryFileError(name + ": too many links");
    if (const std::string refused = RefusedLink(next.string()); !refused.empty())
      throw MemoryFileError(name + ": " + refused);
    const fs::path target = fs::read_symlink(next, ec);
    if (ec) throw MemoryFileError(name + ": link '" + next.string() + "': " + ec.message());
    if (target.is_absolute()) real = target.root_path();
    push(target);
  }
  if (real.filename().empty()) throw MemoryFileError(name + " names a folder");
  return real;
}

}  // namespace

std::string MemoryFile::LockName(const std::string& file) {
  return "." + fs::path(file).filename().string() + ".lock";
}

MemoryFile::MemoryFile(std::string path, Memory& memory) {
  if (path.empty()) throw MemoryFileError("memory file: the path is empty");
  const std::string name = "memory file '" + path + "'";
  const fs::path real = RealPath(path, name);
  path_ = real.string();
  name_ = real.filename().string();
  try {
    folder_ = std::make_unique<tools::Folder>(real.parent_path().string());
  } catch (const tools::FolderError& e) {
    throw MemoryFileError(name + ": " + e.what());
  }
  // Before anything is removed or read: the temporaries of a running emulator are its own.
  bool busy = false;
  std::string why;
  if (!folder_->Lock(LockName(name_), busy, why))
    throw MemoryFileError(busy ? name + " is in use by another emulator (" + path_ + " is locked)"
                               : name + " cannot be locked: " + why);
  folder_->RemoveLeftoverTemporaries(name_);
  const tools::ReadResult read = folder_->Read(name_, MemorySize);
  switch (read.state) {
    case tools::ReadResult::State::Missing:
      memory.fill(0);
      if (Save(memory) != SaveResult::Saved)
        throw MemoryFileError(name + " cannot be created: " + error_);
      return;
    case tools::ReadResult::State::NotRegular:
      throw MemoryFileError(name + " is not a regular file");
    case tools::ReadResult::State::Failed:
      throw MemoryFileError(name + " cannot be read: " + read.error);
    case tools::ReadResult::State::Read:
      break;
  }
  if (!read.writable)
    throw MemoryFileError(name + " is read-only; give it write permission to serve writes");
  if (read.bytes.size() != MemorySize) {
    std::error_code ec;
    const auto size = read.bytes.size() < MemorySize ? read.bytes.size() : fs::file_size(real, ec);
    throw MemoryFileError(name + " holds " + (ec ? "more than " + std::to_string(MemorySize)
                                                 : std::to_string(size)) +
                          " bytes; it must hold exactly " + std::to_string(MemorySize));
  }
  std::memcpy(memory.data(), read.bytes.data(), MemorySize);
  // Saved once now, so that a file or folder that would refuse every write is refused here.
  if (Save(memory) != SaveResult::Saved)
    throw MemoryFileError(name + " cannot be replaced: " + error_);
}

MemoryFile::~MemoryFile() = default;

SaveResult MemoryFile::Save(const Memory& memory) {
  const tools::ReplaceResult result = folder_->Replace(name_, memory.data(), memory.size());
  error_ = result.error;
  if (result) return SaveResult::Saved;
  if (!result.flushFailed) return SaveResult::Refused;
  return result.state == tools::ReplaceResult::State::NotKnownDurable
             ? SaveResult::FlushFailedAfter
             : SaveResult::FlushFailedBefore;
}

}  // namespace zelnet::devsim
