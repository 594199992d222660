// fork() with sessions open, against the test build of the library (keep-alives every 200 ms):
// the child opens and keeps alive sessions of its own, and may only close those it inherited,
// which leaves the parent's connections as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "ZelNetClient.h"
#include "library/Session.h"
#include "tests/support/EmulatorProcess.h"
#include "tests/support/TestServer.h"

namespace {

using zelnet::test::TestServer;
using zelnet::test::WaitForExit;

constexpr int PeriodMs = 200;

// The child's checks, as its exit status: 0 when all held.
enum ChildStatus {
  Passed = 0,
  OpenFailed = 10,
  NoKeepAlive = 11,
  InheritedCallWorked = 12,
  InheritedReasonWrong = 13,
  InheritedCloseFailed = 14,
};

struct KeepAlives {
  std::mutex mutex;
  std::condition_variable seen;
  ZelNetSession* session = nullptr;
  int count = 0;
};
KeepAlives childKeepAlives;

void ZELNET_CALL CountKeepAlives(void*, ZelNetSession* session, int32_t event, const char*) {
  if (event != ZELNET_TRACE_KEEPALIVE_SENT) return;
  std::lock_guard<std::mutex> lock(childKeepAlives.mutex);
  if (session == childKeepAlives.session) ++childKeepAlives.count;
  childKeepAlives.seen.notify_all();
}

int InChild(int port, ZelNetSession* inherited) {
  ZelNetSession* own = nullptr;
  if (ZelNetSessionOpen("127.0.0.1", port, &own) != ZELNET_OK) return OpenFailed;
  {
    std::unique_lock<std::mutex> lock(childKeepAlives.mutex);
    childKeepAlives.session = own;
  }
  ZelNetSetTraceHandler(CountKeepAlives, nullptr);
  {
    std::unique_lock<std::mutex> lock(childKeepAlives.mutex);
    if (!childKeepAlives.seen.wait_for(lock, std::chrono::milliseconds(20 * PeriodMs),
                                       [] { return childKeepAlives.count >= 2; }))
      return NoKeepAlive;
  }
  ZelNetSetTraceHandler(nullptr, nullptr);
  if (ZelNetSessionFind(inherited, "x") != ZELNET_ERR_NO_ANSWER) return InheritedCallWorked;
  char reason[128];
  ZelNetLastErrorText(reason, sizeof reason);
  if (std::strcmp(reason, "the session belongs to the parent process") != 0)
    return InheritedReasonWrong;
  if (ZelNetSessionClose(inherited) != ZELNET_OK) return InheritedCloseFailed;
  ZelNetSessionClose(own);
  return Passed;
}

TEST(Fork, TheChildKeepsItsOwnSessionsAliveAndOnlyClosesThoseItInherited) {
  zelnet::SetKeepAliveIntervalForTests(PeriodMs);
  TestServer server;
  ZelNetSession* parents = nullptr;
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", server.Port(), &parents), ZELNET_OK);
  // A keep-alive thread that has run, so that the child inherits its traces.
  ASSERT_TRUE(server.WaitForFrames(2, 20 * PeriodMs));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(InChild(server.Port(), parents));
  EXPECT_EQ(WaitForExit(child, 30000), Passed);
  // The child closed only its copy of the parent's socket.
  EXPECT_EQ(ZelNetSessionFind(parents, "x"), ZELNET_OK);
  EXPECT_EQ(ZelNetSessionClose(parents), ZELNET_OK);
}

// Forks while the keep-alive thread is busy with many sessions: whatever it held, the child's
// first open must not wait for it.
TEST(Fork, AChildOpensWhateverTheKeepAliveThreadWasDoing) {
  zelnet::SetKeepAliveIntervalForTests(1);
  TestServer server;
  std::vector<ZelNetSession*> sessions(8);
  for (auto*& s : sessions) ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", server.Port(), &s), ZELNET_OK);
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ZelNetSession* own = nullptr;
      const int32_t opened = ZelNetSessionOpen("127.0.0.1", server.Port(), &own);
      _exit(opened == ZELNET_OK ? Passed : OpenFailed);
    }
    ASSERT_EQ(WaitForExit(child, 10000), Passed) << round;
  }
  for (auto* s : sessions) EXPECT_EQ(ZelNetSessionClose(s), ZELNET_OK);
  zelnet::SetKeepAliveIntervalForTests(PeriodMs);
}

}  // namespace
