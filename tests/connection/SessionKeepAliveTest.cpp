// The sessions' keep-alive thread at a short period (set through the test build of the library):
// no host loop, one keep-alive per idle period, none inside an exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "ZelNetClient.h"
#include "library/Session.h"
#include "tests/support/ServerSocket.h"
#include "tests/support/TestServer.h"
#include "transport/Frame.h"
#include "transport/NetProtocol.h"
#include "transport/Requests.h"

namespace {

using zelnet::test::TestServer;
using Clock = std::chrono::steady_clock;
namespace platform = zelnet::platform;

const std::string KeepAlive(zelnet::KeepAliveRequest);

constexpr int PeriodMs = 200;

class SessionKeepAlive : public ::testing::Test {
 protected:
  void SetUp() override { zelnet::SetKeepAliveIntervalForTests(PeriodMs); }
};

TEST_F(SessionKeepAlive, TwoIdleSessionsEachSendTheirOwnWithoutAHostLoop) {
  TestServer first, second;
  ZelNetSession* a = nullptr;
  ZelNetSession* b = nullptr;
  const auto opening = Clock::now();
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", first.Port(), &a), ZELNET_OK);
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", second.Port(), &b), ZELNET_OK);
  ASSERT_TRUE(first.WaitForFrames(3, 10 * PeriodMs));
  ASSERT_TRUE(second.WaitForFrames(3, 10 * PeriodMs));
  // Two periods, less the millisecond the due times are rounded to.
  EXPECT_GE(Clock::now() - opening, std::chrono::milliseconds(2 * PeriodMs - 2));
  for (TestServer* server : {&first, &second}) {
    const auto frames = server->Frames();
    EXPECT_EQ(frames.at(1).plain, KeepAlive);
    EXPECT_EQ(frames.at(2).plain, KeepAlive);
  }
  // The session works on after its keep-alives.
  EXPECT_EQ(ZelNetSessionFind(a, "x"), ZELNET_OK);
  EXPECT_EQ(ZelNetSessionClose(a), ZELNET_OK);
  EXPECT_EQ(ZelNetSessionClose(b), ZELNET_OK);
}

TEST_F(SessionKeepAlive, TheThreadComesBackForASessionOpenedAfterTheLastClosed) {
  TestServer server;
  for (int round = 0; round < 3; ++round) {
    ZelNetSession* session = nullptr;
    ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", server.Port(), &session), ZELNET_OK);
    const std::size_t before = server.Frames().size();
    EXPECT_TRUE(server.WaitForFrames(before + 1, 10 * PeriodMs)) << round;
    EXPECT_EQ(server.Frames().back().plain, KeepAlive);
    EXPECT_EQ(ZelNetSessionClose(session), ZELNET_OK);
    EXPECT_TRUE(server.WaitForClose(2000));
  }
}

TEST_F(SessionKeepAlive, ClosedSessionSendsNoMore) {
  TestServer idle, other;
  ZelNetSession* closing = nullptr;
  ZelNetSession* staying = nullptr;
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", idle.Port(), &closing), ZELNET_OK);
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", other.Port(), &staying), ZELNET_OK);
  ASSERT_EQ(ZelNetSessionClose(closing), ZELNET_OK);
  // The other session's keep-alives show the thread running on past the closed one's due time.
  ASSERT_TRUE(other.WaitForFrames(3, 10 * PeriodMs));
  EXPECT_EQ(idle.Frames().size(), 1u);
  EXPECT_EQ(ZelNetSessionClose(staying), ZELNET_OK);
}

// Calls refused for their arguments send nothing, so they do not put the keep-alive off.
TEST_F(SessionKeepAlive, RefusedCallsDoNotPutItOff) {
  TestServer server;
  ZelNetSession* session = nullptr;
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", server.Port(), &session), ZELNET_OK);
  unsigned char data[ZELNET_MAX_PIECE];
  const auto until = Clock::now() + std::chrono::milliseconds(20 * PeriodMs);
  while (server.Frames().size() < 2 && Clock::now() < until) {
    EXPECT_EQ(ZelNetSessionRead(session, 2000, 1, data), ZELNET_ERR_ARGUMENTS);
    EXPECT_EQ(ZelNetSessionWrite(session, 0, 0, data), ZELNET_ERR_ARGUMENTS);
    server.WaitForFrames(2, PeriodMs / 4);
  }
  ASSERT_EQ(server.Frames().size(), 2u);
  EXPECT_EQ(server.Frames().back().plain, KeepAlive);
  EXPECT_EQ(ZelNetSessionClose(session), ZELNET_OK);
}

// A read or a write answered with the device's own status 10 sent its frame: the keep-alive is a
// full period after the reply, as after any other answered request. The reply is held back half a
// period, so that a keep-alive still counted from the open comes too soon.
TEST_F(SessionKeepAlive, ADevicesOwnTenPutsItOff) {
  unsigned char data[4] = {1, 2, 3, 4};
  struct Case {
    const char* name;
    std::function<int32_t(ZelNetSession*)> call;
  };
  const Case cases[] = {
      {"read", [&](ZelNetSession* s) { return ZelNetSessionRead(s, 0, 4, data); }},
      {"write", [&](ZelNetSession* s) { return ZelNetSessionWrite(s, 0, 4, data); }},
  };
  constexpr int ReplyDelayMs = PeriodMs / 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    zelnet::test::Reply ten;
    ten.plain = "#10;$";
    ten.delayMs = ReplyDelayMs;
    server.AnswerAll(ten);
    ZelNetSession* session = nullptr;
    ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", server.Port(), &session), ZELNET_OK);
    const auto calling = Clock::now();
    EXPECT_EQ(c.call(session), ZELNET_ERR_ARGUMENTS);
    ASSERT_TRUE(server.WaitForFrames(3, 10 * PeriodMs));
    EXPECT_EQ(server.Frames().at(2).plain, KeepAlive);
    // The reply left no sooner than the delay after the call began; then a period, less the
    // millisecond the due times are rounded to.
    EXPECT_GE(Clock::now() - calling, std::chrono::milliseconds(ReplyDelayMs + PeriodMs - 2));
    EXPECT_EQ(ZelNetSessionClose(session), ZELNET_OK);
  }
}

// A server of the test's own, so that the test sees each byte as it arrives: the reply to a find
// is held back for several periods, and nothing may come in the meantime.
TEST_F(SessionKeepAlive, NoneInsideALongExchange) {
  uint16_t port = 0;
  const platform::SocketHandle listener = zelnet::test::ListenTcp("127.0.0.1", 0, port);
  ZelNetSession* session = nullptr;
  auto opened = std::async(std::launch::async,
                           [&] { return ZelNetSessionOpen("127.0.0.1", port, &session); });
  const platform::SocketHandle s = zelnet::test::AcceptConnection(listener, 5000);
  ASSERT_NE(s, platform::InvalidSocket);
  auto receiveFrame = [&](int waitMs) {
    std::string frame;
    char piece[zelnet::FrameSize];
    while (frame.size() < zelnet::FrameSize) {
      const long n = platform::ReceiveSome(s, piece, zelnet::FrameSize - frame.size(), waitMs);
      if (n <= 0) break;
      frame.append(piece, static_cast<std::size_t>(n));
    }
    if (frame.size() != zelnet::FrameSize) return std::string();
    zelnet::Frame bytes;
    std::copy(frame.begin(), frame.end(), bytes.begin());
    return zelnet::UnsealMessage(zelnet::ReceivedText(bytes));
  };
  auto send = [&](const std::string& plain) {
    const std::string frame = zelnet::test::SealedFrame(plain);
    ASSERT_EQ(zelnet::test::SendOnce(s, frame.data(), frame.size(), 2000),
              static_cast<long>(frame.size()));
  };
  ASSERT_EQ(receiveFrame(5000), zelnet::ConnectRequest);
  send("#10;ok;$");
  ASSERT_EQ(opened.get(), ZELNET_OK);

  auto found = std::async(std::launch::async, [&] { return ZelNetSessionFind(session, "x"); });
  ASSERT_EQ(receiveFrame(5000), "#tr;0;x;$");
  char byte;
  EXPECT_EQ(platform::ReceiveSome(s, &byte, 1, 4 * PeriodMs), platform::ReceiveTimedOut)
      << "a frame came while the exchange waited for its reply";
  send("#0;$");
  EXPECT_EQ(found.get(), ZELNET_OK);
  // Idle again, the keep-alive comes one period later.
  EXPECT_EQ(receiveFrame(10 * PeriodMs), KeepAlive);
  EXPECT_EQ(ZelNetSessionClose(session), ZELNET_OK);
  platform::CloseSocket(s);
  platform::CloseSocket(listener);
}

}  // namespace
