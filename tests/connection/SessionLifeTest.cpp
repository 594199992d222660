// A session's life under contention, against the test build of the library (keep-alives every
// 200 ms; the session's fields in reach): Close while calls wait for their turn, a call after
// Close, the keep-alive thread beside a session whose server stopped reading, and trace handlers
// that wait on another session.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZelNetClient.h"
#include "library/Session.h"
#include "tests/support/ServerSocket.h"
#include "tests/support/TclientProbe.h"
#include "tests/support/TestServer.h"
#include "transport/Requests.h"

namespace {

using zelnet::test::Reply;
using zelnet::test::TestServer;
using Clock = std::chrono::steady_clock;
namespace platform = zelnet::platform;

constexpr int PeriodMs = 200;

// Waits (bounded) until `done` holds; for the session's own fields, read under its state lock.
template <typename Check>
bool Eventually(Check done, int timeoutMs = 5000) {
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

int Waiting(ZelNetSession* s) {
  std::lock_guard<std::mutex> lock(s->state);
  return s->waiting;
}

std::string ThreadReason() {
  char text[128];
  ZelNetLastErrorText(text, sizeof text);
  return text;
}

// A server of the test's own, one connection, so that the test decides when each reply goes out
// (or that nothing more is read).
class Peer {
 public:
  Peer() : listener_(zelnet::test::ListenTcp("127.0.0.1", 0, port_)) {}
  ~Peer() {
    if (s_ != platform::InvalidSocket) platform::CloseSocket(s_);
    platform::CloseSocket(listener_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Opens a session on this peer, answering its connect request.
  ZelNetSession* Open() {
    ZelNetSession* session = nullptr;
    auto opened = std::async(std::launch::async,
                             [&] { return ZelNetSessionOpen("127.0.0.1", port_, &session); });
    s_ = zelnet::test::AcceptConnection(listener_, 5000);
    if (s_ == platform::InvalidSocket || !ReceiveFrame()) return nullptr;
    Send("#10;ok;$");
    return opened.get() == ZELNET_OK ? session : nullptr;
  }
  bool ReceiveFrame() {
    char frame[zelnet::FrameSize];
    for (std::size_t got = 0; got < sizeof frame;) {
      const long n = platform::ReceiveSome(s_, frame + got, sizeof frame - got, 5000);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  void Send(const std::string& plain) {
    const std::string frame = zelnet::test::SealedFrame(plain);
    EXPECT_EQ(zelnet::test::SendOnce(s_, frame.data(), frame.size(), 2000),
              static_cast<long>(frame.size()));
  }

 private:
  uint16_t port_ = 0;
  platform::SocketHandle listener_;
  platform::SocketHandle s_ = platform::InvalidSocket;
};

class SessionLife : public ::testing::Test {
 protected:
  void SetUp() override { zelnet::SetKeepAliveIntervalForTests(PeriodMs); }
  void TearDown() override { ZelNetSetTraceHandler(nullptr, nullptr); }
};

TEST_F(SessionLife, CloseEndsTheCallsWaitingForTheirTurn) {
  Peer peer;
  ZelNetSession* session = peer.Open();
  ASSERT_NE(session, nullptr);
  auto inExchange = std::async(std::launch::async, [&] { return ZelNetSessionFind(session, "x"); });
  ASSERT_TRUE(peer.ReceiveFrame());
  struct Outcome {
    int32_t result;
    std::string reason;
  };
  std::vector<std::future<Outcome>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      const int32_t result = ZelNetSessionLogout(session);
      return Outcome{result, ThreadReason()};
    }));
  }
  ASSERT_TRUE(Eventually([&] { return Waiting(session) == 2; }));
  auto closed = std::async(std::launch::async, [&] { return ZelNetSessionClose(session); });
  // The waiting calls end at once, while the call in its exchange still waits for its reply.
  for (auto& w : waiting) {
    const Outcome o = w.get();
    EXPECT_EQ(o.result, ZELNET_ERR_NO_ANSWER);
    EXPECT_EQ(o.reason, "session closed");
  }
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  peer.Send("#0;$");
  EXPECT_EQ(inExchange.get(), ZELNET_OK);
  EXPECT_EQ(closed.get(), ZELNET_OK);
  EXPECT_FALSE(peer.ReceiveFrame()) << "a frame came after the find";

  // A call after Close is the host's error; it still comes back at once and sends nothing.
  EXPECT_EQ(ZelNetSessionFind(session, "x"), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(ThreadReason(), "session closed");
  EXPECT_EQ(ZelNetSessionClose(session), ZELNET_ERR_NOT_OPEN);
}

// Both sessions due in the same round of the keep-alive thread.
void DueTogether(ZelNetSession* first, ZelNetSession* second) {
  second->keepAliveDueMs.store(first->keepAliveDueMs.load());
}

struct Traced {
  ZelNetSession* session;
  int32_t event;
};

// The handler of the first keep-alive waits until a call on the other session has come back: a
// host whose handler takes a lock that the calling thread holds. Were the other session held by
// the keep-alive thread meanwhile, the call could not end before the handler gives up.
struct WaitingHandler {
  std::mutex mutex;
  std::condition_variable changed;
  ZelNetSession* first = nullptr;
  bool otherDone = false;
  bool handlerGaveUp = false;

  static void ZELNET_CALL OnTrace(void* user, ZelNetSession* session, int32_t event, const char*) {
    if (event != ZELNET_TRACE_KEEPALIVE_SENT) return;
    auto& s = *static_cast<WaitingHandler*>(user);
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.first != nullptr) return;
    s.first = session;
    s.changed.notify_all();
    if (!s.changed.wait_for(lock, std::chrono::seconds(5), [&] { return s.otherDone; }))
      s.handlerGaveUp = true;
  }
};

TEST_F(SessionLife, AKeepAlivesHandlerRunsWithNoOtherSessionHeld) {
  TestServer server;
  ZelNetSession* a = nullptr;
  ZelNetSession* b = nullptr;
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", server.Port(), &a), ZELNET_OK);
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", server.Port(), &b), ZELNET_OK);
  WaitingHandler shared;
  ZelNetSetTraceHandler(&WaitingHandler::OnTrace, &shared);
  DueTogether(a, b);
  ZelNetSession* other = nullptr;
  {
    std::unique_lock<std::mutex> lock(shared.mutex);
    ASSERT_TRUE(shared.changed.wait_for(lock, std::chrono::seconds(5),
                                        [&] { return shared.first != nullptr; }));
    other = shared.first == a ? b : a;
  }
  EXPECT_EQ(ZelNetSessionFind(other, "x"), ZELNET_OK);
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.otherDone = true;
    shared.changed.notify_all();
  }
  ZelNetSetTraceHandler(nullptr, nullptr);
  EXPECT_EQ(ZelNetSessionClose(a), ZELNET_OK);
  EXPECT_EQ(ZelNetSessionClose(b), ZELNET_OK);
  std::lock_guard<std::mutex> lock(shared.mutex);
  EXPECT_FALSE(shared.handlerGaveUp) << "the call on the other session waited for the handler";
}

struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Traced> events;

  static void ZELNET_CALL OnTrace(void* user, ZelNetSession* session, int32_t event, const char*) {
    auto& r = *static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> lock(r.mutex);
    r.events.push_back({session, event});
    r.changed.notify_all();
  }
};

// A session whose server took the connect and then stopped reading, with its send buffer full:
// the other session, due in the same round, gets its keep-alive at once, before anything becomes
// of the stuck one.
TEST_F(SessionLife, ASocketWithoutRoomHoldsUpNoOtherSession) {
  Peer peer;
  ZelNetSession* stuck = peer.Open();
  ASSERT_NE(stuck, nullptr);
  TestServer server;
  ZelNetSession* healthy = nullptr;
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", server.Port(), &healthy), ZELNET_OK);

  // Nothing is read on the peer's side from here on: fill what the kernel holds, until there has
  // been no room for a while (the peer's side takes in what it can first).
  const platform::SocketHandle s = zelnet::TclientProbe::Socket(stuck->client);
  const std::string junk(1 << 16, 'x');
  while (zelnet::test::SendOnce(s, junk.data(), junk.size(), 200) > 0) {
  }
  ASSERT_TRUE(platform::SendWouldWait(s));

  Recorder shared;
  ZelNetSetTraceHandler(&Recorder::OnTrace, &shared);
  DueTogether(stuck, healthy);
  {
    std::unique_lock<std::mutex> lock(shared.mutex);
    ASSERT_TRUE(shared.changed.wait_for(lock, std::chrono::seconds(8), [&] {
      for (const Traced& t : shared.events)
        if (t.session == healthy && t.event == ZELNET_TRACE_KEEPALIVE_SENT) return true;
      return false;
    }));
    for (const Traced& t : shared.events) {
      if (t.session == healthy) break;
      ADD_FAILURE() << "event " << t.event << " of the stuck session came first";
    }
  }
  EXPECT_EQ(ZelNetSessionFind(healthy, "x"), ZELNET_OK);
  ZelNetSetTraceHandler(nullptr, nullptr);
  EXPECT_EQ(ZelNetSessionClose(stuck), ZELNET_OK);
  EXPECT_EQ(ZelNetSessionClose(healthy), ZELNET_OK);
}

}  // namespace
