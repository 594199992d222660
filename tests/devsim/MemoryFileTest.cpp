// The memory file: loading, refusing wrong sizes, and whole-file replacement on every save.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tools/devsim/MemoryFile.h"

namespace zelnet::devsim {
namespace {

namespace fs = std::filesystem;

class devsimMemoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("devsim-memory-" + std::to_string(std::random_device{}()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    path_ = (dir_ / "memory.bin").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteBytes(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  std::string ReadBytes() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::size_t EntriesInDir() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(devsimMemoryFile, MissingFileIsCreatedZeroFilled) {
  Memory memory;
  memory.fill(0x55);
  MemoryFile file(path_, memory);
  EXPECT_EQ(memory, Memory{});
  EXPECT_EQ(ReadBytes(), std::string(MemorySize, '\0'));
}

TEST_F(devsimMemoryFile, ExistingFileIsLoaded) {
  std::string bytes(MemorySize, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  WriteBytes(bytes);
  Memory memory{};
  MemoryFile file(path_, memory);
  EXPECT_EQ(std::string(memory.begin(), memory.end()), bytes);
}

TEST_F(devsimMemoryFile, WrongSizeIsRefusedAndLeftAlone) {
  for (std::size_t size : {std::size_t{0}, MemorySize - 1, MemorySize + 1, 4 * MemorySize}) {
    const std::string bytes(size, 'x');
    WriteBytes(bytes);
    Memory memory{};
    try {
      MemoryFile file(path_, memory);
      ADD_FAILURE() << "a file of " << size << " bytes was accepted";
    } catch (const MemoryFileError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(path_), std::string::npos) << message;
      EXPECT_NE(message.find(std::to_string(size) + " bytes"), std::string::npos) << message;
      EXPECT_NE(message.find("1024"), std::string::npos) << message;
    }
    EXPECT_EQ(ReadBytes(), bytes);
  }
}

TEST_F(devsimMemoryFile, DirectoryIsRefused) {
  Memory memory{};
  EXPECT_THROW(MemoryFile(dir_.string(), memory), MemoryFileError);
}

TEST_F(devsimMemoryFile, SaveReplacesWholeFileAndLeavesNoTemporary) {
  Memory memory{};
  MemoryFile file(path_, memory);
  for (int round = 1; round <= 3; ++round) {
    memory.fill(static_cast<uint8_t>(round));
    ASSERT_TRUE(file.Save(memory)) << file.LastError();
    EXPECT_EQ(ReadBytes(), std::string(MemorySize, static_cast<char>(round)));
    EXPECT_EQ(EntriesInDir(), 1u);
  }
}

TEST_F(devsimMemoryFile, SaveIntoVanishedDirectoryFailsWithReason) {
  Memory memory{};
  MemoryFile file(path_, memory);
  fs::remove_all(dir_);
  EXPECT_FALSE(file.Save(memory));
  EXPECT_NE(file.LastError().find(dir_.string()), std::string::npos) << file.LastError();
  fs::create_directories(dir_);  // for TearDown
}

}  // namespace
}  // namespace zelnet::devsim
