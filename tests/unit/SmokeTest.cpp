#include <gtest/gtest.h>
#include "transport/NetProtocol.h"
TEST(Smoke, RoundTrip) {
  EXPECT_EQ(zelnet::UnsealMessage(zelnet::SealMessage("#tr;7;conn;$")), "#tr;7;conn;$");
}
