// The exports before any ZelNetConnect: nothing goes anywhere, and the argument checks come first.
#include <gtest/gtest.h>

#include "ZelNetClient.h"

namespace {

TEST(NoClient, EveryExportAnswersWithoutAClient) {
  char id[ZELNET_HWID_BUFFER] = "junk";
  unsigned char data[8] = {7, 7, 7, 7, 7, 7, 7, 7};
  EXPECT_EQ(ZelNetDisConnect(), 1);
  EXPECT_EQ(ZelNetFind("x"), 1);
  EXPECT_EQ(ZelNetFind(nullptr), 1);
  EXPECT_EQ(ZelNetLogin("x"), 1);
  EXPECT_EQ(ZelNetLogout(), 1);
  EXPECT_EQ(ZelNetGetHardwareID(id), 1);
  EXPECT_EQ(id[0], '\0');
  EXPECT_EQ(ZelNetRead(0, 8, data), 1);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(data[1], 7);
  EXPECT_EQ(ZelNetWrite(0, 8, data), 1);
}

TEST(NoClient, ArgumentChecksComeBeforeTheClientTest) {
  unsigned char data[8] = {};
  EXPECT_EQ(ZelNetRead(1024, 1, data), 10);
  EXPECT_EQ(ZelNetRead(0, 129, data), 10);
  EXPECT_EQ(ZelNetWrite(0, 0, data), 10);
  EXPECT_EQ(ZelNetWrite(897, 128, data), 10);
  EXPECT_EQ(ZelNetRead(1024, 0, data), 1);  // passes the bounds test, then finds no client
}

}  // namespace
