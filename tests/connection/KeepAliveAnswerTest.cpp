// A server that answers keep-alives, in order and late: no keep-alive's answer becomes a
// request's reply. Through the classic functions (the keep-alive driven by the host's loop) or,
// with ZELNET_TEST_DRIVER=session, a session (the library's thread); against the test build of the
// library, at a short keep-alive period.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "ZelNetClient.h"
#include "library/Session.h"
#include "tests/support/Drivers.h"
#include "tests/support/LibraryEvents.h"
#include "tests/support/TestServer.h"
#include "transport/Requests.h"
#include "transport/csocket.h"

namespace {

using zelnet::test::Answer;
using zelnet::test::Reply;
using zelnet::test::TestServer;
using Clock = std::chrono::steady_clock;

zelnet::test::Driver& D() { return zelnet::test::Exports(); }

constexpr int PeriodMs = 300;
// Every answer comes this late, the connect request's too: the round trips the connection
// measures show it.
constexpr int DelayMs = 60;
// The second keep-alive's answer comes later than any hold: only counting it as owed keeps it
// from the request made right after.
constexpr int LateDelayMs = zelnet::Tclient::KeepAliveHoldCapMs + 300;

// Waits until the server has `count` frames: the host's loop turns meanwhile for the classic
// client; a session's keep-alive needs none.
bool WaitForFrames(TestServer& server, std::size_t count) {
  if (!D().Classic()) return server.WaitForFrames(count, 20 * PeriodMs);
  const auto until = Clock::now() + std::chrono::milliseconds(20 * PeriodMs);
  while (server.Frames().size() < count && Clock::now() < until)
    zelnet::test::PumpLibraryEvents(5);
  return server.Frames().size() >= count;
}

struct AnswerCase {
  const char* name;
  std::string reply;           // the request's own
  std::string keepAliveReply;  // what the server sends for a keep-alive
  std::function<int32_t(std::string& data)> call;
  int32_t expected;
  std::string data;  // what the call gives back
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class KeepAliveAnswerTest : public ::testing::TestWithParam<AnswerCase> {
 protected:
  void SetUp() override { zelnet::SetKeepAliveIntervalForTests(PeriodMs); }
  void TearDown() override { zelnet::SetKeepAliveIntervalForTests(0); }
};

TEST_P(KeepAliveAnswerTest, NeverBecomesTheReplyOfTheRequestRightAfter) {
  const AnswerCase& c = GetParam();
  std::atomic<int> keepAlives{0};
  TestServer server;
  server.SetHandler([&](const std::string& request) {
    Reply reply{Answer::Sealed, c.reply};
    if (request == zelnet::ConnectRequest) reply = TestServer::Default(request);
    reply.delayMs = DelayMs;
    if (request == zelnet::KeepAliveRequest) {
      reply.plain = c.keepAliveReply;
      if (++keepAlives > 1) reply.delayMs = LateDelayMs;
    }
    return reply;
  });
  ASSERT_EQ(D().Connect("127.0.0.1", server.Port()), ZELNET_OK);
  // The first round: the server has not yet shown that it answers keep-alives. The second: it
  // has, and its answer comes after the request went out.
  for (std::size_t round = 1; round <= 2; ++round) {
    // The connect request, then a keep-alive and a request each round.
    ASSERT_TRUE(WaitForFrames(server, 2 * round)) << "round " << round;
    ASSERT_EQ(server.Frames().back().plain, zelnet::KeepAliveRequest) << "round " << round;
    std::string data;
    EXPECT_EQ(c.call(data), c.expected) << "round " << round << ": " << D().Reason();
    EXPECT_EQ(data, c.data) << "round " << round;
  }
  EXPECT_EQ(server.Requests().size(), 3u);  // the connect request and the two calls
  D().Disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, KeepAliveAnswerTest,
    ::testing::Values(
        AnswerCase{"HardwareId", "#0;ZN-OWN;$", "#0;ZN-KEEPALIVE;$",
                   [](std::string& data) {
                     char id[ZELNET_HWID_BUFFER] = {};
                     const int32_t result = D().HardwareId(id);
                     data = id;
                     return result;
                   },
                   ZELNET_OK, "ZN-OWN"},
        // The server refuses the write; its answer to the keep-alive says 0.
        AnswerCase{"RefusedWrite", "#3;$", "#0;$",
                   [](std::string&) {
                     const unsigned char bytes[4] = {1, 2, 3, 4};
                     return D().Write(0, 4, bytes);
                   },
                   3, ""}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
