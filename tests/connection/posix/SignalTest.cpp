// A host whose interval timer fires every 200 ms: each export still ends within its own wait,
// whether the handler was installed with SA_RESTART or without.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>

#include "ZelNetClient.h"
#include "tests/support/TestServer.h"

namespace {

using zelnet::test::Answer;
using zelnet::test::Reply;
using zelnet::test::ServerOptions;
using zelnet::test::TestServer;
using Clock = std::chrono::steady_clock;

constexpr auto Bound = std::chrono::milliseconds(5000 + 1500);

std::atomic<int> ticks{0};
void OnAlarm(int) { ++ticks; }

class IntervalTimer {
 public:
  explicit IntervalTimer(int flags) {
    struct sigaction action {};
    action.sa_handler = OnAlarm;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &old_);
    itimerval every{{0, 200000}, {0, 200000}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~IntervalTimer() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
};

class SignalTest : public ::testing::TestWithParam<int> {};

template <typename Call>
void EndsInTime(const char* what, int expected, Call call) {
  const int before = ticks.load();
  const auto start = Clock::now();
  EXPECT_EQ(call(), expected) << what;
  EXPECT_LT(Clock::now() - start, Bound) << what;
  EXPECT_GT(ticks.load(), before) << what << ": no signal came during the wait";
}

TEST_P(SignalTest, EveryExportEndsWithinItsWait) {
  TestServer silent;
  silent.AnswerAll(Reply{Answer::Silent});
  TestServer neverAccepts(ServerOptions{60000, 1});
  IntervalTimer timer(GetParam());
  unsigned char data[4] = {};
  EndsInTime("connect, never accepted", 1,
             [&] { return ZelNetConnect("127.0.0.1", neverAccepts.Port()); });
  ASSERT_EQ(ZelNetConnect("127.0.0.1", silent.Port()), 0);
  EndsInTime("logout", 1, [] { return ZelNetLogout(); });
  EndsInTime("read", 1, [&] { return ZelNetRead(0, 4, data); });
  ZelNetDisConnect();
}

INSTANTIATE_TEST_SUITE_P(Handlers, SignalTest, ::testing::Values(0, SA_RESTART), [](const auto& p) {
  return p.param == 0 ? "Interrupting" : "Restarting";
});

}  // namespace
