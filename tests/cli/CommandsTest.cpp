// The tool's commands through the real library, against the in-process test server playing a
// small device: what goes over the wire, what the user sees, and the exit status.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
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
  EXPECT_EQ(r.err, "read 228..355: result 6: device status 6\n");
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
      {{"read", "0", "16"}, false, "read 0..15: result 3: device status 3\n"},
      {{"write", "5", "00"}, false, "write 5..5: result 3: device status 3\n"},
      {{"find", "someone-else"}, false, "find someone-else: result 2: device status 2\n"},
      {{"--find", "nobody", "hwid"}, false, "find nobody: result 2: device status 2\n"},
      {{"--secret-env", "ZELNET_CLI_TEST_WRONG", "login"},
       false,
       "login: result 4: device status 4\n"},
  };
  platform::SetEnvironment("ZELNET_CLI_TEST_WRONG", "not-the-secret");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome r = Zelnet(c.args, c.login);
    EXPECT_EQ(r.status, ExitFailed);
    EXPECT_EQ(r.err, c.line);
  }
}

TEST_F(CliCommandsTest, AServerThatStopsAnsweringGivesTheLibrarysCode) {
  server.AnswerAll(Reply{Answer::Close});
  const Outcome r = Zelnet({"hwid"});
  EXPECT_EQ(r.status, ExitFailed);
  EXPECT_TRUE(r.err.rfind("hwid: result 1: no answer", 0) == 0 ||
              r.err.rfind("hwid: result 13: exchange failed, connection closed", 0) == 0)
      << r.err;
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
                       ": result 1: no answer (not connected, request not sent, or no reply)\n");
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
      {{"read", "0"}, "zelnet: LEN is required (see --help)\n"},
      {{"frobnicate"}, "zelnet: unknown command 'frobnicate' (see --help)\n"},
      {{"--port", "70000", "hwid"}, nullptr},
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
  const Outcome noPort = RunZelnet({"hwid"});
  EXPECT_EQ(noPort.status, ExitUsage);
  EXPECT_EQ(noPort.err, "zelnet: --port (or ZELNET_PORT) is required\n");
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
  EXPECT_EQ(server.Accepted(), 0);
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
  EXPECT_NE(r.err.find("unknown command 'frobnicate' (see help)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("read: length '1025' does not fit"), std::string::npos) << r.err;
  EXPECT_EQ(server.Accepted(), 1);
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

}  // namespace
}  // namespace zelnet::cli
