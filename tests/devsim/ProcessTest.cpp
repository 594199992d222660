// The zelnet-devsim program itself: its stdout contract, signals, refusals at start, the secret's
// absence from its output, and acknowledged writes surviving a kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/devsim/RawClient.h"
#include "tests/support/EmulatorProcess.h"
#include "tools/devsim/Device.h"
#include "tools/devsim/Host.h"

namespace zelnet::devsim {
namespace {

namespace fs = std::filesystem;
using test::RawClient;

constexpr const char* SetprivPath = "/usr/bin/setpriv";
constexpr const char* PrlimitPath = "/usr/bin/prlimit";
constexpr const char* TasksetPath = "/usr/bin/taskset";

// Whether a file's permissions can be made to refuse the emulator: true for a user other than
// root, and for root through setpriv.
bool PermissionsApply() { return ::geteuid() != 0 || ::access(SetprivPath, X_OK) == 0; }

// One run of the emulator with its stdout and stderr on pipes; as another user, run by `setpriv`
// as nobody when the tests run as root, so that file permissions apply.
class Emulator : public zelnet::test::EmulatorProcess {
 public:
  // With `descriptorLimit`, started by `prlimit` with that soft and hard limit of open descriptors.
  explicit Emulator(std::vector<std::string> args, std::vector<std::string> env = {},
                    bool asOtherUser = false, int descriptorLimit = 0)
      : EmulatorProcess(ZELNET_DEVSIM_PATH, std::move(args),
                        Options{std::move(env), Prefix(asOtherUser, descriptorLimit)}) {}

 private:
  static std::vector<std::string> Prefix(bool asOtherUser, int descriptorLimit) {
    std::vector<std::string> prefix;
    if (asOtherUser && ::geteuid() == 0)
      prefix = {SetprivPath, "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (descriptorLimit > 0) {
      const std::string limit = std::to_string(descriptorLimit);
      prefix.insert(prefix.end(), {PrlimitPath, "--nofile=" + limit + ":" + limit, "--"});
    }
    return prefix;
  }
};

class TempDir {
 public:
  TempDir()
      : path_(fs::temp_directory_path() /
              ("devsim-process-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

class devsimProcess : public ::testing::TestWithParam<int> {};

TEST_P(devsimProcess, ListensOnAFreePortAndStopsCleanlyOnSignal) {
  Emulator emulator({"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(emulator.Started());
  const uint16_t port = emulator.ListeningPort();
  ASSERT_NE(port, 0);
  RawClient client(port);
  EXPECT_EQ(client.Exchange("#tr;8;conn;$"), "#10;ok;$");
  emulator.Signal(GetParam());
  EXPECT_EQ(emulator.Wait(), 0);
  EXPECT_TRUE(client.ClosedByPeer());
  const std::string err = emulator.Stderr();
  EXPECT_NE(err.find("every login is accepted"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Signals, devsimProcess, ::testing::Values(SIGTERM, SIGINT));

// The log must cost serving nothing: not a stall on a stderr nobody reads, not the process on a
// stderr that is gone.
TEST(devsimProcessLog, StderrNobodyReadsStallsNoOne) {
  Emulator emulator({"--listen", "127.0.0.1:0", "--verbose"});
  const uint16_t port = emulator.ListeningPort();
  ASSERT_NE(port, 0);
  // Some 40 bytes of log per request: far more than a pipe holds.
  constexpr int Requests = 4000;
  std::string burst;
  for (int i = 0; i < Requests; ++i) burst += test::FrameOf("#tr;2;guid;$");
  RawClient busy(port);
  // Replies are read while the burst goes out: the emulator stops reading a host that does not
  // read, so a burst sent whole before the first read would fit only in the sockets' buffers.
  bool sent = false;
  std::thread sender([&] { sent = busy.Send(burst); });
  int answered = 0;
  while (answered < Requests && busy.ReadReply() == "#0;ZN-DEVSIM-0001;$") ++answered;
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(answered, Requests);
  RawClient other(port);
  EXPECT_EQ(other.Exchange("#tr;8;conn;$"), "#10;ok;$");
  emulator.Signal(SIGTERM);
  EXPECT_EQ(emulator.Wait(), 0);
}

TEST(devsimProcessLog, ClosedStderrDoesNotEndTheEmulator) {
  Emulator emulator({"--listen", "127.0.0.1:0", "--verbose"});
  emulator.CloseStderr();
  const uint16_t port = emulator.ListeningPort();
  ASSERT_NE(port, 0);
  RawClient client(port);
  EXPECT_EQ(client.Exchange("#tr;8;conn;$"), "#10;ok;$");
  EXPECT_EQ(client.Exchange("#tr;2;guid;$"), "#0;ZN-DEVSIM-0001;$");
  emulator.Signal(SIGTERM);
  EXPECT_EQ(emulator.Wait(), 0);
}

TEST(devsimProcessListen, ResolvesAHostName) {
  Emulator emulator({"--listen", "localhost:0"});
  ASSERT_TRUE(emulator.Started());
  const uint16_t port = emulator.ListeningPort();
  ASSERT_NE(port, 0);
  RawClient client(port);
  EXPECT_EQ(client.Exchange("#tr;8;conn;$"), "#10;ok;$");
}

TEST(devsimProcessSecret, NeverAppearsInTheOutput) {
  Emulator emulator({"--listen", "127.0.0.1:0", "--verbose", "--secret-env", "DEVSIM_TEST_PASS"},
                    {"DEVSIM_TEST_PASS=Pa55-w0rd"});
  const uint16_t port = emulator.ListeningPort();
  ASSERT_NE(port, 0);
  RawClient client(port);
  EXPECT_EQ(client.Exchange("#tr;1;Wr0ng-guess;$"), "#4;$");
  EXPECT_EQ(client.Exchange("#tr;1;Pa55-w0rd;$"), "#0;$");
  emulator.Signal(SIGTERM);
  EXPECT_EQ(emulator.Wait(), 0);
  const std::string err = emulator.Stderr();
  EXPECT_NE(err.find("login status 4"), std::string::npos) << err;  // --verbose did log
  EXPECT_EQ(err.find("Pa55-w0rd"), std::string::npos) << err;
  EXPECT_EQ(err.find("Wr0ng-guess"), std::string::npos) << err;
  EXPECT_EQ(err.find("every login is accepted"), std::string::npos) << err;
}

// Every --verbose line carries the time to the millisecond; the open line names the host's
// address and port, a write line the bytes it covers.
TEST(devsimProcessLog, VerboseLinesTellTimePeerAndRange) {
  TempDir dir;
  Emulator emulator(
      {"--listen", "127.0.0.1:0", "--verbose", "--memory-file", dir.File("memory.bin")});
  const uint16_t port = emulator.ListeningPort();
  ASSERT_NE(port, 0);
  RawClient client(port);
  ASSERT_EQ(client.Exchange("#tr;1;any;$"), "#0;$");
  ASSERT_EQ(client.Exchange("#tr;5;10;2;ABCD;$"), "#0;$");
  emulator.Signal(SIGTERM);
  EXPECT_EQ(emulator.Wait(), 0);
  const std::string err = emulator.Stderr();
  const std::string stamp = R"(zelnet-devsim: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )";
  EXPECT_TRUE(std::regex_search(err, std::regex(stamp + R"(conn 1 opened from 127\.0\.0\.1:\d+\n)")))
      << err;
  EXPECT_TRUE(std::regex_search(err, std::regex(stamp + R"(conn 1 write 10\.\.11 status 0\n)")))
      << err;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(std::regex_search(line, std::regex("^" + stamp))) << line;
}

// Descriptors never run out before the maximum of connections does: under a hard limit of 64,
// the maximum is lowered to what fits and the start says so; with every one of those connections
// open, one more is closed at once, and a write is still saved.
TEST(devsimProcessLimits, ConnectionsAreBoundedByTheDescriptorsAndSavesNeverLackOne) {
  if (::access(PrlimitPath, X_OK) != 0) GTEST_SKIP() << PrlimitPath << " is missing";
  TempDir dir;
  Emulator emulator({"--listen", "127.0.0.1:0", "--threads", "2", "--memory-file",
                     dir.File("memory.bin")},
                    {}, false, 64);
  const uint16_t port = emulator.ListeningPort();
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<RawClient>> clients;
  clients.push_back(std::make_unique<RawClient>(port));
  ASSERT_EQ(clients.front()->Exchange("#tr;1;any;$"), "#0;$");
  // Open connections until one is closed at once: that one was over the maximum.
  bool refused = false;
  while (!refused && clients.size() < 64) {
    clients.push_back(std::make_unique<RawClient>(port));
    const auto reply = clients.back()->Exchange("#tr;8;conn;$");
    refused = !reply.has_value();
    if (!refused) {
      ASSERT_EQ(*reply, "#10;ok;$");
    }
  }
  EXPECT_TRUE(refused) << clients.size() << " connections served under a limit of 64";
  EXPECT_EQ(clients.front()->Exchange("#tr;5;0;2;BEEF;$"), "#0;$");
  emulator.Signal(SIGTERM);
  EXPECT_EQ(emulator.Wait(), 0);
  const std::string err = emulator.Stderr();
  const std::string lowered =
      "at most " + std::to_string(clients.size() - 1) + " connections at once, not 1024";
  EXPECT_NE(err.find(lowered), std::string::npos) << err;
}

// Each thread of the process bound to a single CPU, by the CPU it is bound to.
std::vector<std::string> ThreadsBoundToOneCpu(pid_t pid) {
  std::vector<std::string> bound;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      const std::string key = "Cpus_allowed_list:\t";
      if (line.rfind(key, 0) != 0) continue;
      const std::string list = line.substr(key.size());
      if (list.find_first_of(",-") == std::string::npos) bound.push_back(list);
    }
  }
  std::sort(bound.begin(), bound.end());
  return bound;
}

// The event loops are bound one to each CPU the emulator may use (here two), whether their
// number is the default or given, and left to the system when there are more loops than CPUs or
// pinning is turned off.
TEST(devsimProcessLoops, EachLoopIsBoundToACpuOfItsOwnWhenThereAreNoMoreLoopsThanCpus) {
  const std::vector<unsigned> cpus = UsableCpus();
  if (cpus.size() < 2 || ::access(TasksetPath, X_OK) != 0)
    GTEST_SKIP() << "needs two CPUs and " << TasksetPath;
  const std::string a = std::to_string(cpus[0]), b = std::to_string(cpus[1]);
  struct Case {
    std::vector<std::string> args;
    std::size_t loops;
    std::vector<std::string> bound;
  };
  const std::vector<Case> cases = {
      {{}, 2, {a, b}},
      {{"--threads", "2"}, 2, {a, b}},
      {{"--threads", "2", "--no-pinning"}, 2, {}},
      {{"--threads", "3"}, 3, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown = "zelnet-devsim";
    for (const std::string& arg : args) shown += " " + arg;
    SCOPED_TRACE(shown);
    zelnet::test::EmulatorProcess emulator(ZELNET_DEVSIM_PATH, args,
                                   {{}, {TasksetPath, "-c", a + "," + b}, true});
    const uint16_t port = emulator.ListeningPort();
    ASSERT_NE(port, 0);
    // A connection answered on every loop: each loop's thread has begun (and bound itself).
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < c.loops; ++i) {
      clients.push_back(std::make_unique<RawClient>(port));
      ASSERT_EQ(clients.back()->Exchange("#tr;1;any;$"), "#0;$");
    }
    std::vector<std::string> expected = c.bound;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ThreadsBoundToOneCpu(emulator.Pid()), expected);
  }
}

TEST(devsimProcessSecret, FromAFile) {
  TempDir dir;
  std::ofstream(dir.File("secret")) << "from-file\n";
  Emulator emulator({"--listen", "127.0.0.1:0", "--secret-file", dir.File("secret")});
  const uint16_t port = emulator.ListeningPort();
  ASSERT_NE(port, 0);
  RawClient client(port);
  EXPECT_EQ(client.Exchange("#tr;1;from-file;$"), "#0;$");
}

struct Refusal {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string message;  // part of the one line on stderr
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class devsimProcessRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(devsimProcessRefuses, WithAClearMessageAndNonZeroExit) {
  TempDir dir;
  std::ofstream(dir.File("short.bin"), std::ios::binary) << std::string(1000, '\x01');
  std::ofstream(dir.File("readonly.bin"), std::ios::binary) << std::string(MemorySize, '\x01');
  fs::permissions(dir.File("readonly.bin"), fs::perms::owner_read);
  std::ofstream(dir.File("long-secret")) << std::string(300, 's') << "\n";
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);  // no writer: opening it would wait
  std::vector<std::string> args;
  for (const std::string& a : GetParam().args)
    args.push_back(a == "SHORT"      ? dir.File("short.bin")
                   : a == "RO"       ? dir.File("readonly.bin")
                   : a == "DIR"      ? dir.File("")
                   : a == "MISSING"  ? dir.File("missing")
                   : a == "LONG"     ? dir.File("long-secret")
                   : a == "FIFO"     ? dir.File("fifo")
                   : a == "NOFOLDER" ? dir.File("missing/memory.bin")
                                     : a);
  if (args[0] != "--listen") args.insert(args.end(), {"--listen", "127.0.0.1:0"});
  Emulator emulator(args, GetParam().env);
  EXPECT_EQ(emulator.Wait(), 2);
  const std::string err = emulator.Stderr();
  EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.find("hidden words"), std::string::npos) << err;
  EXPECT_EQ(emulator.FirstLine(100), "");
  if (GetParam().args[0] == "--memory-file") {
    std::ifstream in(dir.File("short.bin"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(1000, '\x01'));
    std::ifstream ro(dir.File("readonly.bin"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ro), {}), std::string(MemorySize, '\x01'));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Start, devsimProcessRefuses,
    ::testing::Values(
        Refusal{"MemoryFileOfWrongSize", {"--memory-file", "SHORT"}, {}, "holds 1000 bytes"},
        Refusal{"SecretWithBlanks",
                {"--secret-env", "DEVSIM_TEST_PASS"},
                {"DEVSIM_TEST_PASS=hidden words"},
                "cannot travel as a login text"},
        Refusal{"SecretVariableUnset",
                {"--secret-env", "DEVSIM_TEST_UNSET_VARIABLE"},
                {},
                "DEVSIM_TEST_UNSET_VARIABLE is not set"},
        Refusal{"NameWithSemicolon", {"--name", "a;b"}, {}, "--name"},
        Refusal{"ListenWithoutPort", {"--listen", "127.0.0.1"}, {}, "ADDR:PORT"},
        Refusal{"ListenOnForeignAddress", {"--listen", "192.0.2.1:0"}, {}, "cannot listen"},
        Refusal{"MemoryFileReadOnly", {"--memory-file", "RO"}, {}, "is read-only"},
        Refusal{"MemoryFileEmptyPath", {"--memory-file", ""}, {}, "the path is empty"},
        Refusal{"MemoryFileInMissingFolder",
                {"--memory-file", "NOFOLDER"},
                {},
                "No such file or directory"},
        Refusal{"SecretFileIsAFolder", {"--secret-file", "DIR"}, {}, "is a folder"},
        Refusal{"SecretFileMissing", {"--secret-file", "MISSING"}, {}, "No such file"},
        Refusal{"SecretFileEndless", {"--secret-file", "/dev/zero"}, {}, "not a regular file"},
        Refusal{"SecretFileIsAFifo", {"--secret-file", "FIFO"}, {}, "not a regular file"},
        Refusal{"SecretFileTooLong", {"--secret-file", "LONG"}, {}, "longer than a secret"},
        Refusal{"IdleTimeoutNaN", {"--idle-timeout", "nan"}, {}, "--idle-timeout"},
        Refusal{"IdleTimeoutInfinite", {"--idle-timeout", "inf"}, {}, "--idle-timeout"},
        Refusal{"IdleTimeoutNegativeZero", {"--idle-timeout", "-0"}, {}, "--idle-timeout"},
        Refusal{"IdleTimeoutOverflows", {"--idle-timeout", "1e999"}, {}, "--idle-timeout"},
        Refusal{"UnknownFault", {"--fault", "slow:5"}, {}, "unknown fault 'slow'"},
        Refusal{"ProbabilityAboveOne", {"--fault", "drop:1.5"}, {}, "not a probability"},
        Refusal{"JitterBeyondDelay", {"--fault", "delay:5~9"}, {}, "jitter"},
        Refusal{"FaultOnKeepAlive", {"--fault-on", "read,keep-alive"}, {}, "'keep-alive'"},
        Refusal{"ListenOnUnknownName",
                {"--listen", "no.such.host.invalid:0"},
                {},
                "give a numeric address"}),
    [](const ::testing::TestParamInfo<Refusal>& param) { return std::string(param.param.name); });

struct Denied {
  const char* name;
  std::string option;  // given the file below
  std::string file;    // in a folder of the test's, made with `mode`
  fs::perms mode;
  bool folder;  // the mode is the folder's, the file in it has 0666
};

void PrintTo(const Denied& denied, std::ostream* out) { *out << denied.name; }

class devsimProcessDenied : public ::testing::TestWithParam<Denied> {};

// Files the emulator may not read, or a folder it may not create its temporary file in, are
// refused at start instead of failing every write later.
TEST_P(devsimProcessDenied, IsRefusedAtStartWithTheSystemsReason) {
  if (!PermissionsApply())
    GTEST_SKIP() << "running as root without " << SetprivPath << ": permissions do not apply";
  TempDir dir;
  const fs::path folder = fs::path(dir.File("sub"));
  fs::create_directory(folder);
  const fs::path file = folder / GetParam().file;
  std::ofstream(file, std::ios::binary) << std::string(MemorySize, '\x01');
  const auto all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                   fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir.File(""), all);
  fs::permissions(file, GetParam().folder ? fs::perms::all & ~fs::perms::owner_exec &
                                                ~fs::perms::group_exec & ~fs::perms::others_exec
                                          : GetParam().mode);
  fs::permissions(folder, GetParam().folder ? GetParam().mode : all);
  Emulator emulator({"--listen", "127.0.0.1:0", GetParam().option, file.string()}, {}, true);
  const int status = emulator.Wait();
  fs::permissions(folder, all);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(status, 2);
  const std::string err = emulator.Stderr();
  EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
  EXPECT_NE(err.find(file.string()), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(MemorySize, '\x01'));
}

INSTANTIATE_TEST_SUITE_P(
    Permissions, devsimProcessDenied,
    ::testing::Values(
        Denied{"UnreadableSecretFile", "--secret-file", "secret", fs::perms::none, false},
        Denied{"UnreadableMemoryFile", "--memory-file", "memory.bin", fs::perms::owner_write,
               false},
        Denied{"MemoryFolderWithoutWriteAccess", "--memory-file", "memory.bin",
               fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                   fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
               true}),
    [](const ::testing::TestParamInfo<Denied>& param) { return std::string(param.param.name); });

// Write k of the sequence puts the byte k + 1 into 128 bytes at (k mod 8) * 128.
Memory StateAfter(int writes) {
  Memory memory{};
  for (int k = 0; k < writes; ++k)
    std::fill_n(memory.begin() + (k % 8) * 128, 128, static_cast<uint8_t>(k + 1));
  return memory;
}

TEST(devsimProcessKill, FileHoldsTheLastAcknowledgedWriteOrTheOneInFlight) {
  TempDir dir;
  const std::string path = dir.File("memory.bin");
  std::mt19937 random(std::random_device{}());
  for (int run = 0; run < 3; ++run) {
    fs::remove(path);
    Emulator emulator({"--listen", "127.0.0.1:0", "--memory-file", path, "--threads", "3"});
    const uint16_t port = emulator.ListeningPort();
    ASSERT_NE(port, 0);
    RawClient client(port);
    ASSERT_EQ(client.Exchange("#tr;1;any;$"), "#0;$");
    const int acknowledged = 5 + static_cast<int>(random() % 40);
    for (int k = 0; k <= acknowledged; ++k) {
      std::string data;
      for (int i = 0; i < 128; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", (k + 1) & 0xFF);
        data += pair;
      }
      ASSERT_TRUE(
          client.SendRequest("#tr;5;" + std::to_string((k % 8) * 128) + ";128;" + data + ";$"));
      if (k == acknowledged) break;  // this one is in flight when the kill comes
      ASSERT_EQ(client.ReadReply(), "#0;$");
    }
    emulator.Signal(SIGKILL);
    EXPECT_EQ(emulator.Wait(), 128 + SIGKILL);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), MemorySize);
    const Memory found = [&] {
      Memory m;
      std::copy(bytes.begin(), bytes.end(), m.begin());
      return m;
    }();
    EXPECT_TRUE(found == StateAfter(acknowledged) || found == StateAfter(acknowledged + 1))
        << "run " << run << ", " << acknowledged << " writes acknowledged";
  }
}

// Writers that arrive together share a save: killed while four of them write, each on a range of
// its own, the file holds for every writer its last acknowledged write or the one it had in flight.
TEST(devsimProcessKill, EveryWriterOfAGroupFindsItsAcknowledgedWrite) {
  constexpr int Writers = 4;
  TempDir dir;
  const std::string path = dir.File("memory.bin");
  Emulator emulator({"--listen", "127.0.0.1:0", "--memory-file", path, "--threads", "3"});
  const uint16_t port = emulator.ListeningPort();
  ASSERT_NE(port, 0);
  std::array<std::atomic<int>, Writers> acknowledged{};
  std::vector<std::thread> writers;
  for (int w = 0; w < Writers; ++w)
    writers.emplace_back([&, w] {
      RawClient client(port);
      if (client.Exchange("#tr;1;any;$") != "#0;$") return;
      for (int value = 1; value < 250; ++value) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", value);
        std::string data;
        for (int i = 0; i < 128; ++i) data += pair;
        if (client.Exchange("#tr;5;" + std::to_string(w * 128) + ";128;" + data + ";$") != "#0;$")
          return;  // killed
        acknowledged[w] = value;
      }
    });
  const int enough = 5 + static_cast<int>(std::random_device{}() % 30);
  EXPECT_TRUE(test::WaitUntil([&] {
    return std::all_of(acknowledged.begin(), acknowledged.end(),
                       [&](const std::atomic<int>& a) { return a >= enough; });
  }));
  emulator.Signal(SIGKILL);
  EXPECT_EQ(emulator.Wait(), 128 + SIGKILL);
  for (auto& writer : writers) writer.join();
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), MemorySize);
  for (int w = 0; w < Writers; ++w) {
    const std::string range = bytes.substr(static_cast<std::size_t>(w) * 128, 128);
    const int found = static_cast<unsigned char>(range[0]);
    EXPECT_EQ(range, std::string(128, range[0])) << "writer " << w << ": a torn range";
    EXPECT_TRUE(found == acknowledged[w] || found == acknowledged[w] + 1)
        << "writer " << w << ": " << acknowledged[w] << " acknowledged, file holds " << found;
  }
}

}  // namespace
}  // namespace zelnet::devsim
