// A whole host session through the library's public exports against the emulator in-process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ZelNetClient.h"
#include "tools/devsim/Server.h"

namespace zelnet::devsim {
namespace {

class devsimExports : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceConfig config;
    config.name = "lab-device";
    config.hardwareId = "ZN-E2E-0001";
    config.secret = "s3cret";
    device_ = std::make_unique<Device>(config);
    server_ = std::make_unique<Server>(*device_, ServerOptions{});
    server_->Start();
  }
  void TearDown() override {
    ZelNetDisConnect();
    server_->Stop();
  }
  int32_t Port() const { return server_->Port(); }

  std::unique_ptr<Device> device_;
  std::unique_ptr<Server> server_;
};

TEST_F(devsimExports, WholeSession) {
  ASSERT_EQ(ZelNetConnect("127.0.0.1", Port()), ZELNET_OK);
  EXPECT_EQ(ZelNetFind("other-device"), StatusNotFound);
  EXPECT_EQ(ZelNetFind("lab-device"), ZELNET_OK);

  unsigned char bytes[ZELNET_MAX_PIECE];
  EXPECT_EQ(ZelNetRead(0, 16, bytes), StatusLoginRequired);
  EXPECT_EQ(ZelNetLogin("s3cre"), StatusLoginRefused);
  EXPECT_EQ(ZelNetLogin("s3cret"), ZELNET_OK);

  char hwid[ZELNET_HWID_BUFFER];
  EXPECT_EQ(ZelNetGetHardwareID(hwid), ZELNET_OK);
  EXPECT_STREQ(hwid, "ZN-E2E-0001");

  unsigned char written[ZELNET_MAX_PIECE];
  for (int i = 0; i < ZELNET_MAX_PIECE; ++i) written[i] = static_cast<unsigned char>(255 - i);
  EXPECT_EQ(ZelNetWrite(896, ZELNET_MAX_PIECE, written), ZELNET_OK);
  std::memset(bytes, 0x11, sizeof bytes);
  EXPECT_EQ(ZelNetRead(896, ZELNET_MAX_PIECE, bytes), ZELNET_OK);
  EXPECT_EQ(std::memcmp(bytes, written, sizeof bytes), 0);

  unsigned char one = 0xA5;
  EXPECT_EQ(ZelNetWrite(1023, 1, &one), ZELNET_OK);
  one = 0;
  EXPECT_EQ(ZelNetRead(1023, 1, &one), ZELNET_OK);
  EXPECT_EQ(one, 0xA5);
  // The library's own range test comes first; a length of 0 passes it and reaches the server.
  EXPECT_EQ(ZelNetRead(897, ZELNET_MAX_PIECE, bytes), ZELNET_ERR_ARGUMENTS);
  EXPECT_EQ(ZelNetRead(1024, 0, bytes), StatusOutOfRange);
  EXPECT_EQ(ZelNetRead(-1, 1, bytes), StatusOutOfRange);

  EXPECT_EQ(ZelNetLogout(), ZELNET_OK);
  EXPECT_EQ(ZelNetRead(0, 1, bytes), StatusLoginRequired);
  EXPECT_EQ(ZelNetDisConnect(), ZELNET_OK);
  EXPECT_EQ(ZelNetFind("lab-device"), ZELNET_ERR_NO_ANSWER);
}

TEST_F(devsimExports, ReconnectStartsANewSession) {
  ASSERT_EQ(ZelNetConnect("127.0.0.1", Port()), ZELNET_OK);
  ASSERT_EQ(ZelNetLogin("s3cret"), ZELNET_OK);
  const unsigned char data[2] = {0x12, 0x34};
  ASSERT_EQ(ZelNetWrite(10, 2, data), ZELNET_OK);
  ASSERT_EQ(ZelNetConnect("127.0.0.1", Port()), ZELNET_OK);
  unsigned char back[2] = {};
  EXPECT_EQ(ZelNetRead(10, 2, back), StatusLoginRequired);
  ASSERT_EQ(ZelNetLogin("s3cret"), ZELNET_OK);
  EXPECT_EQ(ZelNetRead(10, 2, back), ZELNET_OK);
  EXPECT_EQ(back[0], 0x12);
  EXPECT_EQ(back[1], 0x34);
}

// Sessions in parallel, each on its own thread and its own connection, each writing and reading
// back its own range of the one device memory: every byte checked, during and after.
TEST_F(devsimExports, ManySessionsFromManyThreadsNoCrossTalk) {
  constexpr int Threads = 16, Rounds = 25;
  constexpr int Range = ZELNET_MEMORY_SIZE / Threads;
  auto pattern = [](int thread, int round, int i) {
    return static_cast<unsigned char>(thread * 31 + round * 7 + i);
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&, t] {
      ZelNetSession* session = nullptr;
      if (ZelNetSessionOpen("127.0.0.1", Port(), &session) != ZELNET_OK ||
          ZelNetSessionLogin(session, "s3cret") != ZELNET_OK) {
        ++failures;
        ZelNetSessionClose(session);
        return;
      }
      for (int round = 0; round < Rounds; ++round) {
        unsigned char out[Range], back[Range];
        for (int i = 0; i < Range; ++i) out[i] = pattern(t, round, i);
        std::memset(back, 0, sizeof back);
        if (ZelNetSessionWrite(session, t * Range, Range, out) != ZELNET_OK ||
            ZelNetSessionRead(session, t * Range, Range, back) != ZELNET_OK ||
            std::memcmp(out, back, Range) != 0)
          ++failures;
      }
      if (ZelNetSessionClose(session) != ZELNET_OK) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  ZelNetSession* session = nullptr;
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", Port(), &session), ZELNET_OK);
  ASSERT_EQ(ZelNetSessionLogin(session, "s3cret"), ZELNET_OK);
  for (int t = 0; t < Threads; ++t) {
    unsigned char back[Range];
    ASSERT_EQ(ZelNetSessionRead(session, t * Range, Range, back), ZELNET_OK);
    for (int i = 0; i < Range; ++i) EXPECT_EQ(back[i], pattern(t, Rounds - 1, i)) << t << ":" << i;
  }
  EXPECT_EQ(ZelNetSessionClose(session), ZELNET_OK);
}

// Several devices behind one server: a find selects the device for its connection, and each device
// keeps its own memory, secret and logins.
class devsimSeveralDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, hwid, secret] :
         {std::tuple{"dev-a", "ZN-A-1", "secret-a"}, std::tuple{"dev-b", "ZN-B-2", "secret-b"}}) {
      DeviceConfig config;
      config.name = name;
      config.hardwareId = hwid;
      config.secret = secret;
      config.maxRefusedLogins = 2;
      devices_.push_back(std::make_unique<Device>(config));
    }
    ServerOptions options;
    options.threads = 2;
    server_ = std::make_unique<Server>(std::vector<Device*>{devices_[0].get(), devices_[1].get()},
                                       options);
    server_->Start();
  }
  void TearDown() override { server_->Stop(); }

  // A session that found `name` and logged in with `secret`.
  ZelNetSession* OpenOn(const char* name, const char* secret) {
    ZelNetSession* session = nullptr;
    EXPECT_EQ(ZelNetSessionOpen("127.0.0.1", server_->Port(), &session), ZELNET_OK);
    EXPECT_EQ(ZelNetSessionFind(session, name), ZELNET_OK);
    EXPECT_EQ(ZelNetSessionLogin(session, secret), ZELNET_OK);
    return session;
  }

  std::vector<std::unique_ptr<Device>> devices_;
  std::unique_ptr<Server> server_;
};

TEST_F(devsimSeveralDevices, TwoHostsEachFindTheirDeviceAndReadBackOnlyTheirWrites) {
  ZelNetSession* a = OpenOn("dev-a", "secret-a");
  ZelNetSession* b = OpenOn("dev-b", "secret-b");
  char hwid[ZELNET_HWID_BUFFER];
  ASSERT_EQ(ZelNetSessionGetHardwareID(a, hwid), ZELNET_OK);
  EXPECT_STREQ(hwid, "ZN-A-1");
  ASSERT_EQ(ZelNetSessionGetHardwareID(b, hwid), ZELNET_OK);
  EXPECT_STREQ(hwid, "ZN-B-2");
  std::thread hosts[2];
  std::atomic<int> failures{0};
  for (int h = 0; h < 2; ++h)
    hosts[h] = std::thread([&, h] {
      ZelNetSession* session = h == 0 ? a : b;
      for (int round = 0; round < 20; ++round) {
        unsigned char out[64], back[64];
        std::memset(out, 0xA0 + h * 16 + round % 16, sizeof out);
        if (ZelNetSessionWrite(session, 100, sizeof out, out) != ZELNET_OK ||
            ZelNetSessionRead(session, 100, sizeof back, back) != ZELNET_OK ||
            std::memcmp(out, back, sizeof out) != 0)
          ++failures;
      }
    });
  for (auto& host : hosts) host.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(devices_[0]->Contents()[100], 0xA0 + 19 % 16);
  EXPECT_EQ(devices_[1]->Contents()[100], 0xB0 + 19 % 16);
  EXPECT_EQ(devices_[0]->Contents()[99], 0);
  ZelNetSessionClose(a);
  ZelNetSessionClose(b);
}

TEST_F(devsimSeveralDevices, FindSelectsLoginsBelongToTheDeviceAndUnknownNamesChangeNothing) {
  ZelNetSession* session = nullptr;
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", server_->Port(), &session), ZELNET_OK);
  // Before any find: the first device, as with one.
  EXPECT_EQ(ZelNetSessionLogin(session, "secret-b"), StatusLoginRefused);
  ASSERT_EQ(ZelNetSessionLogin(session, "secret-a"), ZELNET_OK);
  const unsigned char one = 0x5A;
  ASSERT_EQ(ZelNetSessionWrite(session, 0, 1, &one), ZELNET_OK);
  // An unknown name: 2, and the requests still go to the first device, logged in.
  EXPECT_EQ(ZelNetSessionFind(session, "dev-c"), StatusNotFound);
  unsigned char back = 0;
  EXPECT_EQ(ZelNetSessionRead(session, 0, 1, &back), ZELNET_OK);
  EXPECT_EQ(back, 0x5A);
  // The other device: a login of its own, with its own secret.
  ASSERT_EQ(ZelNetSessionFind(session, "dev-b"), ZELNET_OK);
  EXPECT_EQ(ZelNetSessionRead(session, 0, 1, &back), StatusLoginRequired);
  EXPECT_EQ(ZelNetSessionLogin(session, "secret-a"), StatusLoginRefused);
  ASSERT_EQ(ZelNetSessionLogin(session, "secret-b"), ZELNET_OK);
  EXPECT_EQ(ZelNetSessionRead(session, 0, 1, &back), ZELNET_OK);
  EXPECT_EQ(back, 0);
  // Back to the first: still logged in there.
  ASSERT_EQ(ZelNetSessionFind(session, "dev-a"), ZELNET_OK);
  EXPECT_EQ(ZelNetSessionRead(session, 0, 1, &back), ZELNET_OK);
  EXPECT_EQ(back, 0x5A);
  ZelNetSessionClose(session);
}

TEST_F(devsimSeveralDevices, RefusedLoginsCountPerDevice) {
  ZelNetSession* session = nullptr;
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", server_->Port(), &session), ZELNET_OK);
  // Two refused on the first device (its limit), none yet on the second.
  EXPECT_EQ(ZelNetSessionLogin(session, "guess-1"), StatusLoginRefused);
  EXPECT_EQ(ZelNetSessionLogin(session, "guess-2"), StatusLoginRefused);
  ASSERT_EQ(ZelNetSessionFind(session, "dev-b"), ZELNET_OK);
  EXPECT_EQ(ZelNetSessionLogin(session, "guess-3"), StatusLoginRefused);
  EXPECT_EQ(ZelNetSessionLogin(session, "secret-b"), ZELNET_OK);
  // On the first, the next login is refused uncompared and ends the connection.
  ASSERT_EQ(ZelNetSessionFind(session, "dev-a"), ZELNET_OK);
  EXPECT_EQ(ZelNetSessionLogin(session, "secret-a"), StatusLoginRefused);
  EXPECT_NE(ZelNetSessionFind(session, "dev-a"), ZELNET_OK);
  ZelNetSessionClose(session);
}

// The emulator with faults injected, as a host sees them through the exports.
class devsimFaults : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& faults, const std::string& kinds = "") {
    DeviceConfig config;
    config.hardwareId = "ZN-FAULT-01";
    device_ = std::make_unique<Device>(config);
    ServerOptions options;
    options.threads = 2;
    for (const std::string& fault : faults) ParseFault(fault, options.faults);
    if (!kinds.empty()) ParseFaultKinds(kinds, options.faults);
    options.faults.seed = 1;
    server_ = std::make_unique<Server>(*device_, options);
    server_->Start();
  }
  void TearDown() override {
    ZelNetDisConnect();
    if (server_) server_->Stop();
  }
  int32_t Port() const { return server_->Port(); }

  std::unique_ptr<Device> device_;
  std::unique_ptr<Server> server_;
};

struct FaultCase {
  const char* name;
  const char* fault;
  int32_t result;  // of ZelNetGetHardwareID
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.fault; }

class devsimFaultResults : public devsimFaults, public ::testing::WithParamInterface<FaultCase> {};

// The connect and login go through untouched; the request after them meets the fault.
TEST_P(devsimFaultResults, HostSeesTheResultOfTheFault) {
  Start({GetParam().fault}, "hwid");
  ASSERT_EQ(ZelNetConnect("127.0.0.1", Port()), ZELNET_OK);
  char hwid[ZELNET_HWID_BUFFER] = "unchanged";
  EXPECT_EQ(ZelNetGetHardwareID(hwid), GetParam().result);
  if (GetParam().result == ZELNET_OK) {
    EXPECT_STREQ(hwid, "ZN-FAULT-01");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, devsimFaultResults,
    ::testing::Values(FaultCase{"Garble", "garble:1", ZELNET_ERR_EXCHANGE},
                      FaultCase{"Close", "close:1", ZELNET_ERR_NO_ANSWER},
                      FaultCase{"Drop", "drop:1", ZELNET_ERR_NO_ANSWER},  // after the receive wait
                      FaultCase{"Delay", "delay:150~50", ZELNET_OK},
                      FaultCase{"Split", "split:100", ZELNET_OK},
                      FaultCase{"Duplicate", "duplicate:1", ZELNET_OK}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

class devsimFaultsInStep : public devsimFaults,
                           public ::testing::WithParamInterface<const char*> {};

// Replies that come twice, in two pieces or late, on every request from the connect on: each
// later result is still its own request's answer.
TEST_P(devsimFaultsInStep, EveryReplyAnswersItsOwnRequest) {
  Start({GetParam()});
  ASSERT_EQ(ZelNetConnect("127.0.0.1", Port()), ZELNET_OK);
  ASSERT_EQ(ZelNetLogin("any"), ZELNET_OK);
  for (int i = 0; i < 6; ++i) {
    const unsigned char byte = static_cast<unsigned char>(0x10 + i);
    ASSERT_EQ(ZelNetWrite(100 + i, 1, &byte), ZELNET_OK) << i;
  }
  for (int i = 0; i < 6; ++i) {
    unsigned char byte = 0;
    EXPECT_EQ(ZelNetRead(100 + i, 1, &byte), ZELNET_OK) << i;
    EXPECT_EQ(byte, 0x10 + i) << i;
  }
  char hwid[ZELNET_HWID_BUFFER] = "";
  EXPECT_EQ(ZelNetGetHardwareID(hwid), ZELNET_OK);
  EXPECT_STREQ(hwid, "ZN-FAULT-01");
}

INSTANTIATE_TEST_SUITE_P(Faults, devsimFaultsInStep,
                         ::testing::Values("duplicate:1", "split:30", "delay:20~10"));

TEST_F(devsimFaults, OnlyTheKindsNamedMeetTheFault) {
  Start({"garble:1"}, "read,logout");
  ASSERT_EQ(ZelNetConnect("127.0.0.1", Port()), ZELNET_OK);
  EXPECT_EQ(ZelNetLogin("any"), ZELNET_OK);
  char hwid[ZELNET_HWID_BUFFER];
  EXPECT_EQ(ZelNetGetHardwareID(hwid), ZELNET_OK);
  const unsigned char byte = 0x5A;
  EXPECT_EQ(ZelNetWrite(0, 1, &byte), ZELNET_OK);
  unsigned char back = 0;
  EXPECT_EQ(ZelNetRead(0, 1, &back), ZELNET_ERR_EXCHANGE);
}

}  // namespace
}  // namespace zelnet::devsim
