// The library's own keep-alive at its real period, driven the way a host drives it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ZelNetClient.h"
#include "tests/support/LibraryEvents.h"
#include "tests/support/TestServer.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(LibraryKeepAlive, GoesOutAfter40SecondsIdle) {
  zelnet::test::TestServer server;
  // A server that answers keep-alives: that answer must not become the next reply.
  server.AnswerKeepAlives(zelnet::test::Reply{zelnet::test::Answer::Sealed, "#77;stale;$"});
  ASSERT_EQ(ZelNetConnect("127.0.0.1", server.Port()), ZELNET_OK);
  ASSERT_EQ(ZelNetFind("x"), ZELNET_OK);
  const auto idleSince = Clock::now();
  const std::size_t before = server.Frames().size();
  while (server.Frames().size() == before && Clock::now() - idleSince < std::chrono::seconds(45))
    zelnet::test::PumpLibraryEvents(250);
  const auto waited = Clock::now() - idleSince;
  ASSERT_EQ(server.Frames().size(), before + 1);
  EXPECT_EQ(server.Frames().back().plain, "#tr;7;conn;$");
  EXPECT_GE(waited, std::chrono::seconds(39));
  ASSERT_TRUE(server.WaitForAnswered(static_cast<int>(before) + 1, 5000));  // the answer is queued
  EXPECT_EQ(ZelNetFind("y"), ZELNET_OK);
  ZelNetDisConnect();
}

TEST(LibraryKeepAlive, NothingGoesOutWhileExchangesKeepComing) {
  zelnet::test::TestServer server;
  ASSERT_EQ(ZelNetConnect("127.0.0.1", server.Port()), ZELNET_OK);
  for (int i = 0; i < 20; ++i) {
    zelnet::test::PumpLibraryEvents(100);
    ASSERT_EQ(ZelNetLogout(), ZELNET_OK);
  }
  EXPECT_EQ(server.Frames().size(), server.Requests().size());
  ZelNetDisConnect();
}

// Sessions at the real period: the library's own thread sends them, with no host loop at all.
TEST(SessionKeepAlive, TwoIdleSessionsEachSendOneAfter40Seconds) {
  zelnet::test::TestServer first, second;
  ZelNetSession* a = nullptr;
  ZelNetSession* b = nullptr;
  const auto opening = Clock::now();
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", first.Port(), &a), ZELNET_OK);
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", second.Port(), &b), ZELNET_OK);
  ASSERT_TRUE(first.WaitForFrames(2, 45000));
  ASSERT_TRUE(second.WaitForFrames(2, 5000));
  EXPECT_GE(Clock::now() - opening, std::chrono::milliseconds(39990));
  EXPECT_EQ(first.Frames().at(1).plain, "#tr;7;conn;$");
  EXPECT_EQ(second.Frames().at(1).plain, "#tr;7;conn;$");
  EXPECT_EQ(ZelNetSessionClose(a), ZELNET_OK);
  EXPECT_EQ(ZelNetSessionClose(b), ZELNET_OK);
}

}  // namespace
