// The exports before any ZelNetConnect: nothing goes anywhere, and the argument checks come first.
#include <gtest/gtest.h>

#include <string>

#include "ZelNetClient.h"

namespace {

TEST(NoClient, EveryExportAnswersWithoutAClient) {
  char id[ZELNET_HWID_BUFFER] = "junk";
  unsigned char data[8] = {7, 7, 7, 7, 7, 7, 7, 7};
  EXPECT_EQ(ZelNetDisConnect(), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(ZelNetFind("x"), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(ZelNetFind(nullptr), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(ZelNetLogin("x"), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(ZelNetLogout(), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(ZelNetGetHardwareID(id), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(id[0], '\0');
  EXPECT_EQ(ZelNetRead(0, 8, data), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[1], 7);
  EXPECT_EQ(ZelNetWrite(0, 8, data), ZELNET_ERR_NO_ANSWER);
}

TEST(NoClient, ArgumentChecksComeBeforeTheClientTest) {
  unsigned char data[8] = {};
  EXPECT_EQ(ZelNetRead(1024, 1, data), ZELNET_ERR_ARGUMENTS);
  EXPECT_EQ(ZelNetRead(0, 129, data), ZELNET_ERR_ARGUMENTS);
  EXPECT_EQ(ZelNetWrite(0, 0, data), ZELNET_ERR_ARGUMENTS);
  EXPECT_EQ(ZelNetWrite(897, 128, data), ZELNET_ERR_ARGUMENTS);
  EXPECT_EQ(ZelNetRead(1024, 0, data),
            ZELNET_ERR_NO_ANSWER);  // passes the bounds test, then finds no client
}

// The loaded library's version is the header's: one project version feeds both, and a host that
// compares them learns which library it got.
TEST(NoClient, VersionIsTheHeadersAndNeedsNoClient) {
  const char* version = ZelNetVersion();
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version, ZELNET_VERSION_STRING);
  EXPECT_EQ(std::string(version), std::to_string(ZELNET_VERSION_MAJOR) + "." +
                                      std::to_string(ZELNET_VERSION_MINOR) + "." +
                                      std::to_string(ZELNET_VERSION_PATCH));
  EXPECT_EQ(ZelNetVersion(), version) << "one static text";
}

}  // namespace
