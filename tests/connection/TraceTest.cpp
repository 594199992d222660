// The trace handler: each event with its text and session, on the thread it happens on; the login
// text never shown; nothing once tracing is off. Sessions' keep-alives come every 200 ms (set
// through the test build of the library).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZelNetClient.h"
#include "library/Session.h"
#include "tests/support/TestServer.h"

namespace {

using zelnet::test::Answer;
using zelnet::test::Reply;
using zelnet::test::TestServer;

constexpr char Secret[] = "s3cret-never-traced";

struct Event {
  ZelNetSession* session;
  int32_t event;
  std::string text;
  std::thread::id thread;
  bool operator==(const Event& o) const {
    return session == o.session && event == o.event && text == o.text;
  }
};

void PrintTo(const Event& e, std::ostream* out) {
  *out << "{" << e.session << ", " << e.event << ", \"" << e.text << "\"}";
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelnet::SetKeepAliveIntervalForTests(200);
    server.SetHandler([](const std::string& request) {
      if (request == "#tr;2;guid;$") return Reply{Answer::Sealed, "#0;ZN-TRACE;$"};
      return TestServer::Default(request);
    });
    ASSERT_EQ(ZelNetSetTraceHandler(&TraceTest::Record, this), ZELNET_OK);
  }
  void TearDown() override { ZelNetSetTraceHandler(nullptr, nullptr); }

  static void ZELNET_CALL Record(void* user, ZelNetSession* session, int32_t event,
                                 const char* text) {
    auto* self = static_cast<TraceTest*>(user);
    std::lock_guard lock(self->mutex);
    self->events.push_back({session, event, text, std::this_thread::get_id()});
    self->changed.notify_all();
  }

  std::vector<Event> Events() {
    std::lock_guard lock(mutex);
    return events;
  }

  // Waits until an event satisfies `wanted`; false after 10 s.
  bool WaitFor(const std::function<bool(const Event&)>& wanted) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const Event& e : events)
        if (wanted(e)) return true;
      return false;
    });
  }

  TestServer server;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;
};

TEST_F(TraceTest, ClassicCallsTellEveryEventOnTheirThreadWithTheLoginMasked) {
  ASSERT_EQ(ZelNetConnect("127.0.0.1", server.Port()), ZELNET_OK);
  ASSERT_EQ(ZelNetLogin(Secret), ZELNET_OK);
  char id[ZELNET_HWID_BUFFER];
  ASSERT_EQ(ZelNetGetHardwareID(id), ZELNET_OK);
  ASSERT_EQ(ZelNetDisConnect(), ZELNET_OK);
  const std::string where = "127.0.0.1:" + std::to_string(server.Port());
  const std::vector<Event> expected{
      {nullptr, ZELNET_TRACE_CONNECTED, where, {}},
      {nullptr, ZELNET_TRACE_REQUEST_SENT, "#tr;8;conn;$", {}},
      {nullptr, ZELNET_TRACE_REPLY_RECEIVED, "#10;ok;$", {}},
      {nullptr, ZELNET_TRACE_REQUEST_SENT, "#tr;1;*;$", {}},
      {nullptr, ZELNET_TRACE_REPLY_RECEIVED, "#0;$", {}},
      {nullptr, ZELNET_TRACE_REQUEST_SENT, "#tr;2;guid;$", {}},
      {nullptr, ZELNET_TRACE_REPLY_RECEIVED, "#0;ZN-TRACE;$", {}},
      {nullptr, ZELNET_TRACE_CLOSED, "", {}},
  };
  const std::vector<Event> seen = Events();
  EXPECT_EQ(seen, expected);
  for (const Event& e : seen) {
    EXPECT_EQ(e.thread, std::this_thread::get_id());
    EXPECT_EQ(e.text.find(Secret), std::string::npos) << e.text;
  }
  // The login went out with the secret all the same.
  EXPECT_EQ(server.Requests().at(1).plain, "#tr;1;" + std::string(Secret) + ";$");
}

TEST_F(TraceTest, SessionEventsNameTheSessionAndItsKeepAliveComesFromTheLibrarysThread) {
  ZelNetSession* session = nullptr;
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", server.Port(), &session), ZELNET_OK);
  ASSERT_EQ(ZelNetSessionLogin(session, Secret), ZELNET_OK);
  ASSERT_TRUE(WaitFor([](const Event& e) { return e.event == ZELNET_TRACE_KEEPALIVE_SENT; }));
  ASSERT_EQ(ZelNetSessionClose(session), ZELNET_OK);
  const std::vector<Event> seen = Events();
  ASSERT_GE(seen.size(), 7u);
  EXPECT_EQ(seen[0].event, ZELNET_TRACE_CONNECTED);
  EXPECT_EQ(seen[3], (Event{session, ZELNET_TRACE_REQUEST_SENT, "#tr;1;*;$", {}}));
  for (const Event& e : seen) {
    EXPECT_EQ(e.session, session);
    EXPECT_EQ(e.text.find(Secret), std::string::npos) << e.text;
    if (e.event == ZELNET_TRACE_KEEPALIVE_SENT) {
      EXPECT_EQ(e.text, "#tr;7;conn;$");
      EXPECT_NE(e.thread, std::this_thread::get_id());
    } else {
      EXPECT_EQ(e.thread, std::this_thread::get_id());
    }
  }
  EXPECT_EQ(seen.back(), (Event{session, ZELNET_TRACE_CLOSED, "", {}}));
}

TEST_F(TraceTest, FailuresCarryTheReason) {
  server.AnswerAll(Reply{Answer::Close});
  ASSERT_EQ(ZelNetConnect("127.0.0.1", server.Port()), ZELNET_OK);
  EXPECT_EQ(ZelNetFind("x"), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(ZelNetDisConnect(), ZELNET_OK);
  int port = 0;
  {
    TestServer gone;
    port = gone.Port();
  }
  EXPECT_EQ(ZelNetConnect("127.0.0.1", port), ZELNET_ERR_NO_ANSWER);
  std::vector<Event> failures;
  for (const Event& e : Events())
    if (e.event == ZELNET_TRACE_FAILURE) failures.push_back(e);
  const std::vector<Event> expected{
      {nullptr, ZELNET_TRACE_FAILURE, "connection closed by the server", {}},
      {nullptr,
       ZELNET_TRACE_FAILURE,
       "connection refused by 127.0.0.1:" + std::to_string(port),
       {}},
  };
  EXPECT_EQ(failures, expected);
}

TEST_F(TraceTest, NothingIsToldOnceTracingIsOff) {
  ASSERT_EQ(ZelNetSetTraceHandler(nullptr, nullptr), ZELNET_OK);
  ASSERT_EQ(ZelNetConnect("127.0.0.1", server.Port()), ZELNET_OK);
  EXPECT_EQ(ZelNetFind("x"), ZELNET_OK);
  EXPECT_EQ(ZelNetDisConnect(), ZELNET_OK);
  EXPECT_TRUE(Events().empty());
}

}  // namespace
