// A whole host session through the library's public exports against the emulator in-process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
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

}  // namespace
}  // namespace zelnet::devsim
