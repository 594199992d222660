// The memory file: loading, refusing wrong sizes, and whole-file replacement on every save; links,
// modes and planted files in its folder.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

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
  // Besides the lock file, which stays.
  std::size_t EntriesInDir() const {
    return static_cast<std::size_t>(
        std::count_if(fs::directory_iterator(dir_), {}, [](const fs::directory_entry& entry) {
          return entry.path().filename() != ".memory.bin.lock";
        }));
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
    ASSERT_EQ(file.Save(memory), SaveResult::Saved) << file.LastError();
    EXPECT_EQ(ReadBytes(), std::string(MemorySize, static_cast<char>(round)));
    EXPECT_EQ(EntriesInDir(), 1u);
  }
}

TEST_F(devsimMemoryFile, SaveIntoVanishedDirectoryFailsWithReason) {
#ifdef _WIN32
  GTEST_SKIP() << "the lock file, open for the emulator's life, keeps its folder from going";
#endif
  Memory memory{};
  MemoryFile file(path_, memory);
  fs::remove_all(dir_);
  EXPECT_EQ(file.Save(memory), SaveResult::Refused);
  EXPECT_NE(file.LastError().find(dir_.string()), std::string::npos) << file.LastError();
  fs::create_directories(dir_);  // for TearDown
}

TEST_F(devsimMemoryFile, EmptyPathIsRefused) {
  Memory memory{};
  EXPECT_THROW(MemoryFile("", memory), MemoryFileError);
}

TEST_F(devsimMemoryFile, FailedSaveLeavesNoTemporary) {
  Memory memory{};
  MemoryFile file(path_, memory);
  fs::remove(path_);
  fs::create_directory(path_);  // the rename now fails, after the temporary file was written
  EXPECT_EQ(file.Save(memory), SaveResult::Refused);
  EXPECT_NE(file.LastError().find("rename"), std::string::npos) << file.LastError();
  EXPECT_EQ(EntriesInDir(), 1u);
}

#ifndef _WIN32

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t ModeOf(const fs::path& path) {
  struct stat s {};
  ::stat(path.c_str(), &s);
  return s.st_mode & 07777;
}

// Anyone who may write the folder could plant a link at a predictable temporary name; a save
// must never write through it.
TEST_F(devsimMemoryFile, PlantedLinkAtATemporaryNameIsNotFollowed) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep me";
  ::chmod(victim.c_str(), 0600);
  Memory memory{};
  MemoryFile file(path_, memory);
  fs::create_symlink(victim, dir_ / (".memory.bin." + std::to_string(::getpid()) + ".tmp"));
  memory.fill(0xAB);
  ASSERT_EQ(file.Save(memory), SaveResult::Saved) << file.LastError();
  EXPECT_EQ(ReadAll(victim), "keep me");
  EXPECT_EQ(ModeOf(victim), 0600u);
  EXPECT_EQ(ReadBytes(), std::string(MemorySize, '\xAB'));
  EXPECT_TRUE(fs::is_symlink(
      fs::symlink_status(dir_ / (".memory.bin." + std::to_string(::getpid()) + ".tmp"))));
}

TEST_F(devsimMemoryFile, LeftoverTemporariesAreRemovedAndNothingElse) {
  WriteBytes(std::string(MemorySize, '\0'));
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep me";
  for (const char* name : {".memory.bin.4242.tmp", ".memory.bin.AbCdEf012345.tmp"})
    std::ofstream(dir_ / name) << "left by a killed emulator";
  const std::vector<std::string> kept = {".memory.bin.tmp", ".other.bin.4242.tmp",
                                         "memory.bin.4242.tmp", ".memory.bin.12ab.tmp"};
  for (const auto& name : kept) std::ofstream(dir_ / name) << "not ours";
  fs::create_symlink(victim, dir_ / ".memory.bin.777.tmp");
  fs::create_directory(dir_ / ".memory.bin.778.tmp");
  Memory memory{};
  MemoryFile file(path_, memory);
  EXPECT_FALSE(fs::exists(dir_ / ".memory.bin.4242.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / ".memory.bin.AbCdEf012345.tmp"));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / ".memory.bin.777.tmp")));
  EXPECT_TRUE(fs::is_directory(dir_ / ".memory.bin.778.tmp"));
  EXPECT_EQ(ReadAll(victim), "keep me");
}

struct Linked {
  const char* name;
  mode_t mode;
  bool relative;  // the link's target is relative to the link's folder
  bool chain;     // a link to a link to the file
};

void PrintTo(const Linked& linked, std::ostream* out) { *out << linked.name; }

class devsimMemoryFileLinked : public devsimMemoryFile,
                               public ::testing::WithParamInterface<Linked> {};

// The real file is replaced in its own folder, keeps its mode, and the link keeps showing it.
TEST_P(devsimMemoryFileLinked, SavesReachTheRealFileWithItsMode) {
  const fs::path real = dir_ / "real" / "memory.img";
  fs::create_directories(real.parent_path());
  std::ofstream(real, std::ios::binary) << std::string(MemorySize, '\x01');
  ::chmod(real.c_str(), GetParam().mode);
  fs::path through = real;
  if (GetParam().chain) {
    through = dir_ / "middle";
    fs::create_symlink(GetParam().relative ? fs::path("real/memory.img") : real, through);
  }
  fs::create_symlink(GetParam().relative ? fs::relative(through, dir_) : through, path_);
  Memory memory{};
  MemoryFile file(path_, memory);
  EXPECT_EQ(file.Path(), real.string());
  EXPECT_EQ(memory[0], 1);
  memory.fill(0x5A);
  ASSERT_EQ(file.Save(memory), SaveResult::Saved) << file.LastError();
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path_)));
  EXPECT_EQ(ReadBytes(), std::string(MemorySize, '\x5A'));  // through the link
  EXPECT_EQ(ModeOf(real), GetParam().mode);
  // The file and its lock, nothing more.
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), {}), 2);
  EXPECT_TRUE(fs::exists(real.parent_path() / ".memory.img.lock"));
}

INSTANTIATE_TEST_SUITE_P(Links, devsimMemoryFileLinked,
                         ::testing::Values(Linked{"Absolute0600", 0600, false, false},
                                           Linked{"Relative0640", 0640, true, false},
                                           Linked{"ChainOfTwo0660", 0660, true, true}),
                         [](const ::testing::TestParamInfo<Linked>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(devsimMemoryFile, NewFileIsPrivateAndAReplacedOneKeepsItsMode) {
  Memory memory{};
  MemoryFile created(path_, memory);
  EXPECT_EQ(ModeOf(path_), 0600u);
  ::chmod(path_.c_str(), 0644);
  ASSERT_EQ(created.Save(memory), SaveResult::Saved);
  EXPECT_EQ(ModeOf(path_), 0644u);
}

TEST_F(devsimMemoryFile, ReadOnlyFileIsRefusedAndLeftAlone) {
  WriteBytes(std::string(MemorySize, '\x07'));
  ::chmod(path_.c_str(), 0400);
  Memory memory{};
  try {
    MemoryFile file(path_, memory);
    ADD_FAILURE() << "a read-only memory file was accepted";
  } catch (const MemoryFileError& e) {
    EXPECT_NE(std::string(e.what()).find("read-only"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadBytes(), std::string(MemorySize, '\x07'));
  EXPECT_EQ(ModeOf(path_), 0400u);
}

// One emulator per file: the second is refused while the first runs, and removes none of the
// first one's temporary files; once the first is gone the file is free again.
TEST_F(devsimMemoryFile, ASecondUserOfTheFileIsRefusedAndTouchesNothing) {
  Memory memory{};
  auto first = std::make_unique<MemoryFile>(path_, memory);
  const fs::path saving = dir_ / ".memory.bin.AbCdEf012345.tmp";  // a save of the first, under way
  std::ofstream(saving) << "half";
  try {
    MemoryFile second(path_, memory);
    FAIL() << "a second emulator took the file";
  } catch (const MemoryFileError& e) {
    EXPECT_NE(std::string(e.what()).find("in use by another emulator"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find(path_), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::exists(saving));
  first.reset();
  MemoryFile third(path_, memory);
  EXPECT_FALSE(fs::exists(saving));
}

// The folder is opened once, at the start: a save needs no look-up of its path and no descriptor
// beyond the temporary file's, so that it neither fails after the rename (the file holding bytes
// the emulator answered 7 for) nor when the folder was renamed meanwhile.
TEST_F(devsimMemoryFile, ASaveNeedsOnlyOneFreeDescriptorAndNotTheFoldersPath) {
  Memory memory{};
  MemoryFile file(path_, memory);
  memory.fill(0x11);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    int last = -1;
    for (int fd; (fd = ::dup(0)) >= 0;) last = fd;
    ::close(last);  // exactly one left: the temporary file's
    _exit(file.Save(memory) == SaveResult::Saved ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save failed with one descriptor free";
  EXPECT_EQ(ReadBytes(), std::string(MemorySize, '\x11'));

  const fs::path moved = dir_.string() + "-moved";
  fs::rename(dir_, moved);
  memory.fill(0x22);
  const SaveResult saved = file.Save(memory);
  fs::rename(moved, dir_);
  EXPECT_EQ(saved, SaveResult::Saved) << file.LastError();
  EXPECT_EQ(ReadBytes(), std::string(MemorySize, '\x22'));
}

// In a shared folder (sticky, writable by all) a link planted by someone who is neither this user
// nor the folder's owner is refused; the folder owner's own link is followed. Making a link of
// another user takes root.
TEST_F(devsimMemoryFile, ALinkPlantedInASharedFolderByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  const fs::path shared = dir_ / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  const fs::path victim = dir_ / "victim";
  const fs::path planted = shared / "memory.bin";
  fs::create_symlink(victim, planted);
  ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
  Memory memory{};
  try {
    MemoryFile file(planted.string(), memory);
    FAIL() << "the planted link was followed";
  } catch (const MemoryFileError& e) {
    EXPECT_NE(std::string(e.what()).find(planted.string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("65534"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(victim));
  // The folder's owner planted it (root here, who owns the folder): followed.
  ASSERT_EQ(::lchown(planted.c_str(), 0, 0), 0);
  MemoryFile file(planted.string(), memory);
  EXPECT_EQ(file.Path(), victim.string());
  EXPECT_TRUE(fs::exists(victim));
}

#endif

}  // namespace
}  // namespace zelnet::devsim
