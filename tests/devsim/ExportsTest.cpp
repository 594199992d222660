// A whole host session through the library's public exports against the emulator in-process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

}  // namespace
}  // namespace zelnet::devsim
