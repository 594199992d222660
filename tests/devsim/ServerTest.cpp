// The emulator's server in-process over loopback, driven by a raw client that builds its frames
// with the transport code: framing, ordering, keep-alives, bad input, limits and persistence.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "tests/devsim/RawClient.h"
#include "tools/devsim/Host.h"
#include "tools/devsim/Log.h"
#include "tools/devsim/MemoryFile.h"
#include "tools/devsim/Server.h"
#include "transport/NetProtocol.h"

namespace zelnet::devsim {
namespace {

using test::FrameOf;
using test::RawClient;
using test::WaitUntil;

constexpr const char* Connect = "#tr;8;conn;$";
constexpr const char* KeepAlive = "#tr;7;conn;$";
constexpr const char* HardwareId = "#tr;2;guid;$";
constexpr const char* Login = "#tr;1;let-me-in;$";
constexpr const char* HardwareIdReply = "#0;ZN-SRV-9;$";

DeviceConfig TestConfig() {
  DeviceConfig config;
  config.name = "srv";
  config.hardwareId = "ZN-SRV-9";
  config.secret = "let-me-in";
  return config;
}

// Every server here runs several loops, so that connections of one test land on different threads.
ServerOptions Threaded() {
  ServerOptions options;
  options.threads = 3;
  return options;
}

class devsimServer : public ::testing::Test {
 protected:
  void Start(ServerOptions options = Threaded(), DeviceConfig config = TestConfig()) {
    device_ = std::make_unique<Device>(std::move(config));
    server_ = std::make_unique<Server>(*device_, options);
    server_->Start();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  uint16_t Port() const { return server_->Port(); }
  ServerStats Stats() const { return server_->Stats(); }

  std::unique_ptr<Device> device_;
  std::unique_ptr<Server> server_;
};

// A server's log in a temporary file, read back once the log is closed.
class CapturedLog {
 public:
  CapturedLog() : file_(std::tmpfile()), log_(std::make_shared<Log>(fileno(file_))) {}
  ~CapturedLog() {
    log_->Close();
    std::fclose(file_);
  }
  const std::shared_ptr<Log>& Sink() const { return log_; }
  std::string Text() {
    log_->Close();
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  std::FILE* file_;
  std::shared_ptr<Log> log_;
};

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A reply frame as the library expects it: sealed text under a key text of 0 to 98, one zero
// byte, fill 0x41 and "$" at offset 559.
void ExpectReplyFrame(const std::string& frame) {
  ASSERT_EQ(frame.size(), FrameSize);
  EXPECT_EQ(frame[FrameSize - 1], '$');
  const std::size_t zero = frame.find('\0');
  ASSERT_NE(zero, std::string::npos);
  ASSERT_LE(zero, MaxSealedText);
  EXPECT_EQ(frame.find_first_not_of('A', zero + 1), FrameSize - 1);
  const std::string sealed = frame.substr(0, zero);
  int32_t key = -1;
  ASSERT_TRUE(TryStrToInt(MessageField(sealed, 0), key)) << sealed;
  EXPECT_GE(key, 0);
  EXPECT_LE(key, 98);
}

TEST_F(devsimServer, ConnectIsAnsweredWithOneFullFrame) {
  Start();
  RawClient client(Port());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.SendRequest(Connect));
  const auto frame = client.ReadFrame();
  ASSERT_TRUE(frame);
  ExpectReplyFrame(*frame);
  EXPECT_EQ(UnsealMessage(frame->substr(0, frame->find('\0'))), "#10;ok;$");
  EXPECT_TRUE(client.QuietFor(50));
}

TEST_F(devsimServer, FullReadRepliesFitTheFrameWhateverKeyIsDrawn) {
  Start();
  RawClient client(Port());
  ASSERT_EQ(client.Exchange(Login), "#0;$");
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(client.SendRequest("#tr;4;896;128;$"));
    const auto frame = client.ReadFrame();
    ASSERT_TRUE(frame);
    ExpectReplyFrame(*frame);
    EXPECT_EQ(UnsealMessage(frame->substr(0, frame->find('\0'))),
              "#0;" + std::string(256, '0') + ";$");
  }
}

// A frame delivered in pieces of these sizes (the last piece takes the rest).
class devsimServerPieces : public devsimServer,
                           public ::testing::WithParamInterface<std::vector<std::size_t>> {};

TEST_P(devsimServerPieces, FrameIsReassembled) {
  Start();
  RawClient client(Port());
  const std::string frame = FrameOf(HardwareId);
  std::size_t at = 0;
  for (std::size_t piece : GetParam()) {
    ASSERT_TRUE(client.Send(frame.substr(at, piece)));
    at += piece;
    if (GetParam().size() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(client.Send(frame.substr(at)));
  EXPECT_EQ(client.ReadReply(), HardwareIdReply);
}

INSTANTIATE_TEST_SUITE_P(Splits, devsimServerPieces,
                         ::testing::Values(std::vector<std::size_t>{1},
                                           std::vector<std::size_t>{45},  // right after the text
                                           std::vector<std::size_t>{280},
                                           std::vector<std::size_t>{559},
                                           std::vector<std::size_t>(559, 1)));

TEST_F(devsimServer, FramesInOneSendAreAnsweredInOrder) {
  Start();
  RawClient client(Port());
  ASSERT_TRUE(client.Send(FrameOf(Connect) + FrameOf(HardwareId) + FrameOf(Login) +
                          FrameOf("#tr;5;0;2;BEEF;$") + FrameOf("#tr;4;0;2;$")));
  EXPECT_EQ(client.ReadReply(), "#10;ok;$");
  EXPECT_EQ(client.ReadReply(), HardwareIdReply);
  EXPECT_EQ(client.ReadReply(), "#0;$");
  EXPECT_EQ(client.ReadReply(), "#0;$");
  EXPECT_EQ(client.ReadReply(), "#0;BEEF;$");
}

// A host that sends far ahead and reads late: replies stop fitting the socket, the emulator waits
// for room without holding up anyone else, and every reply still comes, in order.
TEST_F(devsimServer, HostThatReadsLateGetsEveryReplyInOrder) {
  Start();
  constexpr int Pairs = 2000;
  std::string burst = FrameOf(Connect) + FrameOf(Login);
  for (int i = 0; i < Pairs; ++i) burst += FrameOf(HardwareId) + FrameOf("#tr;4;0;128;$");
  RawClient slow(Port());
  std::thread sender([&] { EXPECT_TRUE(slow.Send(burst)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  RawClient other(Port());
  EXPECT_EQ(other.Exchange(HardwareId), HardwareIdReply);  // served while the slow one is stuck
  EXPECT_EQ(slow.ReadReply(), "#10;ok;$");
  EXPECT_EQ(slow.ReadReply(), "#0;$");
  int inOrder = 0;
  for (int i = 0; i < Pairs; ++i) {
    const auto id = slow.ReadReply();
    const auto data = slow.ReadReply();
    if (id == HardwareIdReply && data && data->size() == 3 + 256 + 2 && data->rfind("#0;", 0) == 0)
      ++inOrder;
  }
  sender.join();
  EXPECT_EQ(inOrder, Pairs);
}

TEST_F(devsimServer, BytesBeyondAFrameBeginTheNext) {
  Start();
  RawClient client(Port());
  const std::string second = FrameOf(HardwareId);
  ASSERT_TRUE(client.Send(FrameOf(Connect) + second.substr(0, 300)));
  EXPECT_EQ(client.ReadReply(), "#10;ok;$");
  EXPECT_TRUE(client.QuietFor(50));
  ASSERT_TRUE(client.Send(second.substr(300)));
  EXPECT_EQ(client.ReadReply(), HardwareIdReply);
}

TEST_F(devsimServer, KeepAliveGetsNoAnswer) {
  Start();
  RawClient client(Port());
  ASSERT_TRUE(client.SendRequest(KeepAlive));
  EXPECT_TRUE(client.QuietFor(200));
  // Behind a keep-alive in the same send, the next request's answer is the first frame back.
  ASSERT_TRUE(client.Send(FrameOf(KeepAlive) + FrameOf(HardwareId) + FrameOf(KeepAlive)));
  EXPECT_EQ(client.ReadReply(), HardwareIdReply);
  EXPECT_TRUE(client.QuietFor(100));
}

TEST_F(devsimServer, LoginBelongsToItsConnection) {
  Start();
  RawClient first(Port()), second(Port());
  ASSERT_EQ(first.Exchange(Login), "#0;$");
  EXPECT_EQ(first.Exchange("#tr;4;0;1;$"), "#0;00;$");
  EXPECT_EQ(second.Exchange("#tr;4;0;1;$"), "#3;$");
  EXPECT_EQ(first.Exchange("#tr;6;close;$"), "#0;$");
  EXPECT_EQ(first.Exchange("#tr;4;0;1;$"), "#3;$");
}

std::string WithFirstByte(std::string frame, char first) {
  frame[0] = first;
  return frame;
}

std::string FrameWithText(std::string_view text) {
  Frame frame;
  BuildFrame(text, frame);
  return std::string(frame.data(), frame.size());
}

struct BadFrame {
  const char* name;
  std::string bytes;
};

void PrintTo(const BadFrame& frame, std::ostream* out) { *out << frame.name; }

class devsimServerBadInput : public devsimServer, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(devsimServerBadInput, ClosesOnlyThatConnection) {
  Start();
  RawClient bystander(Port());
  ASSERT_EQ(bystander.Exchange(Login), "#0;$");
  RawClient bad(Port());
  ASSERT_TRUE(bad.Send(GetParam().bytes));
  EXPECT_TRUE(bad.ClosedByPeer());
  EXPECT_TRUE(WaitUntil([&] { return Stats().badInput == 1; }));
  // The bystander keeps its connection and its login; newcomers are served.
  EXPECT_EQ(bystander.Exchange("#tr;4;0;1;$"), "#0;00;$");
  RawClient newcomer(Port());
  EXPECT_EQ(newcomer.Exchange(HardwareId), HardwareIdReply);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, devsimServerBadInput,
    ::testing::Values(BadFrame{"NoHash", WithFirstByte(FrameOf(HardwareId), '*')},
                      BadFrame{"AllFill", std::string(FrameSize, 'A')},
                      BadFrame{"AllZero", std::string(FrameSize, '\0')},
                      BadFrame{"NotHexCipher", FrameWithText("#5;ZZZZZZZZ;$")},
                      BadFrame{"NoBlocks", FrameWithText("#5;00000000;$")},
                      BadFrame{"OneField", FrameWithText("#5$")},
                      BadFrame{"NotSealedEnvelope", FrameWithText("#tr;2;guid;$")},
                      BadFrame{"PlainNotAnEnvelope", FrameOf("tr;2;guid")},
                      BadFrame{"GoodThenBad", FrameOf(HardwareId) + FrameWithText("#x;y;$")}),
    [](const ::testing::TestParamInfo<BadFrame>& param) { return std::string(param.param.name); });

TEST_F(devsimServer, HostVanishingMidFrameHurtsNoOne) {
  Start();
  RawClient bystander(Port());
  {
    RawClient gone(Port());
    ASSERT_TRUE(gone.Send(FrameOf(HardwareId).substr(0, 300)));
  }
  EXPECT_TRUE(WaitUntil([&] { return Stats().open == 1 && Stats().accepted == 2; }));
  EXPECT_EQ(bystander.Exchange(HardwareId), HardwareIdReply);
  EXPECT_EQ(Stats().badInput, 0u);
}

TEST_F(devsimServer, IdleConnectionsAreClosedAndKeepAlivesKeepThemOpen) {
  ServerOptions options = Threaded();
  options.idleTimeout = std::chrono::milliseconds(400);
  Start(options);
  RawClient idle(Port()), alive(Port()), trickle(Port());
  const std::string frame = FrameOf(HardwareId);
  bool aliveClosed = false;
  // A whole frame every 80 ms keeps a connection; bytes that never make a frame do not.
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(alive.SendRequest(KeepAlive));
    trickle.Send(frame.substr(static_cast<std::size_t>(i) * 10, 10));
    if (!alive.QuietFor(80)) aliveClosed = true;
  }
  EXPECT_FALSE(aliveClosed);
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_TRUE(trickle.ClosedByPeer());
  EXPECT_TRUE(alive.ClosedByPeer());
  EXPECT_EQ(Stats().idleClosed, 3u);
}

// The idle clock runs only while the host owes the next frame: a reply the emulator holds back
// for longer than the time-out (a delay fault here) still goes out, and the clock starts again
// once it has.
TEST_F(devsimServer, AHeldReplyIsNotIdleTime) {
  ServerOptions options = Threaded();
  options.idleTimeout = std::chrono::milliseconds(150);
  ParseFault("delay:400", options.faults);
  Start(options);
  RawClient client(Port());
  EXPECT_EQ(client.Exchange(HardwareId), HardwareIdReply);
  EXPECT_TRUE(client.ClosedByPeer());  // idle after the reply
  EXPECT_EQ(Stats().idleClosed, 1u);
}

// Refused logins count per address across its connections: once the budget is used up, even the
// right secret is answered 4, on this connection and on new ones, and one line says so.
TEST_F(devsimServer, RefusedLoginsOfAnAddressShareOneBudget) {
  CapturedLog log;
  ServerOptions options = Threaded();
  options.log = log.Sink();
  options.maxRefusedPerAddress = 3;
  options.refusedLoginPeriod = std::chrono::minutes(10);
  Start(options);
  RawClient first(Port()), second(Port());
  EXPECT_EQ(first.Exchange("#tr;1;guess-1;$"), "#4;$");
  EXPECT_EQ(first.Exchange("#tr;1;guess-2;$"), "#4;$");
  EXPECT_EQ(second.Exchange(Login), "#0;$");  // still compared
  EXPECT_EQ(second.Exchange("#tr;1;guess-3;$"), "#4;$");
  EXPECT_EQ(second.Exchange(Login), "#4;$");
  RawClient third(Port());
  EXPECT_EQ(third.Exchange(Login), "#4;$");
  EXPECT_EQ(third.Exchange("#tr;1;guess-4;$"), "#4;$");
  EXPECT_EQ(third.Exchange("#tr;4;0;1;$"), "#3;$");  // not logged in
  EXPECT_EQ(Stats().loginBudgetsUsed, 1u);
  server_->Stop();
  const std::string text = log.Text();
  EXPECT_EQ(Occurrences(text, "logins from 127.0.0.1 are answered 4 without comparison for 600 s"),
            1u)
      << text;
}

TEST_F(devsimServer, ConnectionsBeyondTheMaximumAreClosedAtOnce) {
  ServerOptions options = Threaded();
  options.maxConnections = 2;
  Start(options);
  auto first = std::make_unique<RawClient>(Port());
  RawClient second(Port());
  ASSERT_EQ(first->Exchange(Connect), "#10;ok;$");
  ASSERT_EQ(second.Exchange(Connect), "#10;ok;$");
  RawClient third(Port());
  EXPECT_TRUE(third.ClosedByPeer());
  EXPECT_EQ(Stats().refused, 1u);
  first.reset();
  ASSERT_TRUE(WaitUntil([&] { return Stats().open == 1; }));
  RawClient fourth(Port());
  EXPECT_EQ(fourth.Exchange(Connect), "#10;ok;$");
  EXPECT_EQ(second.Exchange(HardwareId), HardwareIdReply);
}

TEST_F(devsimServer, ConnectionsBeyondTheMaximumPerAddressAreClosedAtOnce) {
  ServerOptions options = Threaded();
  options.maxPerAddress = 2;
  Start(options);
  auto first = std::make_unique<RawClient>(Port());
  RawClient second(Port());
  ASSERT_EQ(first->Exchange(Connect), "#10;ok;$");
  ASSERT_EQ(second.Exchange(Connect), "#10;ok;$");
  RawClient third(Port());
  EXPECT_TRUE(third.ClosedByPeer());
  EXPECT_EQ(Stats().refusedPerAddress, 1u);
  EXPECT_EQ(Stats().refused, 0u);
  first.reset();
  ASSERT_TRUE(WaitUntil([&] { return Stats().open == 1; }));
  RawClient fourth(Port());
  EXPECT_EQ(fourth.Exchange(Connect), "#10;ok;$");
  EXPECT_EQ(second.Exchange(HardwareId), HardwareIdReply);
}

struct Guesses {
  const char* name;
  unsigned limit;    // refused logins a connection may make
  std::string last;  // the login sent after `limit` wrong ones
};

void PrintTo(const Guesses& guesses, std::ostream* out) { *out << guesses.name; }

class devsimServerLoginGuesses : public devsimServer,
                                 public ::testing::WithParamInterface<Guesses> {};

// Pipelined guesses: only `limit` are compared; the next login, even the right one, is refused
// and ends the connection, and the frames behind it are never answered.
TEST_P(devsimServerLoginGuesses, EndTheConnectionAfterTheLimit) {
  CapturedLog log;
  ServerOptions options = Threaded();
  options.log = log.Sink();
  DeviceConfig config = TestConfig();
  config.maxRefusedLogins = GetParam().limit;
  Start(options, config);
  RawClient guesser(Port());
  std::string burst;
  for (unsigned i = 0; i < GetParam().limit; ++i)
    burst += FrameOf("#tr;1;guess-" + std::to_string(i) + ";$");
  burst += FrameOf("#tr;1;" + GetParam().last + ";$");
  for (int i = 0; i < 20; ++i) burst += FrameOf("#tr;1;more;$");
  ASSERT_TRUE(guesser.Send(burst));
  for (unsigned i = 0; i <= GetParam().limit; ++i) EXPECT_EQ(guesser.ReadReply(), "#4;$") << i;
  EXPECT_TRUE(guesser.ClosedByPeer());
  EXPECT_EQ(Stats().loginLimitClosed, 1u);

  // One guess short of the limit, the right secret still opens a session.
  RawClient host(Port());
  for (unsigned i = 0; i + 1 < GetParam().limit; ++i)
    ASSERT_EQ(host.Exchange("#tr;1;guess;$"), "#4;$");
  EXPECT_EQ(host.Exchange(Login), "#0;$");
  EXPECT_EQ(host.Exchange("#tr;4;0;1;$"), "#0;00;$");

  server_->Stop();
  EXPECT_EQ(Occurrences(log.Text(), "refused logins"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Limits, devsimServerLoginGuesses,
                         ::testing::Values(Guesses{"SixthWrong", 5, "nope"},
                                           Guesses{"SixthRight", 5, "let-me-in"},
                                           Guesses{"LimitOfOneThenRight", 1, "let-me-in"}),
                         [](const ::testing::TestParamInfo<Guesses>& param) {
                           return std::string(param.param.name);
                         });

// Bytes of a hostile frame reach the log escaped: no forged line, no terminal control.
TEST_F(devsimServer, LogHoldsOnlyPrintableText) {
  CapturedLog log;
  ServerOptions options = Threaded();
  options.log = log.Sink();
  options.verbose = true;
  Start(options);
  RawClient bad(Port());
  ASSERT_TRUE(bad.Send(FrameWithText("#5;\"\n\x1b[2Jzelnet-devsim: forged\x9b\";$")));
  EXPECT_TRUE(bad.ClosedByPeer());
  server_->Stop();
  const std::string text = log.Text();
  EXPECT_NE(text.find("'0x\\x0A\\x1B' is not a valid integer value"), std::string::npos) << text;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      EXPECT_EQ(text.compare(lineStart, 15, "zelnet-devsim: "), 0) << text.substr(lineStart);
      lineStart = i + 1;
    } else {
      ASSERT_TRUE(byte >= 0x20 && byte < 0x7F) << "byte " << int{byte} << " in " << text;
    }
  }
}

TEST_F(devsimServer, HundredsOfConnectionsAtOnce) {
  RaiseOpenFileLimit(2048);
  Start();
  constexpr int Count = 300;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < Count; ++i) {
    clients.push_back(std::make_unique<RawClient>(Port()));
    ASSERT_TRUE(clients.back()->Connected()) << i;
  }
  // Every client has a request in flight before any answer is read.
  for (auto& client : clients) ASSERT_TRUE(client->Send(FrameOf(Connect) + FrameOf(Login)));
  for (int i = 0; i < Count; ++i) {
    ASSERT_EQ(clients[i]->ReadReply(), "#10;ok;$") << i;
    ASSERT_EQ(clients[i]->ReadReply(), "#0;$") << i;
  }
  for (int i = 0; i < Count; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", i & 0xFF);
    ASSERT_TRUE(clients[i]->SendRequest("#tr;5;" + std::to_string(i) + ";1;" + hex + ";$"));
  }
  for (int i = 0; i < Count; ++i) ASSERT_EQ(clients[i]->ReadReply(), "#0;$") << i;
  for (int i = 0; i < Count; i += 37) {
    char expected[3];
    std::snprintf(expected, sizeof expected, "%02X", i & 0xFF);
    EXPECT_EQ(clients[i]->Exchange("#tr;4;" + std::to_string(i) + ";1;$"),
              std::string("#0;") + expected + ";$");
  }
  EXPECT_EQ(Stats().open, static_cast<uint64_t>(Count));
}

TEST_F(devsimServer, StopClosesEveryConnection) {
  Start();
  RawClient a(Port()), b(Port());
  ASSERT_EQ(a.Exchange(Connect), "#10;ok;$");
  server_->Stop();
  EXPECT_TRUE(a.ClosedByPeer());
  EXPECT_TRUE(b.ClosedByPeer());
}

TEST_F(devsimServer, AcknowledgedWriteIsAlreadyInTheMemoryFile) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("devsim-server-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const std::string path = (dir / "memory.bin").string();
  {
    Memory memory{};
    MemoryFile file(path, memory);
    DeviceConfig config = TestConfig();
    config.persist = [&file](const Memory& contents) { return file.Save(contents); };
    Start(Threaded(), config);
    RawClient client(Port());
    ASSERT_EQ(client.Exchange(Login), "#0;$");
    for (int round = 0; round < 3; ++round) {
      const std::string hex = round == 0 ? "CAFE" : round == 1 ? "F00D" : "0102";
      ASSERT_EQ(client.Exchange("#tr;5;1022;2;" + hex + ";$"), "#0;$");
      std::ifstream in(path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      ASSERT_EQ(bytes.size(), MemorySize);
      char tail[5];
      std::snprintf(tail, sizeof tail, "%02X%02X", static_cast<unsigned char>(bytes[1022]),
                    static_cast<unsigned char>(bytes[1023]));
      EXPECT_EQ(tail, hex);
    }
    server_->Stop();
    server_.reset();
  }
  fs::remove_all(dir);
}

// Saves, refusals and failures are counted apart. After a flush failed, nothing is acknowledged:
// the write whose bytes reached the file unflushed gets no answer (its connection ends), what is
// queued is answered 7, and the server stops.
TEST_F(devsimServer, AFailedFlushStopsAcknowledgingAndEndsTheServer) {
  std::mutex lock;
  std::vector<SaveResult> script = {SaveResult::Refused, SaveResult::Saved,
                                    SaveResult::FlushFailedAfter};
  DeviceConfig config = TestConfig();
  config.persist = [&](const Memory&) {
    std::lock_guard hold(lock);
    const SaveResult next = script.front();
    script.erase(script.begin());
    return next;
  };
  Start(Threaded(), config);
  RawClient client(Port()), other(Port());
  ASSERT_EQ(client.Exchange(Login), "#0;$");
  EXPECT_EQ(client.Exchange("#tr;5;0;1;AA;$"), "#7;$");
  EXPECT_EQ(client.Exchange("#tr;5;0;1;BB;$"), "#0;$");
  ASSERT_TRUE(client.SendRequest("#tr;5;0;1;CC;$"));
  EXPECT_TRUE(client.ClosedByPeer());
  EXPECT_TRUE(other.ClosedByPeer());  // the server stopped
  EXPECT_TRUE(device_->DurabilityLost());
  EXPECT_EQ(device_->Contents()[0], 0xCC);  // as in the file
  const ServerStats stats = Stats();
  EXPECT_EQ(stats.writesSaved, 1u);
  EXPECT_EQ(stats.writesRefused, 1u);
  EXPECT_EQ(stats.writesUnanswered, 1u);
  EXPECT_EQ(stats.failedSaves, 2u);
  EXPECT_EQ(stats.commits, 1u);
}

// Writers fill the first 128 bytes with one value each, readers on other threads read them:
// every read must find a single value, never a mix of two writes.
TEST_F(devsimServer, ReadsNeverSeePartOfAWrite) {
  ServerOptions options = Threaded();
  options.threads = 4;
  Start(options);
  constexpr int Writers = 3, Readers = 3, Rounds = 300;
  std::atomic<int> torn{0}, failed{0};
  std::vector<std::thread> hosts;
  for (int w = 0; w < Writers; ++w)
    hosts.emplace_back([&, w] {
      RawClient client(Port());
      if (client.Exchange(Login) != "#0;$") return void(++failed);
      for (int i = 0; i < Rounds; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", (w * Rounds + i) % 255 + 1);
        std::string hex;
        for (int b = 0; b < 128; ++b) hex += pair;
        if (client.Exchange("#tr;5;0;128;" + hex + ";$") != "#0;$") ++failed;
      }
    });
  for (int r = 0; r < Readers; ++r)
    hosts.emplace_back([&] {
      RawClient client(Port());
      if (client.Exchange(Login) != "#0;$") return void(++failed);
      for (int i = 0; i < Rounds; ++i) {
        const auto reply = client.Exchange("#tr;4;0;128;$");
        if (!reply || reply->size() != 3 + 256 + 2) {
          ++failed;
          continue;
        }
        const std::string data = reply->substr(3, 256);
        for (std::size_t b = 2; b < data.size(); b += 2)
          if (data.compare(b, 2, data, 0, 2) != 0) {
            ++torn;
            break;
          }
      }
    });
  for (auto& host : hosts) host.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn, 0);
}

// A save that takes its time, released by the test. Every call records the memory it was given.
class GatedSave {
 public:
  bool Save(const Memory& memory) {
    std::unique_lock lock(mutex_);
    saved_.push_back(memory);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return true;
  }
  bool WaitForSaves(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(test::WaitMs),
                             [&] { return saved_.size() >= count; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::size_t Saves() {
    std::lock_guard lock(mutex_);
    return saved_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Memory> saved_;
  bool open_ = false;
};

// With persistence the disk is waited for off the event loop: while one save is under way, a
// host on the same loop is served (and reads the memory as it was), writes that arrive meanwhile
// wait and then share one save, and each is acknowledged once that save is done.
TEST_F(devsimServer, SavesRunOffTheLoopAndWritesThatArriveTogetherShareOne) {
  GatedSave disk;
  DeviceConfig config = TestConfig();
  config.persist = [&disk](const Memory& memory) { return SavedIf(disk.Save(memory)); };
  ServerOptions options = Threaded();
  options.threads = 1;
  Start(options, config);
  constexpr int Later = 5;
  RawClient first(Port()), reader(Port());
  std::vector<std::unique_ptr<RawClient>> later;
  for (int i = 0; i < Later; ++i) later.push_back(std::make_unique<RawClient>(Port()));
  ASSERT_EQ(first.Exchange(Login), "#0;$");
  ASSERT_EQ(reader.Exchange(Login), "#0;$");
  for (auto& client : later) ASSERT_EQ(client->Exchange(Login), "#0;$");

  ASSERT_TRUE(first.SendRequest("#tr;5;0;1;AA;$"));
  ASSERT_TRUE(disk.WaitForSaves(1));
  EXPECT_EQ(reader.Exchange("#tr;4;0;1;$"), "#0;00;$");  // not on disk yet, so not seen
  for (int i = 0; i < Later; ++i)
    ASSERT_TRUE(later[i]->SendRequest("#tr;5;" + std::to_string(i + 1) + ";1;0" +
                                      std::to_string(i + 1) + ";$"));
  ASSERT_TRUE(WaitUntil([&] { return Stats().deferredWrites == 1 + Later; }));
  EXPECT_TRUE(first.QuietFor(50));  // the first write is not acknowledged before its save
  disk.Open();
  EXPECT_EQ(first.ReadReply(), "#0;$");
  for (auto& client : later) EXPECT_EQ(client->ReadReply(), "#0;$");
  EXPECT_EQ(disk.Saves(), 2u);
  EXPECT_EQ(Stats().commits, 2u);
  EXPECT_EQ(reader.Exchange("#tr;4;0;6;$"), "#0;AA0102030405;$");
}

// 64 requests against garble:0.5 with a seed: which replies could be unsealed, and the log.
std::pair<std::string, std::string> GarbledReplies(std::optional<uint64_t> seed) {
  CapturedLog log;
  Device device(TestConfig());
  ServerOptions options = Threaded();
  ParseFault("garble:0.5", options.faults);
  options.faults.seed = seed;
  options.verbose = true;
  options.log = log.Sink();
  std::string pattern;
  {
    Server server(device, options);
    server.Start();
    RawClient client(server.Port());
    for (int i = 0; i < 64; ++i) pattern += client.Exchange(HardwareId) ? 'o' : 'x';
    server.Stop();
  }
  std::string faults;  // the log's fault lines
  const std::string text = log.Text();
  for (std::size_t at = 0; (at = text.find(" fault ", at)) != std::string::npos; ++at)
    faults += text.substr(at, text.find('\n', at) - at) + "\n";
  return {pattern, faults};
}

TEST(devsimFaultSeed, SameSeedSameFaultsAndEachOneLogged) {
  const auto first = GarbledReplies(7), again = GarbledReplies(7), other = GarbledReplies(8);
  EXPECT_EQ(first.first, again.first);
  EXPECT_NE(first.first, other.first);
  EXPECT_NE(first.first.find('o'), std::string::npos);
  EXPECT_NE(first.first.find('x'), std::string::npos);
  EXPECT_EQ(first.second, again.second);
  const auto garbled =
      static_cast<std::size_t>(std::count(first.first.begin(), first.first.end(), 'x'));
  std::size_t lines = 0;
  for (std::size_t at = 0;
       (at = first.second.find(" fault garble on hwid\n", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, garbled);
}

// A write whose reply is dropped or replaced by a close was applied all the same, as on a server
// that crashed right after doing it.
class devsimServerLostWriteReply : public devsimServer,
                                   public ::testing::WithParamInterface<const char*> {};

TEST_P(devsimServerLostWriteReply, WriteIsAppliedAllTheSame) {
  ServerOptions options = Threaded();
  ParseFault(GetParam(), options.faults);
  ParseFaultKinds("write", options.faults);
  Start(options);
  RawClient writer(Port()), reader(Port());
  ASSERT_EQ(writer.Exchange(Login), "#0;$");
  ASSERT_EQ(reader.Exchange(Login), "#0;$");
  ASSERT_TRUE(writer.SendRequest("#tr;5;7;1;C3;$"));
  ASSERT_TRUE(writer.SendRequest("#tr;4;7;1;$"));
  if (std::string_view(GetParam()).rfind("close", 0) == 0) {
    EXPECT_TRUE(writer.ClosedByPeer());
    ASSERT_TRUE(WaitUntil([&] { return Stats().open == 1; }));
  } else {
    EXPECT_EQ(writer.ReadReply(), "#0;C3;$");  // the read's answer comes first
  }
  EXPECT_EQ(reader.Exchange("#tr;4;7;1;$"), "#0;C3;$");
}

INSTANTIATE_TEST_SUITE_P(Faults, devsimServerLostWriteReply,
                         ::testing::Values("drop:1", "close:1"));

}  // namespace
}  // namespace zelnet::devsim
