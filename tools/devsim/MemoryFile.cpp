#include "tools/devsim/MemoryFile.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "tools/devsim/Host.h"

namespace zelnet::devsim {

MemoryFile::MemoryFile(std::string path, Memory& memory) : path_(std::move(path)) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(path_, ec);
  if (!fs::exists(status)) {
    memory.fill(0);
    if (!Save(memory))
      throw MemoryFileError("memory file '" + path_ + "' cannot be created: " + error_);
    return;
  }
  if (!fs::is_regular_file(status))
    throw MemoryFileError("memory file '" + path_ + "' is not a regular file");
  const auto size = fs::file_size(path_, ec);
  if (ec) throw MemoryFileError("memory file '" + path_ + "': " + ec.message());
  if (size != MemorySize)
    throw MemoryFileError("memory file '" + path_ + "' holds " + std::to_string(size) +
                          " bytes; it must hold exactly " + std::to_string(MemorySize));
  std::ifstream in(path_, std::ios::binary);
  in.read(reinterpret_cast<char*>(memory.data()), static_cast<std::streamsize>(memory.size()));
  if (!in || in.gcount() != static_cast<std::streamsize>(memory.size()))
    throw MemoryFileError("memory file '" + path_ + "' cannot be read");
}

bool MemoryFile::Save(const Memory& memory) {
  return ReplaceFileDurably(path_, memory.data(), memory.size(), error_);
}

}  // namespace zelnet::devsim
