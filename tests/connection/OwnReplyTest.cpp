// Every reply answers its own request, and every wait ends on time, through the exports alone:
// late, doubled, unasked and split frames never shift a later result; a connection that
// completes late keeps its waits; the all-zero destination is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "ZelNetClient.h"
#include "tests/support/TestServer.h"
#include "transport/NetProtocol.h"

namespace {

using zelnet::test::Answer;
using zelnet::test::Reply;
using zelnet::test::ServerOptions;
using zelnet::test::TestServer;
using Clock = std::chrono::steady_clock;

constexpr int WaitMs = 5000;  // the library's connect, send and receive waits
// A wait plus a generous margin for a loaded machine (Wine included).
constexpr auto Bound = std::chrono::milliseconds(WaitMs + 3000);
constexpr int EventMs = 20000;

bool IsConnectOrKeepAlive(const std::string& request) {
  return request == "#tr;8;conn;$" || request == "#tr;7;conn;$";
}

std::string Hex(int byte) {
  const char* digits = "0123456789ABCDEF";
  return std::string{digits[(byte >> 4) & 15], digits[byte & 15]};
}

// A read of one byte at address a answers with the byte a.
Reply ReadAnswer(const std::string& request) {
  const int address = std::stoi(zelnet::MessageField(request, 2));
  return Reply{Answer::Sealed, "#0;" + Hex(address) + ";$"};
}

TEST(OwnReply, ReadsAfterALateFirstReplyEachGetTheirOwnByte) {
  TestServer server;
  int reads = 0;
  server.SetHandler([&](const std::string& request) {
    if (IsConnectOrKeepAlive(request)) return TestServer::Default(request);
    Reply reply = ReadAnswer(request);
    if (++reads == 1) reply.delayMs = WaitMs + 500;  // after the host gave up on it
    return reply;
  });
  ASSERT_EQ(ZelNetConnect("127.0.0.1", server.Port()), 0);
  unsigned char byte = 0;
  EXPECT_EQ(ZelNetRead(1, 1, &byte), 1);
  ASSERT_TRUE(server.WaitForSent(2, EventMs));  // the late reply is queued now
  for (int address = 2; address <= 6; ++address) {
    byte = 0;
    EXPECT_EQ(ZelNetRead(address, 1, &byte), 0) << address;
    EXPECT_EQ(byte, address);
  }
  ZelNetDisConnect();
}

// The server's extra frames; each hardware identifier request n is answered with "ID<n>".
struct ExtraFrameCase {
  const char* name;
  ServerOptions options;
  // How the answer to request n goes out.
  std::function<Reply(const std::string& plain)> answer;
  // After each call: what the server does, or waits for, before the next request.
  std::function<void(TestServer&, int call)> between;
};
void PrintTo(const ExtraFrameCase& c, std::ostream* os) { *os << c.name; }

class ExtraFrameTest : public ::testing::TestWithParam<ExtraFrameCase> {};

TEST_P(ExtraFrameTest, EveryIdentifierIsItsOwn) {
  const ExtraFrameCase& c = GetParam();
  TestServer server(c.options);
  int requests = 0;
  server.SetHandler([&](const std::string& request) {
    if (IsConnectOrKeepAlive(request)) return TestServer::Default(request);
    return c.answer("#0;ID" + std::to_string(++requests) + ";$");
  });
  ASSERT_EQ(ZelNetConnect("127.0.0.1", server.Port()), 0);
  if (c.between) c.between(server, 0);
  for (int call = 1; call <= 4; ++call) {
    char id[ZELNET_HWID_BUFFER] = "";
    EXPECT_EQ(ZelNetGetHardwareID(id), 0) << call;
    EXPECT_EQ(std::string(id), "ID" + std::to_string(call));
    if (c.between) c.between(server, call);
  }
  ZelNetDisConnect();
}

Reply Sealed(const std::string& plain) { return Reply{Answer::Sealed, plain}; }

INSTANTIATE_TEST_SUITE_P(
    Servers, ExtraFrameTest,
    ::testing::Values(
        // Each copy is queued before the next request goes out.
        ExtraFrameCase{
            "EveryReplyTwice", ServerOptions{0, 2}, Sealed,
            [](TestServer& s, int call) { ASSERT_TRUE(s.WaitForSent(2 * (call + 1), EventMs)); }},
        ExtraFrameCase{"UnaskedFrameBetweenRequests", ServerOptions{}, Sealed,
                       [](TestServer& s, int call) {
                         ASSERT_TRUE(s.SendUnasked("#0;unasked;$"));
                         ASSERT_TRUE(s.WaitForSent(2 * (call + 1), EventMs));
                       }},
        ExtraFrameCase{"SecondFrameInTheSameReceive", ServerOptions{},
                       [](const std::string& plain) {
                         return Reply{Answer::Raw, zelnet::test::SealedFrame(plain) +
                                                       zelnet::test::SealedFrame("#0;second;$")};
                       },
                       nullptr},
        // Back to back: the rest of each frame comes while the next request is on its way.
        ExtraFrameCase{"TextFirstThenTheRestAfterAPause", ServerOptions{},
                       [](const std::string& plain) {
                         return Reply{Answer::SplitTail, plain, "7", 0, 150};
                       },
                       nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(OwnReply, ConnectionThatCompletesLateKeepsItsWaits) {
  TestServer server(ServerOptions{WaitMs + 500, 1});
  server.AnswerAll(Reply{Answer::Silent});
  const auto start = Clock::now();
  EXPECT_EQ(ZelNetConnect("127.0.0.1", server.Port()), 1);
  EXPECT_LT(Clock::now() - start, Bound);
  ASSERT_TRUE(server.WaitForAccepted(1, EventMs));
  const auto logout = Clock::now();
  EXPECT_EQ(ZelNetLogout(), 1);  // silent server: the receive wait ends it
  EXPECT_LT(Clock::now() - logout, Bound);
  EXPECT_EQ(server.Requests().size(), 1u);
  ZelNetDisConnect();
}

TEST(Connect, IPv6LoopbackBareAndInBrackets) {
  ServerOptions six;
  six.address = "::1";
  TestServer server(six);
  if (!server.Listening()) GTEST_SKIP() << "no IPv6 loopback here";
  for (const char* host : {"::1", "[::1]"}) {
    EXPECT_EQ(ZelNetConnect(host, server.Port()), 0) << host;
    EXPECT_EQ(ZelNetFind("x"), 0) << host;
  }
  EXPECT_EQ(ZelNetConnect("::", server.Port()), 1);  // the all-zero address of IPv6
  ZelNetDisConnect();
}

TEST(OwnReply, AllZeroDestinationIsRefusedAtOnce) {
  TestServer server;
  const auto start = Clock::now();
  EXPECT_EQ(ZelNetConnect("0.0.0.0", server.Port()), 1);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(WaitMs / 2));
  EXPECT_TRUE(server.Frames().empty());
  EXPECT_EQ(server.Accepted(), 0);
  ZelNetDisConnect();
}

}  // namespace
