// The tool's commands through the real library, against the in-process test server playing a
// small device: what goes over the wire, what the user sees, and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tests/cli/StdinPipe.h"
#include "tests/support/TestServer.h"
#include "tools/cli/Commands.h"
#include "tools/cli/Platform.h"
#include "tools/cli/Text.h"

namespace zelnet::cli {
namespace {

using test::Answer;
using test::Reply;
using test::StdinPipe;
using test::TestServer;

constexpr char Secret[] = "s3cret-for-tests";
constexpr char SecretVariable[] = "ZELNET_CLI_TEST_SECRET";
constexpr char KeepAlive[] = "#tr;7;conn;$";

std::vector<std::string> Fields(const std::string& envelope) {
  std::vector<std::string> fields;
  std::string inner = envelope.substr(1, envelope.size() - 2);  // without "#" and "$"
  std::size_t start = 0;
  for (std::size_t end; (end = inner.find(';', start)) != std::string::npos; start = end + 1) {
    fields.push_back(inner.substr(start, end - start));
  }
  return fields;
}

// 1024 bytes behind find, login and the memory requests; statuses as the emulator's.
class FakeDevice {
 public:
  Reply Answer(const std::string& request) {
    if (request == "#tr;8;conn;$" || request == KeepAlive) return TestServer::Default(request);
    std::lock_guard lock(mutex);
    const auto f = Fields(request);
    const std::string kind = f.size() > 1 ? f[1] : "";
    if (kind == silentKind) return Reply{Answer::Silent};
    if (kind == "0") return Status(f.size() > 2 && f[2] == "cli-device" ? 0 : 2);
    if (kind == "1") {
      loggedIn = f.size() > 2 && f[2] == Secret;
      return Status(loggedIn ? 0 : 4);
    }
    if (kind == "2") return Sealed(hwidReply);
    if (kind == "6") return Status(0);
    if (!loggedIn) return Status(3);
    const int address = std::stoi(f.at(2));
    const int length = std::stoi(f.at(3));
    if (kind == "4") {
      if (address == failReadsAt) return Status(6);
      std::string hex;
      for (int i = 0; i < length; ++i) hex += HexText({&memory[address + i], 1});
      return Sealed("#0;" + hex + ";$");
    }
    if (kind == "5" && !dropWrites) {
      for (int i = 0; i < length; ++i) {
        memory[address + i] =
            static_cast<uint8_t>(std::stoi(f.at(4).substr(2 * i, 2), nullptr, 16));
      }
    }
    return Status(0);
  }

  std::mutex mutex;
  std::array<uint8_t, MemorySize> memory{};
  bool loggedIn = false;
  bool dropWrites = false;  // acknowledges writes without keeping them
  int failReadsAt = -1;     // a read of this address gets status 6
  std::string hwidReply = "#0;ZN-CLI-TEST;$";
  std::string silentKind = "-";  // requests of this kind get no answer ("2": hwid)

 private:
  static Reply Sealed(const std::string& plain) { return Reply{Answer::Sealed, plain}; }
  static Reply Status(int status) { return Sealed("#" + std::to_string(status) + ";$"); }
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome RunZelnet(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"zelnet"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out;
  std::ostringstream err;
  const int status = Run(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

class CliCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetEnvironment(SecretVariable, Secret);
    server.SetHandler([this](const std::string& request) { return device.Answer(request); });
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }

  // The tool with --port of the test server, and the secret variable when `login` is set.
  Outcome Zelnet(std::vector<std::string> args, bool login = false) {
    std::vector<std::string> all{"--port", std::to_string(server.Port())};
    if (login) all.insert(all.end(), {"--login", "--secret-env", SecretVariable});
    all.insert(all.end(), args.begin(), args.end());
    return RunZelnet(all);
  }

  // Requests after the connect request, in order; keep-alives left out.
  std::vector<std::string> Sent() {
    std::vector<std::string> sent;
    for (const auto& f : server.Requests()) {
      if (f.plain != "#tr;8;conn;$") sent.push_back(f.plain);
    }
    return sent;
  }

  std::array<uint8_t, MemorySize> Memory() {
    std::lock_guard lock(device.mutex);
    return device.memory;
  }

  void FillMemory() {
    std::lock_guard lock(device.mutex);
    for (std::size_t i = 0; i < device.memory.size(); ++i) {
      device.memory[i] = static_cast<uint8_t>(i * 7 + 3);
    }
  }

  std::string WriteFile(const std::vector<uint8_t>& bytes) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return file.string();
  }

  std::vector<uint8_t> ReadFile() {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  }

  FakeDevice device;
  TestServer server;
  std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("zelnet-cli-test-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
};

// --- memory ------------------------------------------------------------------------------------

TEST_F(CliCommandsTest, DumpReadsTheWholeMemoryInEightPiecesOf128) {
  FillMemory();
  const Outcome r = Zelnet({"dump", "--all"}, true);
  ASSERT_EQ(r.status, ExitOk) << r.err;
  std::vector<std::string> expected{"#tr;1;" + std::string(Secret) + ";$"};
  for (int a = 0; a < MemorySize; a += 128) {
    expected.push_back("#tr;4;" + std::to_string(a) + ";128;$");
  }
  EXPECT_EQ(Sent(), expected);
  const auto memory = Memory();
  EXPECT_EQ(r.out, HexDump(memory, 0));
  EXPECT_EQ(r.err, "");
}

TEST_F(CliCommandsTest, DumpToAFileSavesTheRawBytes) {
  FillMemory();
  const Outcome r = Zelnet({"dump", "--output", file.string()}, true);
  ASSERT_EQ(r.status, ExitOk) << r.err;
  const auto memory = Memory();
  EXPECT_EQ(ReadFile(), std::vector<uint8_t>(memory.begin(), memory.end()));
}

TEST_F(CliCommandsTest, ReadAndWriteGoInPiecesOf128) {
  std::string hex;
  for (int i = 0; i < 300; ++i) hex += HexText({std::vector<uint8_t>{static_cast<uint8_t>(i)}});
  const Outcome w = Zelnet({"write", "100", hex}, true);
  ASSERT_EQ(w.status, ExitOk) << w.err;
  EXPECT_EQ(w.out, "write 100..399: result 0: ok\n");
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].substr(0, 15), "#tr;5;100;128;0");
  EXPECT_EQ(sent[2].substr(0, 15), "#tr;5;228;128;8");
  EXPECT_EQ(sent[3].substr(0, 14), "#tr;5;356;44;0");

  const Outcome r = Zelnet({"read", "0x64", "300", "--hex"}, true);
  ASSERT_EQ(r.status, ExitOk) << r.err;
  EXPECT_EQ(r.out, hex + "\n");
}

TEST_F(CliCommandsTest, ReadStopsAtTheFirstPieceThatFails) {
  device.failReadsAt = 228;
  const Outcome r = Zelnet({"read", "100", "300"}, true);
  EXPECT_EQ(r.status, ExitFailed);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "read 228..355: result 6: device status 6 (emulator: out of range)\n");
  EXPECT_EQ(Sent().size(), 3u);  // login and two reads
}

TEST_F(CliCommandsTest, LoadWritesTheFileAndVerifiesIt) {
  std::vector<uint8_t> content(300);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(255 - i);
  const std::string path = WriteFile(content);
  const Outcome r = Zelnet({"load", path, "--at", "700"}, true);
  ASSERT_EQ(r.status, ExitOk) << r.err;
  EXPECT_EQ(r.out, "load " + path + ": 300 bytes written at 700..999, read back and verified\n");
  const auto memory = Memory();
  EXPECT_TRUE(std::equal(content.begin(), content.end(), memory.begin() + 700));
  EXPECT_EQ(Sent().size(), 1u + 3u + 3u);
}

TEST_F(CliCommandsTest, LoadReportsAWriteThatDidNotStick) {
  device.dropWrites = true;
  const std::string path = WriteFile({0, 0, 9});
  const Outcome r = Zelnet({"load", path, "--at", "8"}, true);
  EXPECT_EQ(r.status, ExitFailed);
  EXPECT_EQ(r.err, "load " + path + ": read back differs from the file at address 10\n");
}

TEST_F(CliCommandsTest, LoadRefusesFilesItCannotUseWithTheSystemsReason) {
  const std::filesystem::path folder = file;
  std::filesystem::create_directory(folder);
  const struct {
    std::string path;
    int status;
    std::string line;  // the whole of stderr
  } cases[] = {
#ifndef _WIN32
      {folder.string(), ExitFailed,
       "load: cannot read " + folder.string() + ": " + std::strerror(EISDIR) + "\n"},
      {"/dev/zero", ExitUsage, "load: /dev/zero holds more than the 1024 bytes of the memory\n"},
#endif
      {"no-such-file-here", ExitFailed,
       "load: cannot open no-such-file-here: " + std::string(std::strerror(ENOENT)) + "\n"},
      // A file name, not a Windows-style option, on every system.
      {"/no-such-file-here", ExitFailed,
       "load: cannot open /no-such-file-here: " + std::string(std::strerror(ENOENT)) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Outcome r = Zelnet({"load", c.path}, true);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.line);
    EXPECT_TRUE(server.Requests().empty());  // refused before connecting
  }
}

TEST_F(CliCommandsTest, LoadOfAFileOneByteTooLongIsRefused) {
  const std::string path = WriteFile(std::vector<uint8_t>(MemorySize + 1, 0x11));
  const Outcome r = Zelnet({"load", path}, true);
  EXPECT_EQ(r.status, ExitUsage);
  EXPECT_EQ(r.err, "load: " + path + " holds more than the 1024 bytes of the memory\n");
}

TEST_F(CliCommandsTest, FailedDumpLeavesTheExistingFileAsItWas) {
  WriteFile({'k', 'e', 'e', 'p'});
  device.failReadsAt = 512;
  const Outcome failedRead = Zelnet({"dump", "--output", file.string()}, true);
  EXPECT_EQ(failedRead.status, ExitFailed);
  EXPECT_EQ(ReadFile(), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
#ifndef _WIN32
  // A write that fails half-way (here the file size limit) must not have cut the file first.
  device.failReadsAt = -1;
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 100;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const Outcome failedWrite = Zelnet({"dump", "--output", file.string()}, true);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(failedWrite.status, ExitFailed);
  EXPECT_EQ(failedWrite.err.rfind("dump: cannot write ", 0), 0u) << failedWrite.err;
  EXPECT_EQ(ReadFile(), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
    EXPECT_EQ(entry.path().filename().string().rfind("." + file.filename().string(), 0),
              std::string::npos)
        << "temporary file left: " << entry.path();
#endif
}

#ifndef _WIN32
TEST_F(CliCommandsTest, DumpThroughALinkReplacesTheFileItNamesAndKeepsItsMode) {
  WriteFile({'o', 'l', 'd'});
  ::chmod(file.c_str(), 0640);
  const std::filesystem::path link = file.string() + "-link";
  std::filesystem::create_symlink(file, link);
  FillMemory();
  const Outcome r = Zelnet({"dump", "--output", link.string()}, true);
  ASSERT_EQ(r.status, ExitOk) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(link)));
  const auto memory = Memory();
  EXPECT_EQ(ReadFile(), std::vector<uint8_t>(memory.begin(), memory.end()));
  struct stat s {};
  ::stat(file.c_str(), &s);
  EXPECT_EQ(s.st_mode & 07777, 0640u);
  std::filesystem::remove(link);
}

// Run as root, the dump must not hand the file to root: its owner would lose it.
TEST_F(CliCommandsTest, DumpAsRootKeepsTheFilesOwnerAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  WriteFile({'o', 'l', 'd'});
  constexpr uid_t Nobody = 65534;
  ASSERT_EQ(::chown(file.c_str(), Nobody, Nobody), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
  FillMemory();
  const Outcome r = Zelnet({"dump", "--output", file.string()}, true);
  ASSERT_EQ(r.status, ExitOk) << r.err;
  EXPECT_EQ(ReadFile().size(), static_cast<std::size_t>(MemorySize));
  struct stat s {};
  ASSERT_EQ(::stat(file.c_str(), &s), 0);
  EXPECT_EQ(s.st_uid, Nobody);
  EXPECT_EQ(s.st_gid, Nobody);
  EXPECT_EQ(s.st_mode & 07777, 0604u);
}
#endif

// A hostile server's text must not reach the terminal as control codes or extra lines.
TEST_F(CliCommandsTest, ServerTextIsShownWithControlBytesEscaped) {
  device.hwidReply = "#0;\"ZN\x1b]0;owned\x07\x1b[2J\nfake line\\\";$";
  const std::string shown = "ZN\\x1B]0;owned\\x07\\x1B[2J\\x0Afake line\\x5C\n";
  const Outcome r = Zelnet({"hwid"});
  ASSERT_EQ(r.status, ExitOk) << r.err;
  EXPECT_EQ(r.out, shown);
  StdinPipe input;
  input.Write("hwid\n");
  input.Close();
  const Outcome shell = Zelnet({"shell"});
  EXPECT_EQ(shell.out, shown);
}

// --- failures ------------------------------------------------------------------------------------

TEST_F(CliCommandsTest, EachFailureIsOneLineWithOperationResultAndMeaning) {
  const struct {
    std::vector<std::string> args;
    bool login;
    const char* line;
  } cases[] = {
      {{"read", "0", "16"},
       false,
       "read 0..15: result 3: device status 3 (emulator: login required; add --login)\n"},
      {{"write", "5", "00"},
       false,
       "write 5..5: result 3: device status 3 (emulator: login required; add --login)\n"},
      {{"find", "someone-else"},
       false,
       "find someone-else: result 2: device status 2 (emulator: not the device's name)\n"},
      {{"--find", "nobody", "hwid"},
       false,
       "find nobody: result 2: device status 2 (emulator: not the device's name)\n"},
      {{"--secret-env", "ZELNET_CLI_TEST_WRONG", "login"},
       false,
       "login: result 4: device status 4 (emulator: login refused)\n"},
  };
  platform::SetEnvironment("ZELNET_CLI_TEST_WRONG", "not-the-secret");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome r = Zelnet(c.args, c.login);
    EXPECT_EQ(r.status, ExitFailed);
    EXPECT_EQ(r.err, c.line);
  }
}

TEST_F(CliCommandsTest, AServerThatStopsAnsweringGivesTheLibrarysCodeAndReason) {
  server.AnswerAll(Reply{Answer::Close});
  const Outcome r = Zelnet({"hwid"});
  EXPECT_EQ(r.status, ExitFailed);
  EXPECT_EQ(r.err, "hwid: result 1: connection closed by the server\n");
}

TEST(CliCommands, NoServerIsAConnectFailure) {
  int port = 0;
  {
    TestServer gone;
    port = gone.Port();
  }
  const Outcome r = RunZelnet({"--port", std::to_string(port), "hwid"});
  EXPECT_EQ(r.status, ExitFailed);
  EXPECT_EQ(r.err, "connect 127.0.0.1:" + std::to_string(port) +
                       ": result 1: connection refused by 127.0.0.1:" + std::to_string(port) +
                       "\n");
}

TEST_F(CliCommandsTest, BadArgumentsAreRefusedBeforeConnecting) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"read", "1024", "1"}, "read: address '1024' is outside the memory (0..1023)\n"},
      {{"read", "1000", "25"}, "read: length '25' does not fit: 1..24 bytes from address 1000\n"},
      {{"read", "0", "0"}, "read: length '0' does not fit: 1..1024 bytes from address 0\n"},
      {{"write", "0", "ABC"}, "write: data 'ABC' is not pairs of hexadecimal digits (at 2)\n"},
      {{"write", "1022", "010203"}, "write: 3 bytes do not fit: 2 from address 1022\n"},
      {{"write", "0"},
       "write: no data: give HEX, --as TYPE VALUES, --text TEXT, --file FILE, or - for standard "
       "input\n"},
      {{"read", "0", "3", "--as", "u16le"},
       "read: length 3 is not a whole number of u16le values (2 bytes each)\n"},
      {{"read", "0", "4", "--as", "u64"}, nullptr},
      {{"write", "0", "--as", "u8", "256"}, "write: value '256' is outside u8 (0..255)\n"},
      {{"write", "0", "--text", "hi", "--as", "u8"}, nullptr},
      {{"write", "0", "00", "--file", "f"}, "zelnet: HEX excludes --file (see --help)\n"},
      {{"read", "0", "1", "--raw", "--hex"}, "zelnet: --hex excludes --raw (see --help)\n"},
      {{"--json", "read", "0", "1", "--raw"},
       "read: raw bytes on standard output and --json exclude each other\n"},
      {{"--json", "dump", "--output", "-"},
       "dump: raw bytes on standard output and --json exclude each other\n"},
      {{"hwid", "--repeat", "-1"}, nullptr},
      {{"find", "x", "--repeat", "2"}, nullptr},
      {{"read", "0"}, "zelnet: LEN is required (see --help)\n"},
      {{"frobnicate"}, "zelnet: unknown command 'frobnicate' (see --help)\n"},
      {{"login", "hunter2"},
       "zelnet: login takes no secret on its line: it comes from the environment or a prompt "
       "(see --help)\n"},
      {{"--port", "70000", "hwid"}, nullptr},
      {{"--timeout", "0.05", "hwid"}, nullptr},
      {{"--timeout", "61", "hwid"}, nullptr},
      {{"--timeout", "soon", "hwid"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Outcome r = Zelnet(c.args);
    EXPECT_EQ(r.status, ExitUsage);
    if (c.message != nullptr) {
      EXPECT_EQ(r.err, c.message);
    } else {
      EXPECT_NE(r.err, "");
    }
  }
  EXPECT_EQ(server.Accepted(), 0);
}

TEST_F(CliCommandsTest, HelpExitsZeroForEveryCommand) {
  for (const char* command :
       {"hwid", "find", "login", "read", "write", "dump", "load", "logout", "shell", "demo"}) {
    SCOPED_TRACE(command);
    const Outcome r = RunZelnet({command, "--help"});
    EXPECT_EQ(r.status, ExitOk);
    EXPECT_NE(r.out.find(std::string("zelnet ") + command), std::string::npos) << r.out;
  }
  const Outcome version = RunZelnet({"--version"});
  EXPECT_EQ(version.status, ExitOk);
  EXPECT_EQ(version.out, "zelnet " ZELNET_VERSION "\n");
  EXPECT_EQ(server.Accepted(), 0);
}

// A command's help names the shared options that apply to it, --trace among them; the commands
// that connect to nothing of the user's say that none do.
TEST_F(CliCommandsTest, EveryCommandsHelpSaysWhichSharedOptionsApply) {
  const std::string shared = "--host, --port, --find, --login, --secret-env, --json, --trace";
  for (const char* command :
       {"hwid", "find", "login", "read", "write", "dump", "load", "logout", "shell"}) {
    SCOPED_TRACE(command);
    EXPECT_NE(RunZelnet({command, "--help"}).out.find(shared), std::string::npos);
  }
  for (const char* command : {"demo", "decode"}) {
    SCOPED_TRACE(command);
    const std::string help = RunZelnet({command, "--help"}).out;
    EXPECT_EQ(help.find("--trace"), std::string::npos);
    EXPECT_NE(help.find("None of the options of zelnet apply"), std::string::npos);
  }
}

// The main help ends with examples and every exit status the tool gives.
TEST_F(CliCommandsTest, HelpEndsWithExamplesAndTheExitStatuses) {
  const std::string help = RunZelnet({"--help"}).out;
  const std::size_t examples = help.find("\nExamples:\n  zelnet ");
  const std::size_t statuses = help.find("\nExit status:\n");
  ASSERT_NE(examples, std::string::npos) << help;
  ASSERT_NE(statuses, std::string::npos) << help;
  EXPECT_LT(examples, statuses);
  EXPECT_GT(examples, help.find("decode")) << "after the list of commands";
  for (int status : {ExitOk, ExitFailed, ExitUsage})
    EXPECT_NE(help.find("\n  " + std::to_string(status) + "  ", statuses), std::string::npos)
        << status;
  EXPECT_EQ(help.substr(help.rfind('\n', help.size() - 2) + 1),
            "  " + std::to_string(ExitUsage) + "  bad arguments; nothing was sent\n");
}

// The commands each help lists are those of the table for that place, with the table's hints.
TEST_F(CliCommandsTest, HelpListsTheTablesCommandsForEachPlace) {
  StdinPipe input;
  input.Write("help\n");
  input.Close();
  const Outcome shell = Zelnet({"shell"});
  const Outcome line = RunZelnet({"--help"});
  ASSERT_EQ(line.status, ExitOk);
  for (const auto& [help, inShell] : {std::pair{line.out, false}, std::pair{shell.out, true}}) {
    const std::size_t from = help.find("Subcommands:\n");
    ASSERT_NE(from, std::string::npos) << help;
    const std::string listed = help.substr(from, help.find("\n\n", from) + 1 - from);
    std::vector<std::string> words;
    std::istringstream lines(listed);
    for (std::string entry; std::getline(lines, entry);)
      if (entry.rfind("  ", 0) == 0) words.push_back(entry.substr(2, entry.find(' ', 2) - 2));
    std::vector<std::string> expected;
    for (const CommandEntry& command : Commands) {
      if (!(inShell ? command.InShell() : command.OnCommandLine())) continue;
      expected.emplace_back(command.word);
      EXPECT_NE(listed.find(" " + CommandHint(command) + "\n"), std::string::npos)
          << command.word << " in " << listed;
    }
    EXPECT_EQ(words, expected) << listed;
  }
}

// --- login and the secret ----------------------------------------------------------------------

TEST_F(CliCommandsTest, FindAndLoginComeBeforeTheCommandAndTheSecretIsNeverShown) {
  const Outcome r = Zelnet({"--find", "cli-device", "read", "0", "4", "--hex"}, true);
  ASSERT_EQ(r.status, ExitOk) << r.err;
  const std::vector<std::string> expected{"#tr;0;cli-device;$",
                                          "#tr;1;" + std::string(Secret) + ";$", "#tr;4;0;4;$"};
  EXPECT_EQ(Sent(), expected);
  EXPECT_EQ(r.out, "00000000\n");
  EXPECT_EQ(r.out.find(Secret), std::string::npos);
}

TEST_F(CliCommandsTest, NoSecretAndNoTerminalRefusesBeforeConnecting) {
  StdinPipe notATerminal;
  const Outcome r = RunZelnet(
      {"--port", std::to_string(server.Port()), "--secret-env", "ZELNET_CLI_TEST_UNSET", "login"});
  EXPECT_EQ(r.status, ExitUsage);
  EXPECT_EQ(r.err,
            "login: no secret: set ZELNET_CLI_TEST_UNSET or run zelnet from a terminal to be "
            "asked for it\n");
  EXPECT_EQ(server.Accepted(), 0);
}

// --- shell -----------------------------------------------------------------------------------

TEST_F(CliCommandsTest, ShellRunsEveryLineOverOneConnection) {
  StdinPipe input;
  input.Write(
      "hwid\n"
      "\n"
      "# a comment\n"
      "write 0 CAFE\n"
      "frobnicate\n"
      "read 0 1025\n"
      "read 0 2 --hex\n"
      "logout");  // the last line needs no line end
  input.Close();
  const Outcome r = Zelnet({"shell"}, true);
  EXPECT_EQ(r.status, ExitFailed);  // two lines failed, the others still ran
  EXPECT_EQ(r.out,
            "ZN-CLI-TEST\n"
            "write 0..1: result 0: ok\n"
            "CAFE\n"
            "logout: result 0: ok\n");
  // Lines from a pipe: each failure names its line.
  EXPECT_EQ(r.err,
            "line 5: unknown command 'frobnicate' (see help)\n"
            "line 6: read: length '1025' does not fit: 1..1024 bytes from address 0\n");
  EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(CliCommandsTest, ShellRefusesALineOverItsBoundAndGoesOn) {
  StdinPipe input;
  // More than a pipe holds: written while the shell reads.
  std::thread feeder([&input] {
    input.Write("hwid\n#" + std::string(MaxShellLine - 1, 'x') + "\n" +
                std::string(MaxShellLine + 1, 'x') + "\nhwid\n");
    input.Close();
  });
  const Outcome r = Zelnet({"shell"});
  feeder.join();
  EXPECT_EQ(r.status, ExitFailed);
  EXPECT_EQ(r.out, "ZN-CLI-TEST\nZN-CLI-TEST\n");
  EXPECT_EQ(r.err, "line 3: longer than 65536 bytes, not run\n");
}

TEST_F(CliCommandsTest, ShellStopsAtQuit) {
  StdinPipe input;
  input.Write("hwid\nquit\nhwid\n");
  input.Close();
  const Outcome r = Zelnet({"shell"});
  EXPECT_EQ(r.status, ExitOk) << r.err;
  EXPECT_EQ(r.out, "ZN-CLI-TEST\n");
}

// Standard output that refuses every byte, as a full disk does.
class RefusingBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST_F(CliCommandsTest, ShellStopsWhenItsOutputNoLongerArrives) {
  StdinPipe input;
  input.Write("hwid\nhwid\nhwid\n");
  input.Close();
  RefusingBuffer refusing;
  std::ostream out(&refusing);
  std::ostringstream err;
  const std::vector<std::string> args{"zelnet", "--port", std::to_string(server.Port()), "shell"};
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  EXPECT_EQ(cli::Run(static_cast<int>(argv.size()), argv.data(), out, err), ExitFailed);
  EXPECT_EQ(Sent(), std::vector<std::string>{"#tr;2;guid;$"});
}

// The library sends a keep-alive 40 s after the last exchange, so this test waits that long.
TEST_F(CliCommandsTest, ShellKeepsTheConnectionAliveWhileItWaits) {
  StdinPipe input;
  std::thread feeder([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      for (const auto& f : server.Frames()) seen = seen || f.plain == KeepAlive;
    }
    input.Write("hwid\n");
    input.Close();
  });
  const Outcome r = Zelnet({"shell"});
  feeder.join();
  EXPECT_EQ(r.status, ExitOk) << r.err;
  EXPECT_EQ(r.out, "ZN-CLI-TEST\n");
  const auto frames = server.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].plain, KeepAlive);
  EXPECT_EQ(frames[2].plain, "#tr;2;guid;$");
}

// --- raw bytes, standard input and output ---------------------------------------------------

std::string AsText(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(CliCommandsTest, RawBytesGoToStandardOutputAlone) {
  FillMemory();
  const auto memory = Memory();
  const Outcome read = Zelnet({"read", "1000", "24", "--raw"}, true);
  ASSERT_EQ(read.status, ExitOk) << read.err;
  EXPECT_EQ(read.out, std::string(memory.begin() + 1000, memory.end()));
  const Outcome dump = Zelnet({"dump", "--output", "-"}, true);
  ASSERT_EQ(dump.status, ExitOk) << dump.err;
  EXPECT_EQ(dump.out, std::string(memory.begin(), memory.end()));
}

TEST_F(CliCommandsTest, BytesToWriteComeFromAFileOrStandardInput) {
  std::vector<uint8_t> content(200);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i ^ 0x5A);
  const struct {
    std::vector<std::string> args;
    bool fromStdin;
    int at;
    const char* out;
  } cases[] = {
      {{"write", "10", "--file", "FILE"}, false, 10, "write 10..209: result 0: ok\n"},
      {{"write", "300", "-"}, true, 300, "write 300..499: result 0: ok\n"},
      {{"load", "-", "--at", "600"},
       true,
       600,
       "load standard input: 200 bytes written at 600..799, read back and verified\n"},
  };
  const std::string path = WriteFile(content);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> args = c.args;
    for (std::string& a : args) a = a == "FILE" ? path : a;
    StdinPipe input;
    if (c.fromStdin) input.Write(AsText(content));
    input.Close();
    const Outcome r = Zelnet(args, true);
    ASSERT_EQ(r.status, ExitOk) << r.err;
    EXPECT_EQ(r.out, c.out);
    const auto memory = Memory();
    EXPECT_TRUE(std::equal(content.begin(), content.end(), memory.begin() + c.at));
  }
  StdinPipe empty;
  empty.Close();
  const Outcome r = Zelnet({"write", "0", "-"}, true);
  EXPECT_EQ(r.status, ExitUsage);
  EXPECT_EQ(r.err, "write: standard input is empty\n");
}

// --- JSON ----------------------------------------------------------------------------------

TEST_F(CliCommandsTest, JsonIsOneObjectPerCommand) {
  device.memory[0] = 0xCA;
  device.memory[1] = 0xFE;
  const std::string path = WriteFile({1, 2, 3});
  const struct {
    std::vector<std::string> args;
    bool login;
    int status;
    std::string out;
  } cases[] = {
      {{"read", "0", "2"},
       false,
       ExitFailed,
       R"j({"command":"read","ok":false,"operation":"read 0..1","result":3,)j"
       R"j("reason":"device status 3 (emulator: login required; add --login)"})j"},
      {{"hwid"},
       false,
       ExitOk,
       R"j({"command":"hwid","ok":true,"result":0,"hwid":"ZN-CLI-TEST"})j"},
      {{"find", "cli-device"},
       false,
       ExitOk,
       R"j({"command":"find","ok":true,"result":0,"text":"cli-device"})j"},
      {{"find", "x\"y"},
       false,
       ExitFailed,
       R"j({"command":"find","ok":false,"operation":"find x\"y","result":2,)j"
       R"j("reason":"device status 2 (emulator: not the device's name)"})j"},
      {{"login"}, true, ExitOk, R"j({"command":"login","ok":true,"result":0})j"},
      {{"read", "0", "2"},
       true,
       ExitOk,
       R"j({"command":"read","ok":true,"result":0,"address":0,"length":2,"hex":"CAFE"})j"},
      {{"write", "8", "0102"},
       true,
       ExitOk,
       R"j({"command":"write","ok":true,"result":0,"address":8,"length":2})j"},
      {{"load", path, "--at", "20"},
       true,
       ExitOk,
       R"j({"command":"load","ok":true,"result":0,"file":)j" + JsonString(path) +
           R"j(,"address":20,"length":3,"verified":true})j"},
      {{"dump", "--output", path},
       true,
       ExitOk,
       R"j({"command":"dump","ok":true,"result":0,"address":0,"length":1024,"file":)j" +
           JsonString(path) + "}"},
      {{"read", "0", "x"},
       false,
       ExitUsage,
       R"j({"command":"read","ok":false,"error":"length 'x' is not a number"})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> args{"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = Zelnet(args, c.login);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out + "\n");
  }
  // A connection that fails is the command's object too.
  const Outcome gone = RunZelnet({"--json", "--port", "0", "hwid"});
  EXPECT_EQ(gone.status, ExitFailed);
  EXPECT_EQ(
      gone.out.rfind(
          R"j({"command":"hwid","ok":false,"operation":"connect 127.0.0.1:0","result":1,)j", 0),
      0u)
      << gone.out;
}

// --- repeat -----------------------------------------------------------------------------------

TEST_F(CliCommandsTest, RepeatDoesTheCommandNTimes) {
  const Outcome r = Zelnet({"read", "0", "2", "--hex", "--repeat", "3", "--interval", "0"}, true);
  ASSERT_EQ(r.status, ExitOk) << r.err;
  EXPECT_EQ(r.out, "0000\n0000\n0000\n");
  EXPECT_EQ(Sent().size(), 1u + 3u);
}

TEST_F(CliCommandsTest, RepeatStopsAtTheFirstFailure) {
  const Outcome r = Zelnet({"read", "0", "2", "--repeat", "5", "--interval", "0"});
  EXPECT_EQ(r.status, ExitFailed);
  EXPECT_EQ(Sent().size(), 1u);
}

// Ctrl-C ends a repeat cleanly, in the middle of a pause as between exchanges: status 0 and every
// line whole. The interrupt comes once the server has seen `requests` hwid requests; the last of
// them may still be waiting for its reply, which is then cut short and shows nothing.
TEST_F(CliCommandsTest, CtrlCEndsARepeatCleanly) {
  const struct {
    const char* interval;
    std::size_t requests;
  } cases[] = {{"3600", 1}, {"0", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    const std::size_t before = server.Frames().size();
    std::thread interrupter([&] {
      if (server.WaitForFrames(before + 1 + c.requests, 30000)) std::raise(SIGINT);
    });
    const Outcome r = Zelnet({"hwid", "--repeat", "0", "--interval", c.interval});
    interrupter.join();
    EXPECT_EQ(r.status, ExitOk) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_GE(r.out.size(), (c.requests - 1) * 12);
    for (std::size_t at = 0; at < r.out.size(); at += 12) {
      EXPECT_EQ(r.out.substr(at, 12), "ZN-CLI-TEST\n");
    }
  }
}

#ifndef _WIN32
// The self-pipe outlives its catcher (a handler may still be writing to it on another thread), so
// the byte an earlier Ctrl-C left there must not cut the next repeat's pauses short. A lower bound
// with room for the millisecond rounding of poll; a loaded machine makes the pause longer only.
TEST(CliInterruptTest, ACtrlCThatEndedOneRepeatLeavesTheNextOnesPausesWhole) {
  {
    platform::InterruptCatcher first;
    std::raise(SIGINT);  // on this thread: the handler has run when raise returns
    ASSERT_TRUE(platform::Interrupted());
  }
  platform::InterruptCatcher second;
  EXPECT_FALSE(platform::Interrupted());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::Pause(100));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}
#endif

// --- trace ---------------------------------------------------------------------------------

TEST_F(CliCommandsTest, TraceShowsEveryEventOnStandardErrorWithTheLoginMasked) {
  const Outcome r = Zelnet({"--trace", "hwid"}, true);
  ASSERT_EQ(r.status, ExitOk) << r.err;
  EXPECT_EQ(r.out, "ZN-CLI-TEST\n");
  const std::string time = R"([0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} )";
  const std::string trip = " \\([0-9]+ \u00b5s\\)\n";
  const std::regex expected(time + "connected 127\\.0\\.0\\.1:" + std::to_string(server.Port()) +
                            "\n" + time + "request #tr;8;conn;\\$\n" + time + "reply #10;ok;\\$" +
                            trip + time + "request #tr;1;\\*;\\$\n" + time + "reply #0;\\$" + trip +
                            time + "request #tr;2;guid;\\$\n" + time + "reply #0;ZN-CLI-TEST;\\$" +
                            trip + time + "closed\n");
  EXPECT_TRUE(std::regex_match(r.err, expected)) << r.err;
  EXPECT_EQ(r.err.find(Secret), std::string::npos);
}

// help COMMAND shows what COMMAND --help does, for every command of the shell; a line with no
// such command fails, and so does a login line with a word on it, without showing the word.
TEST_F(CliCommandsTest, ShellHelpOfOneCommandAndNoSecretOnALoginLine) {
  const auto shell = [this](const std::string& lines) {
    StdinPipe input;
    input.Write(lines);
    input.Close();
    return Zelnet({"shell"});
  };
  for (const CommandEntry& command : Commands) {
    if (!command.InShell()) continue;
    const std::string word(command.word);
    SCOPED_TRACE(word);
    const Outcome help = shell("help " + word + "\n");
    EXPECT_EQ(help.status, ExitOk);
    EXPECT_EQ(help.out.rfind(std::string(CommandHint(command)) + "\nUsage: " + word, 0), 0u)
        << help.out;
    EXPECT_EQ(help.out, shell(word + " --help\n").out);
  }
  // Options that exclude each other are named in one order, not in that of their addresses.
  EXPECT_NE(shell("help read\n").out.find("--hex Excludes: --as --raw "), std::string::npos);
  const Outcome r = shell("help frobnicate\nlogin hunter2\nhwid\n");
  EXPECT_EQ(r.status, ExitFailed);
  EXPECT_EQ(r.out, "ZN-CLI-TEST\n");
  EXPECT_EQ(r.err,
            "line 1: help: no command 'frobnicate' (see help)\n"
            "line 2: login takes no secret on its line: it comes from the environment or a "
            "prompt (see help)\n");
}

// Plain zelnet, with commands on a pipe, runs them as the shell does.
TEST_F(CliCommandsTest, PlainZelnetStartsTheShell) {
  StdinPipe input;
  input.Write("hwid\nfrobnicate\n");
  input.Close();
  const Outcome r = Zelnet({});
  EXPECT_EQ(r.status, ExitFailed);
  EXPECT_EQ(r.out, "ZN-CLI-TEST\n");
  EXPECT_EQ(r.err, "line 2: unknown command 'frobnicate' (see help)\n");
}

// Tab in the shell: the words offered come from the table of commands and their options.
TEST(CliShellCompletions, CommandsAfterHelpAndEachCommandsOptions) {
  std::vector<std::string> shellCommands;
  for (const CommandEntry& command : Commands)
    if (command.InShell()) shellCommands.emplace_back(command.word);
  std::sort(shellCommands.begin(), shellCommands.end());
  std::vector<std::string> first = shellCommands;
  first.insert(first.end(), {"exit", "help", "quit"});
  std::sort(first.begin(), first.end());
  const struct {
    const char* before;
    std::vector<std::string> words;
  } cases[] = {
      {"", first},
      {"  ", first},
      {"hw", {"hwid"}},
      {"d", {"disconnect", "dump"}},
      {"q", {"quit"}},
      {"shell", {}},   // the command line's alone
      {"decode", {}},  // likewise
      {"help ", shellCommands},
      {"help lo", {"load", "login", "logout"}},
      {"help read --", {}},
      {"read 0 4 --a", {"--all", "--as"}},
      {"read 0 4 -", {"--all", "--as", "--help", "--hex", "--interval", "--raw", "--repeat",
                      "-h", "-v"}},
      {"write 0 --t", {"--text"}},
      {"dump -", {"--all", "--help", "--output", "-h", "-o", "-v"}},
      {"connect --", {"--help"}},
      {"read 0 4 ", {}},  // an argument, not an option
      {"read 0", {}},
      {"frobnicate --", {}},
      {"hwid --repeat 2 --i", {"--interval"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.before + "'");
    EXPECT_EQ(ShellCompletions(c.before), c.words);
  }
}

// --- shell connections ------------------------------------------------------------------------

TEST_F(CliCommandsTest, ShellConnectsAndDisconnectsOnRequest) {
  StdinPipe input;
  input.Write("disconnect\nhwid\nconnect 127.0.0.1 " + std::to_string(server.Port()) + "\nhwid\n");
  input.Close();
  const Outcome r = Zelnet({"shell"});
  EXPECT_EQ(r.status, ExitFailed);
  EXPECT_EQ(r.out, "disconnect: result 0: ok\nconnect 127.0.0.1:" + std::to_string(server.Port()) +
                       ": result 0: ok\nZN-CLI-TEST\n");
  EXPECT_EQ(r.err.rfind("line 2: hwid: result 1: ", 0), 0u) << r.err;
  EXPECT_EQ(server.Accepted(), 2);
}

TEST_F(CliCommandsTest, ShellStartsWhenTheFirstConnectionFails) {
  StdinPipe input;
  input.Write("connect 127.0.0.1 " + std::to_string(server.Port()) + "\nhwid\n");
  input.Close();
  const Outcome r = RunZelnet({"--port", "0", "shell"});
  EXPECT_EQ(r.status, ExitFailed);  // the first connection failed
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "ZN-CLI-TEST\n");
  EXPECT_EQ(r.err.rfind("connect 127.0.0.1:0: result 1: ", 0), 0u) << r.err;
}

TEST_F(CliCommandsTest, ShellSaysWhenTheConnectionIsGone) {
  // A whole frame whose text cannot be unsealed.
  std::string garbage = "#7;not-hexadecimal$";
  garbage.resize(560, '\0');
  const struct {
    Reply reply;
    const char* failure;
  } cases[] = {
      {Reply{Answer::Close}, "line 1: hwid: result 1: connection closed by the server\n"},
      {Reply{Answer::Raw, garbage},
       "line 1: hwid: result 13: reply could not be unsealed: its ciphertext is not "
       "hexadecimal\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    server.AnswerAll(c.reply);
    StdinPipe input;
    input.Write("hwid\n");
    input.Close();
    const Outcome r = Zelnet({"shell"});
    EXPECT_EQ(r.status, ExitFailed);
    EXPECT_EQ(r.err, std::string(c.failure) +
                         "line 1: notice: the connection is closed; connect HOST [PORT] opens a "
                         "new one\n");
  }
}

// --- typed values ----------------------------------------------------------------------------

TEST_F(CliCommandsTest, ReadAndWriteTypedValuesAndText) {
  EXPECT_EQ(Zelnet({"write", "0", "--as", "u16be", "4660", "65535"}, true).out,
            "write 0..3: result 0: ok\n");
  EXPECT_EQ(Zelnet({"write", "4", "--as", "i8", "-5", "7"}, true).status, ExitOk);
  EXPECT_EQ(Zelnet({"write", "6", "--as", "f32le", "--", "-1.5"}, true).status, ExitOk);
  EXPECT_EQ(Zelnet({"write", "10", "--text", "Hi there"}, true).status, ExitOk);
  const auto memory = Memory();
  EXPECT_EQ(std::vector<uint8_t>(memory.begin(), memory.begin() + 10),
            (std::vector<uint8_t>{0x12, 0x34, 0xFF, 0xFF, 0xFB, 0x07, 0x00, 0x00, 0xC0, 0xBF}));
  EXPECT_EQ(Zelnet({"read", "0", "4", "--as", "u16be"}, true).out, "0: 4660\n2: 65535\n");
  EXPECT_EQ(Zelnet({"read", "10", "8", "--as", "ascii"}, true).out, "Hi there\n");
  const Outcome json = Zelnet({"--json", "read", "0", "10", "--as", "i16be"}, true);
  EXPECT_EQ(json.out,
            R"({"command":"read","ok":true,"result":0,"address":0,"length":10,"type":"i16be",)"
            R"("values":[4660,-1,-1273,0,-16193]})"
            "\n");
  const Outcome floats = Zelnet({"--json", "read", "6", "4", "--as", "f32le"}, true);
  EXPECT_NE(floats.out.find(R"("values":[-1.5])"), std::string::npos) << floats.out;
  const Outcome text = Zelnet({"--json", "read", "10", "2", "--as", "ascii"}, true);
  EXPECT_NE(text.out.find(R"("type":"ascii","text":"Hi")"), std::string::npos) << text.out;
}

// --- waits ------------------------------------------------------------------------------------

// --timeout is the wait for each reply; a wait given up on still leaves every other line of the
// shell working after a new connect.
TEST_F(CliCommandsTest, TimeoutIsTheWaitForEachReply) {
  device.silentKind = "2";
  const Outcome one = Zelnet({"--timeout", "0.2", "hwid"});
  EXPECT_EQ(one.status, ExitFailed);
  EXPECT_EQ(one.err, "hwid: result 1: no reply within 0.2 s\n");
  const Outcome json = Zelnet({"--json", "--timeout", "1.25", "hwid"});
  EXPECT_NE(json.out.find(R"("reason":"no reply within 1.25 s")"), std::string::npos) << json.out;
}

// Ctrl-C while a reply is awaited ends the wait at once (the reply wait here is a minute, the
// test's own bound far less): the line fails, the connection is given up, and the shell goes on.
TEST_F(CliCommandsTest, CtrlCEndsAPendingWaitInTheShellAtOnce) {
  device.silentKind = "2";
  StdinPipe input;
  const std::string port = std::to_string(server.Port());
  input.Write("hwid\n");
  std::thread interrupter([&] {
    // The connect request, then the hwid request that is never answered.
    if (server.WaitForFrames(2, 30000)) std::raise(SIGINT);
    {
      std::lock_guard lock(device.mutex);
      device.silentKind = "-";
    }
    input.Write("connect 127.0.0.1 " + port + "\nhwid\n");
    input.Close();
  });
  const Outcome r = Zelnet({"--timeout", "60", "shell"});
  interrupter.join();
  EXPECT_EQ(r.status, ExitFailed);
  EXPECT_EQ(r.err,
            "line 1: hwid: result 1: interrupted; connection closed\n"
            "line 1: notice: the connection is closed; connect HOST [PORT] opens a new one\n");
  EXPECT_EQ(r.out, "connect 127.0.0.1:" + port + ": result 0: ok\nZN-CLI-TEST\n");
}

}  // namespace
}  // namespace zelnet::cli
