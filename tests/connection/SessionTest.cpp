// What only sessions have: their own arguments, the reason text's buffer rules, and one session
// shared by several threads. (Each request's outcomes run through sessions in exports_tests.)
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZelNetClient.h"
#include "tests/support/TestServer.h"
#include "transport/AES.h"
#include "transport/Requests.h"

namespace {

using zelnet::test::Answer;
using zelnet::test::Reply;
using zelnet::test::TestServer;

TEST(Session, ArgumentsWithoutASession) {
  EXPECT_EQ(ZelNetSessionOpen("127.0.0.1", 1, nullptr), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(ZelNetSessionClose(nullptr), ZELNET_ERR_NOT_OPEN);
  char id[ZELNET_HWID_BUFFER] = "junk";
  unsigned char data[4] = {9, 9, 9, 9};
  EXPECT_EQ(ZelNetSessionFind(nullptr, "x"), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(ZelNetSessionLogin(nullptr, "x"), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(ZelNetSessionLogout(nullptr), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(ZelNetSessionGetHardwareID(nullptr, id), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(id[0], '\0');
  // Without a session even the range test gives way to 1.
  EXPECT_EQ(ZelNetSessionRead(nullptr, 2000, 4, data), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(data[0], 0);
  EXPECT_EQ(ZelNetSessionWrite(nullptr, 0, 4, data), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(ZelNetSessionSetTimeouts(nullptr, 1000, 1000), ZELNET_ERR_NO_ANSWER);
  char reason[64];
  ZelNetSessionErrorText(nullptr, reason, sizeof reason);
  EXPECT_STREQ(reason, "no session");
}

TEST(Session, FailedOpenLeavesNullAndNothingOpen) {
  TestServer server;
  server.SetHandler([](const std::string&) { return Reply{Answer::Sealed, "#12;no;$"}; });
  ZelNetSession* session = reinterpret_cast<ZelNetSession*>(&server);
  EXPECT_EQ(ZelNetSessionOpen("127.0.0.1", server.Port(), &session), ZELNET_ERR_REFUSED);
  EXPECT_EQ(session, nullptr);
  EXPECT_TRUE(server.WaitForClose(2000));
}

TEST(Session, ErrorTextIsCutAndZeroTerminated) {
  ZelNetSession* session = nullptr;
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", 70000, &session), ZELNET_ERR_NO_ANSWER);
  const std::string full = "port 70000 is above 65535";
  char text[8];
  std::memset(text, '#', sizeof text);
  EXPECT_EQ(ZelNetLastErrorText(text, 5), static_cast<int32_t>(full.size()));
  EXPECT_STREQ(text, "port");
  EXPECT_EQ(text[5], '#');
  EXPECT_EQ(ZelNetLastErrorText(nullptr, 0), static_cast<int32_t>(full.size()));
  text[0] = '#';
  EXPECT_EQ(ZelNetSessionErrorText(nullptr, text, 0), static_cast<int32_t>(full.size()));
  EXPECT_EQ(text[0], '#');
  EXPECT_EQ(ZelNetSessionErrorText(nullptr, text, 1), static_cast<int32_t>(full.size()));
  EXPECT_EQ(text[0], '\0');

  TestServer server;
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", server.Port(), &session), ZELNET_OK);
  EXPECT_EQ(ZelNetSessionErrorText(session, text, sizeof text), 0);  // nothing failed yet
  EXPECT_STREQ(text, "");
  EXPECT_EQ(ZelNetSessionClose(session), ZELNET_OK);
}

// A server that accepts the connect request and answers nothing after it.
Reply SilentAfterConnect(const std::string& request) {
  if (request == zelnet::ConnectRequest) return TestServer::Default(request);
  return Reply{Answer::Silent};
}

std::string SessionReason(ZelNetSession* session) {
  char text[128];
  ZelNetSessionErrorText(session, text, sizeof text);
  return text;
}

TEST(Session, TimeoutsOutsideTheirRangeAreRefusedAndChangeNothing) {
  TestServer server;
  server.SetHandler(SilentAfterConnect);
  ZelNetSession* session = nullptr;
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", server.Port(), &session), ZELNET_OK);
  ASSERT_EQ(ZelNetSessionSetTimeouts(session, 150, 250), ZELNET_OK);
  struct Case {
    int32_t connectMs, replyMs;
    const char* reason;
  };
  const Case refused[] = {
      {99, 1000, "connect wait 99 ms is outside 100..60000"},
      {1000, 99, "reply wait 99 ms is outside 100..60000"},
      {60001, 1000, "connect wait 60001 ms is outside 100..60000"},
      {1000, 60001, "reply wait 60001 ms is outside 100..60000"},
      {0, 0, "connect wait 0 ms is outside 100..60000"},
      {1000, -5000, "reply wait -5000 ms is outside 100..60000"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(ZelNetSessionSetTimeouts(session, c.connectMs, c.replyMs), ZELNET_ERR_ARGUMENTS);
    EXPECT_EQ(SessionReason(session), c.reason);
  }
  // The waits set before the refusals still hold, and the wait the reason names is the one set.
  EXPECT_EQ(ZelNetSessionFind(session, "x"), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(SessionReason(session), "no reply within 0.25 s");
  // The ends of the range are taken; each setting holds from the next request on.
  EXPECT_EQ(ZelNetSessionSetTimeouts(session, 60000, 100), ZELNET_OK);
  EXPECT_EQ(ZelNetSessionLogout(session), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(SessionReason(session), "no reply within 0.1 s");
  EXPECT_EQ(ZelNetSessionSetTimeouts(session, 100, 1500), ZELNET_OK);
  char id[ZELNET_HWID_BUFFER];
  EXPECT_EQ(ZelNetSessionGetHardwareID(session, id), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(SessionReason(session), "no reply within 1.5 s");
  EXPECT_EQ(ZelNetSessionClose(session), ZELNET_OK);
}

// The address of a read in every byte of its reply, so that each thread can tell its own.
Reply ReadReply(const std::string& request) {
  if (request.rfind("#tr;4;", 0) != 0) return TestServer::Default(request);
  int address = 0, length = 0;
  const char* p = request.data() + 6;
  p = std::from_chars(p, request.data() + request.size(), address).ptr + 1;
  std::from_chars(p, request.data() + request.size(), length);
  std::string bytes(static_cast<std::size_t>(length), static_cast<char>(address));
  return Reply{Answer::Sealed, "#0;" + zelnet::StrToHex(bytes) + ";$"};
}

TEST(Session, OneSessionFromSeveralThreadsEveryReplyIsItsOwn) {
  TestServer server;
  server.SetHandler(ReadReply);
  ZelNetSession* session = nullptr;
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", server.Port(), &session), ZELNET_OK);
  constexpr int Threads = 6, Rounds = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < Rounds; ++i) {
        const int address = t * 100 + i;  // below 896, so 128 bytes always fit
        unsigned char data[ZELNET_MAX_PIECE];
        if (ZelNetSessionRead(session, address, ZELNET_MAX_PIECE, data) != ZELNET_OK) {
          ++wrong;
          continue;
        }
        for (unsigned char b : data)
          if (b != static_cast<unsigned char>(address)) {
            ++wrong;
            break;
          }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.Requests().size(), 1u + Threads * Rounds);  // the connect request and each read
  EXPECT_EQ(ZelNetSessionClose(session), ZELNET_OK);
}

TEST(Session, AfterAThirteenRequestsGiveOneAndCloseStillGivesZero) {
  TestServer server;
  server.AnswerAll(Reply{Answer::Raw, "#1;XYZ;$" + std::string(552, '\0')});
  ZelNetSession* session = nullptr;
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", server.Port(), &session), ZELNET_OK);
  EXPECT_EQ(ZelNetSessionFind(session, "x"), ZELNET_ERR_EXCHANGE);
  EXPECT_TRUE(server.WaitForClose(2000));
  EXPECT_EQ(ZelNetSessionLogout(session), ZELNET_ERR_NO_ANSWER);
  char text[64];
  ZelNetSessionErrorText(session, text, sizeof text);
  EXPECT_STREQ(text, "not connected");
  EXPECT_EQ(ZelNetSessionClose(session), ZELNET_OK);
}

TEST(Session, SessionsAreIndependent) {
  TestServer first, second;
  first.AnswerAll(Reply{Answer::Sealed, "#4;$"});
  ZelNetSession* a = nullptr;
  ZelNetSession* b = nullptr;
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", first.Port(), &a), ZELNET_OK);
  ASSERT_EQ(ZelNetSessionOpen("127.0.0.1", second.Port(), &b), ZELNET_OK);
  EXPECT_EQ(ZelNetSessionFind(a, "x"), 4);
  EXPECT_EQ(ZelNetSessionFind(b, "x"), ZELNET_OK);
  char text[64];
  ZelNetSessionErrorText(a, text, sizeof text);
  EXPECT_STREQ(text, "device status 4");
  ZelNetSessionErrorText(b, text, sizeof text);
  EXPECT_STREQ(text, "");
  // Closing one leaves the other working, and the classic client is a third, separate one.
  EXPECT_EQ(ZelNetSessionClose(a), ZELNET_OK);
  EXPECT_TRUE(first.WaitForClose(2000));
  EXPECT_EQ(ZelNetFind("x"), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(ZelNetSessionLogout(b), ZELNET_OK);
  EXPECT_EQ(ZelNetSessionClose(b), ZELNET_OK);
}

}  // namespace
