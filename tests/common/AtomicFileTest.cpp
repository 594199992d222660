// The tools' file replacement: temporary names the clean-up recognises, the replaced file's mode
// and owner kept, links replaced rather than followed, the folder held open; and the time left
// before a deadline.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "tools/common/AtomicFile.h"
#include "tools/common/Deadline.h"

namespace zelnet::tools {
namespace {

namespace fs = std::filesystem;

TEST(toolsTemporaryName, OnlyTheReplacementsOwnPattern) {
  const std::string path = "some/dir/memory.bin";
  const struct {
    const char* name;
    bool temporary;
  } cases[] = {
      {".memory.bin.AbCdEf012345.tmp", true},
      {".memory.bin.4242.tmp", true},        // an earlier version's process-id name
      {".memory.bin.4294967295.tmp", true},  // an earlier command-line tool's random number
      {".memory.bin.tmp", false},
      {".memory.bin..tmp", false},
      {".memory.bin.AbCdEf01234.tmp", false},
      {".memory.bin.AbCdEf-12345.tmp", false},
      {".memory.bin.12345678901.tmp", false},
      {".other.bin.4242.tmp", false},
      {"memory.bin.4242.tmp", false},
      {".memory.bin.4242.tmp~", false},
      {"memory.bin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTemporaryName(path, c.name), c.temporary) << c.name;
  EXPECT_TRUE(IsTemporaryName(path, TemporaryPrefix(path) + RandomTemporaryPart() + ".tmp"));
}

class toolsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tools-folder-" + std::to_string(std::random_device{}()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  std::string Read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::size_t Entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  fs::path dir_;
};

TEST_F(toolsFolder, ReplacesWholeFilesAndLeavesNoTemporary) {
  Folder folder(dir_.string());
  for (const std::string text : {"first", "second, longer", "3"}) {
    const ReplaceResult result = folder.Replace("data.bin", text.data(), text.size());
    ASSERT_TRUE(result) << result.error;
    EXPECT_EQ(Read(dir_ / "data.bin"), text);
  }
  EXPECT_EQ(Entries(), 1u);
  const ReplaceResult once = ReplaceFile((dir_ / "other.bin").string(), "x", 1);
  EXPECT_TRUE(once) << once.error;
  EXPECT_EQ(Read(dir_ / "other.bin"), "x");
}

TEST_F(toolsFolder, AFailedRenameLeavesTheFileAsItWas) {
  fs::create_directory(dir_ / "data.bin");
  Folder folder(dir_.string());
  const ReplaceResult result = folder.Replace("data.bin", "x", 1);
  EXPECT_EQ(result.state, ReplaceResult::State::Unchanged);
  EXPECT_FALSE(result.flushFailed);
  EXPECT_NE(result.error.find("rename"), std::string::npos) << result.error;
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(toolsFolder, AMissingFolderIsRefusedWithItsName) {
  const std::string missing = (dir_ / "missing").string();
  try {
    Folder folder(missing);
    FAIL() << "opened a missing folder";
  } catch (const FolderError& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  const ReplaceResult result = ReplaceFile(missing + "/data.bin", "x", 1);
  EXPECT_EQ(result.state, ReplaceResult::State::Unchanged);
  EXPECT_NE(result.error.find(missing), std::string::npos) << result.error;
}

// The lock is taken by one holder at a time, and given up with its folder.
TEST_F(toolsFolder, OneLockHolderAtATime) {
  bool busy = true;
  std::string error;
  auto first = std::make_unique<Folder>(dir_.string());
  ASSERT_TRUE(first->Lock(".data.bin.lock", busy, error)) << error;
  Folder second(dir_.string());
  EXPECT_FALSE(second.Lock(".data.bin.lock", busy, error));
  EXPECT_TRUE(busy);
  EXPECT_NE(error.find(".data.bin.lock"), std::string::npos) << error;
  first.reset();
  EXPECT_TRUE(second.Lock(".data.bin.lock", busy, error)) << error;
}

TEST_F(toolsFolder, ReadsRegularFilesUpToOneByteOverTheLimit) {
  std::ofstream(dir_ / "data.bin", std::ios::binary) << "0123456789";
  Folder folder(dir_.string());
  const struct {
    std::size_t limit;
    const char* bytes;
  } cases[] = {{20, "0123456789"}, {10, "0123456789"}, {4, "01234"}};
  for (const auto& c : cases) {
    const ReadResult read = folder.Read("data.bin", c.limit);
    ASSERT_EQ(read.state, ReadResult::State::Read) << read.error;
    EXPECT_EQ(read.bytes, c.bytes);
    EXPECT_TRUE(read.writable);
    EXPECT_EQ(ReadRegularFile((dir_ / "data.bin").string(), c.limit).bytes, c.bytes);
  }
  EXPECT_EQ(folder.Read("missing", 4).state, ReadResult::State::Missing);
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(folder.Read("folder", 4).state, ReadResult::State::NotRegular);
  EXPECT_EQ(ReadRegularFile((dir_ / "folder").string(), 4).state, ReadResult::State::NotRegular);
}

TEST(toolsDeadline, MillisecondsLeftRoundUpAndStopAtZero) {
  EXPECT_EQ(MillisecondsLeft(Clock::now() - std::chrono::seconds(1)), 0);
  const int left = MillisecondsLeft(Clock::now() + std::chrono::microseconds(1500));
  EXPECT_GE(left, 1);
  EXPECT_LE(left, 2);
  EXPECT_EQ(MillisecondsLeft(Clock::now() + std::chrono::hours(24 * 365 * 100)), INT_MAX);
}

#ifndef _WIN32

mode_t ModeOf(const fs::path& path) {
  struct stat s {};
  ::lstat(path.c_str(), &s);
  return s.st_mode & 07777;
}

TEST_F(toolsFolder, ANewFileGetsItsAccessAndAReplacedOneKeepsItsMode) {
  const mode_t umask = ::umask(022);
  Folder folder(dir_.string());
  ASSERT_TRUE(folder.Replace("private", "x", 1, NewFileAccess::Private));
  ASSERT_TRUE(folder.Replace("shared", "x", 1, NewFileAccess::Shared));
  EXPECT_EQ(ModeOf(dir_ / "private"), 0600u);
  EXPECT_EQ(ModeOf(dir_ / "shared"), 0644u);
  ::chmod((dir_ / "shared").c_str(), 0640);
  ASSERT_TRUE(folder.Replace("shared", "y", 1, NewFileAccess::Private));
  EXPECT_EQ(ModeOf(dir_ / "shared"), 0640u);
  ::umask(umask);
}

// A link at the name is replaced by the file; what it pointed to is left alone.
TEST_F(toolsFolder, ALinkAtTheNameIsReplacedNotFollowed) {
  std::ofstream(dir_ / "victim") << "keep me";
  fs::create_symlink(dir_ / "victim", dir_ / "data.bin");
  Folder folder(dir_.string());
  ASSERT_TRUE(folder.Replace("data.bin", "new", 3));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir_ / "data.bin")));
  EXPECT_EQ(Read(dir_ / "data.bin"), "new");
  EXPECT_EQ(Read(dir_ / "victim"), "keep me");
}

// The folder is opened once: renaming it, or losing the right to search it by its path, does not
// stop the replacements.
TEST_F(toolsFolder, KeepsWorkingWhenItsPathChanges) {
  fs::create_directory(dir_ / "a");
  Folder folder((dir_ / "a").string());
  fs::rename(dir_ / "a", dir_ / "b");
  const ReplaceResult result = folder.Replace("data.bin", "moved", 5);
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(Read(dir_ / "b" / "data.bin"), "moved");
}

TEST_F(toolsFolder, ReadFollowsNoLinkAndNeverWaitsOnAPipe) {
  std::ofstream(dir_ / "data.bin") << "data";
  fs::create_symlink(dir_ / "data.bin", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  Folder folder(dir_.string());
  EXPECT_EQ(folder.Read("link", 10).state, ReadResult::State::NotRegular);
  EXPECT_EQ(ReadRegularFile((dir_ / "link").string(), 10).bytes, "data");
  // A pipe nobody writes to: opening it for reading would wait for a writer.
  EXPECT_EQ(folder.Read("fifo", 10).state, ReadResult::State::NotRegular);
  EXPECT_EQ(ReadRegularFile((dir_ / "fifo").string(), 10).state, ReadResult::State::NotRegular);
}

TEST_F(toolsFolder, LeftoverTemporariesOfThisUserAreRemovedAndNothingElse) {
  std::ofstream(dir_ / "victim") << "keep me";
  for (const char* name : {".data.bin.4242.tmp", ".data.bin.AbCdEf012345.tmp"})
    std::ofstream(dir_ / name) << "left by a killed tool";
  const std::vector<std::string> kept = {".data.bin.tmp", ".other.bin.4242.tmp",
                                         "data.bin.4242.tmp"};
  for (const auto& name : kept) std::ofstream(dir_ / name) << "not ours";
  fs::create_symlink(dir_ / "victim", dir_ / ".data.bin.777.tmp");
  fs::create_directory(dir_ / ".data.bin.778.tmp");
  Folder folder(dir_.string());
  EXPECT_EQ(folder.RemoveLeftoverTemporaries("data.bin"), 2u);
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / ".data.bin.777.tmp")));
  EXPECT_TRUE(fs::is_directory(dir_ / ".data.bin.778.tmp"));
  EXPECT_EQ(Read(dir_ / "victim"), "keep me");
}

#endif

}  // namespace
}  // namespace zelnet::tools
