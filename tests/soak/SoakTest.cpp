// Soak of the emulator: hundreds of connections at once, each doing thousands of mixed reads and
// writes on a range of its own; afterwards every byte of memory must match the model. A second
// run kills connections in the middle of exchanges: no write may be lost or torn.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/EmulatorProcess.h"
#include "tests/support/ServerSocket.h"
#include "tests/support/TclientProbe.h"
#include "transport/AES.h"
#include "transport/Frame.h"
#include "transport/NetProtocol.h"
#include "transport/Requests.h"
#include "transport/csocket.h"

namespace zelnet {
namespace {

constexpr int Clients = 256;
constexpr int RangeSize = 1024 / Clients;
// Bounds a wait for the emulator only in case it hangs: a loaded machine with two CPUs and 256
// clients may take seconds to get to a frame.
constexpr int EventWaitMs = 60000;

int OpsPerClient() {
  const char* ops = std::getenv("ZELNET_SOAK_OPS");
  return ops != nullptr ? std::atoi(ops) : 1000;
}

// zelnet-devsim as a child process on a free loopback port, serving on several threads.
class Emulator {
 public:
  Emulator()
      : process_(ZELNET_DEVSIM_PATH,
                 {"--listen", "127.0.0.1:0", "--max-connections", "4096", "--threads", "4"},
                 {.captureStderr = false}),
        port_(process_.ListeningPort()) {}
  ~Emulator() {
    process_.Signal(SIGTERM);
    process_.Wait();
  }
  int Port() const { return port_; }

 private:
  test::EmulatorProcess process_;
  int port_;
};

int32_t Status(const std::string& reply) {
  int32_t status = -1;
  return TryStrToInt(MessageField(reply, 0), status) ? status : -1;
}

// One device session over its own Tclient (this thread's).
struct Session {
  explicit Session(int port) {
    ok = client.Open(port, "127.0.0.1") == 0 &&
         MessageField(client.Transact(ConnectRequest), 0) == ConnectAccepted &&
         Status(client.Transact(BuildMessage(LoginKind, "soak"))) == 0;
  }
  int32_t Write(int address, const std::string& bytes) {
    return Status(client.Transact(BuildMessage(
        WriteKind,
        std::to_string(address) + ";" + std::to_string(bytes.size()) + ";" + StrToHex(bytes))));
  }
  bool Read(int address, int length, std::string& bytes) {
    const std::string reply = client.Transact(
        BuildMessage(ReadKind, std::to_string(address) + ";" + std::to_string(length)));
    if (Status(reply) != 0) return false;
    bytes = HexToStr(MessageField(reply, 1));
    return bytes.size() == static_cast<std::size_t>(length);
  }
  Tclient client;
  bool ok = false;
};

// Sends the frame of a write and drops the connection: with a reset in the middle of the frame, or
// closing right after the whole frame without waiting for the reply.
// The reason when no session could be made for it; empty when the frame went out.
std::string KillDuringWrite(int port, int address, const std::string& bytes, bool midFrame) {
  Session s(port);
  if (!s.ok) return "no session for it: " + s.client.Reason();
  Frame frame;
  BuildFrame(SealMessage(BuildMessage(WriteKind, std::to_string(address) + ";" +
                                                     std::to_string(bytes.size()) + ";" +
                                                     StrToHex(bytes))),
             frame);
  zelnet::test::SendOnce(zelnet::TclientProbe::Socket(s.client), frame.data(),
                         midFrame ? 300 : frame.size(), EventWaitMs);
  if (midFrame) zelnet::test::SetResetOnClose(zelnet::TclientProbe::Socket(s.client));
  s.client.Close();
  return {};
}

struct Result {
  std::atomic<int> failures{0};
  std::array<std::string, Clients> model;
  std::mutex mutex;
  std::string first;  // what the first failure was, for the test's message

  void Fail(int client, const std::string& what) {
    if (failures++ > 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    first = "client " + std::to_string(client) + ": " + what;
  }
};

void RunClient(int port, int index, int ops, bool kills, Result& result) {
  std::mt19937 random(static_cast<unsigned>(index * 7919 + 17));
  const int base = index * RangeSize;
  std::string& model = result.model[index];
  model.assign(RangeSize, '\0');
  auto session = std::make_unique<Session>(port);
  if (!session->ok) {
    result.Fail(index, "no session: " + session->client.Reason());
    return;
  }
  for (int op = 0; op < ops; ++op) {
    const int offset = static_cast<int>(random() % RangeSize);
    const int length = 1 + static_cast<int>(random() % (RangeSize - offset));
    std::string bytes(static_cast<std::size_t>(length), '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    const auto dice = static_cast<unsigned>(random() % 100);
    if (kills && dice < 2) {
      const bool midFrame = dice == 0;
      // A killed write is seen to land only by the range changing: one that would leave it as it
      // was could land after the next write and undo it.
      if (bytes == model.substr(static_cast<std::size_t>(offset), bytes.size()))
        bytes[0] = static_cast<char>(bytes[0] ^ 0x5A);
      if (const std::string why = KillDuringWrite(port, base + offset, bytes, midFrame);
          !why.empty()) {
        result.Fail(index, "killed write: " + why);
        continue;
      }
      std::string applied = model;
      applied.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
      // Half a frame never writes anything. A whole frame is written whole, once the emulator
      // gets to it: until then the range reads as before, never as a mix.
      const std::string& expected = midFrame ? model : applied;
      std::string now;
      bool readFailed = false;
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(EventWaitMs);
      for (int tries = 0; std::chrono::steady_clock::now() < giveUp; ++tries) {
        if (!session->Read(base, RangeSize, now)) {
          readFailed = true;
          break;
        }
        if (now == expected || (now != model && now != applied)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(midFrame ? 0 : 5));
        if (midFrame && tries == 3) break;
      }
      if (readFailed || now != expected)
        result.Fail(index, std::string(midFrame ? "half" : "whole") + " frame of a killed write: " +
                               (readFailed       ? "read failed: " + session->client.Reason()
                                : now == model   ? "range as before"
                                : now == applied ? "range written"
                                                 : "range torn"));
      model = expected;
    } else if (dice < 50) {
      if (const int32_t status = session->Write(base + offset, bytes); status != 0)
        result.Fail(index,
                    "write gave " + std::to_string(status) + ": " + session->client.Reason());
      model.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
    } else {
      std::string now;
      if (!session->Read(base, RangeSize, now))
        result.Fail(index, "read failed: " + session->client.Reason());
      else if (now != model)
        result.Fail(index, "read differs from the model");
    }
  }
}

void Soak(bool kills) {
  Emulator emulator;
  ASSERT_NE(emulator.Port(), 0);
  Result result;
  std::vector<std::thread> clients;
  for (int i = 0; i < Clients; ++i)
    clients.emplace_back(RunClient, emulator.Port(), i, OpsPerClient(), kills, std::ref(result));
  for (auto& t : clients) t.join();
  EXPECT_EQ(result.failures.load(), 0) << "first: " << result.first;

  Session check(emulator.Port());
  ASSERT_TRUE(check.ok);
  std::string memory, piece;
  for (int address = 0; address < 1024; address += 128) {
    ASSERT_TRUE(check.Read(address, 128, piece));
    memory += piece;
  }
  std::string expected;
  for (const auto& range : result.model) expected += range;
  EXPECT_EQ(memory, expected);
}

TEST(Soak, ManyClientsDisjointRangesNothingLost) { Soak(false); }

TEST(Soak, ClientsKilledMidExchangeNothingTorn) { Soak(true); }

}  // namespace
}  // namespace zelnet
