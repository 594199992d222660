// Tclient against a real server on loopback: frames, fixed replies, pieces, stale input, waits and
// the keep-alive timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "library/ActiveClient.h"
#include "tests/support/ServerSocket.h"
#include "tests/support/TclientProbe.h"
#include "tests/support/TestServer.h"
#include "transport/Errors.h"
#include "transport/NetProtocol.h"
#include "transport/Requests.h"
#include "transport/csocket.h"

namespace zelnet {
namespace {

using test::Answer;
using test::Reply;
using test::TestServer;

constexpr uint32_t ShortInterval = 150;  // ms, instead of the real 40 s

// A client kept alive by the classic exports' timer. A timer that could not be made fails the test
// with the system call and error that refused it, not only with the library's own message.
std::unique_ptr<ClassicClient> MakeClient(uint32_t keepAliveIntervalMs) {
  try {
    return std::make_unique<ClassicClient>(keepAliveIntervalMs);
  } catch (const ETimerError& e) {
    throw std::runtime_error(std::string(e.what()) + " (" + e.Cause() + ")");
  }
}

class TclientTest : public ::testing::Test {
 protected:
  void Connect() { ASSERT_EQ(client->Open(server.Port(), "127.0.0.1"), 0); }
  void Pump(int ms) {
    test::PumpEvents(ms, classic->Timer().PollFd(), [this] { classic->Timer().DispatchDue(); });
  }
  std::size_t KeepAlives() { return server.Frames().size() - server.Requests().size(); }

  TestServer server;
  std::unique_ptr<ClassicClient> classic = MakeClient(ShortInterval);
  Tclient* client = &classic->Client();
};

TEST_F(TclientTest, RequestFrameLayout) {
  Connect();
  client->Transact("#tr;2;guid;$");
  ASSERT_TRUE(server.WaitForFrames(1, 2000));
  const test::ReceivedFrame frame = server.Frames().at(0);
  ASSERT_EQ(frame.raw.size(), FrameSize);
  EXPECT_EQ(frame.plain, "#tr;2;guid;$");
  const std::size_t n = frame.raw.find('\0');
  ASSERT_TRUE(n == 45 || n == 46) << n;  // one block under a one- or two-digit key text
  EXPECT_EQ(frame.raw.substr(n + 1, 558 - n), std::string(558 - n, 'A'));
  EXPECT_EQ(frame.raw[559], '$');
  std::string sealed = frame.raw.substr(0, n);
  int32_t key = -1;
  ASSERT_TRUE(TryStrToInt(MessageField(sealed, 0), key));
  EXPECT_GE(key, 0);
  EXPECT_LE(key, 98);
}

struct ReplyCase {
  const char* name;
  Reply reply;
  std::string expected;
  bool stillOpen;
  std::string reason = "";  // how Reason() begins after the exchange
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class TclientReplyTest : public TclientTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(TclientReplyTest, TransactGives) {
  const ReplyCase& c = GetParam();
  server.AnswerAll(c.reply);
  Connect();
  EXPECT_EQ(client->Transact("#tr;0;x;$"), c.expected);
  EXPECT_EQ(client->HasOpenSocket(), c.stillOpen);
  EXPECT_EQ(classic->Timer().Enabled(), c.stillOpen);
  EXPECT_EQ(client->Reason().substr(0, c.reason.size()), c.reason) << client->Reason();
  if (c.reason.empty()) {
    EXPECT_EQ(client->Reason(), "");
  }
}

const std::string Garbage = std::string("X") + test::SealedFrame("#0;$").substr(1);

INSTANTIATE_TEST_SUITE_P(
    Replies, TclientReplyTest,
    ::testing::Values(
        ReplyCase{"Sealed", {Answer::Sealed, "#0;ABC;$"}, "#0;ABC;$", true},
        ReplyCase{"TwoDigitKey", {Answer::Sealed, "#0;ABC;$", "42"}, "#0;ABC;$", true},
        ReplyCase{"PeerCloses", {Answer::Close}, "#1;ff$", true, "connection closed by the server"},
        ReplyCase{"PeerResets", {Answer::Reset}, "#1;ff$", true, "connection closed by the server"},
        ReplyCase{
            "NotBeginningWithHash", {Answer::Raw, Garbage}, "#1;ff$", true, "reply out of step"},
        ReplyCase{"FillWithoutEnd",
                  {Answer::Raw, std::string(FrameSize, FrameFill)},
                  "#1;ff$",
                  true,
                  "reply out of step"},
        ReplyCase{"Unsealable",
                  {Answer::Raw, "#7;ZZ;$" + std::string(553, '\0')},
                  "#13;ff$",
                  false,
                  "reply could not be unsealed: "},
        ReplyCase{"NotAnEnvelope",
                  {Answer::Raw, "#7;00" + std::string(555, '\0')},
                  "#13;ff$",
                  false,
                  "reply could not be unsealed: "},
        // A late tail of an earlier frame ahead of the reply, in the same piece or on its own.
        ReplyCase{"LateTailFirst",
                  {Answer::Raw, std::string(200, FrameFill) + "$" + test::SealedFrame("#0;ABC;$")},
                  "#0;ABC;$",
                  true},
        ReplyCase{"LateEndByteFirst",
                  {Answer::Raw, "$" + test::SealedFrame("#0;ABC;$")},
                  "#0;ABC;$",
                  true},
        // A first piece that ends inside the ciphertext no longer breaks the reply.
        ReplyCase{
            "TwoPiecesWithPause", {Answer::TwoPieces, "#0;ABC;$", "7", 20, 300}, "#0;ABC;$", true},
        ReplyCase{"OneByteAtATime", {Answer::ByteByByte, "#0;ABC;$"}, "#0;ABC;$", true},
        ReplyCase{"ShortFrame", {Answer::ShortFrame, "#0;ABC;$"}, "#0;ABC;$", true},
        ReplyCase{"NoZeroByte", {Answer::NoZeroByte, "#0;ABC;$"}, "#0;ABC;$", true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TclientTest, SilentServerCountsAsNoAnswerAfterTheWait) {
  server.AnswerAll(Reply{Answer::Silent});
  Connect();
  EXPECT_EQ(client->Transact("#tr;0;x;$"), "#1;ff$");
  EXPECT_TRUE(client->HasOpenSocket());
  EXPECT_TRUE(classic->Timer().Enabled());
  EXPECT_EQ(client->Reason(), "no reply within 5 s");
}

TEST_F(TclientTest, FrameNotSentWholeClosesTheConnection) {
  server.SetHandler([](const std::string& request) {
    return request == "#tr;0;stop;$" ? Reply{Answer::StopReading} : TestServer::Default(request);
  });
  Connect();
  ASSERT_TRUE(client->SendOnly("#tr;0;stop;$"));
  ASSERT_TRUE(server.WaitForStoppedReading(5000));
  // Frames pile up in the buffers until one goes out only in part.
  int sent = 0;
  while (sent < 1000000 && client->SendOnly(KeepAliveRequest)) ++sent;
  EXPECT_FALSE(client->HasOpenSocket()) << sent << " frames went out, then: " << client->Reason();
  EXPECT_EQ(client->Reason(), "frame not sent whole; connection closed");
  EXPECT_EQ(client->Transact("#tr;0;x;$"), "#1;ff$");
  EXPECT_EQ(client->Reason(), "not connected");
}

TEST_F(TclientTest, LateReplyDoesNotBecomeTheNextReply) {
  int calls = 0;
  server.SetHandler([&](const std::string& request) {
    if (request == "#tr;8;conn;$") return TestServer::Default(request);
    // The first reply comes after the client's receive wait ran out.
    if (++calls == 1)
      return Reply{Answer::TwoPieces, "#5;late;$", "7", 0, Tclient::ReceiveWaitMs + 500};
    return Reply{Answer::Sealed, "#0;second;$"};
  });
  Connect();
  EXPECT_EQ(client->Transact("#tr;0;first;$"), "#1;ff$");
  ASSERT_TRUE(server.WaitForAnswered(1, 10000));  // the late reply is queued
  EXPECT_EQ(client->Transact("#tr;0;second;$"), "#0;second;$");
}

TEST_F(TclientTest, ReplyThatComesAfterTheNextRequestWentOutIsCountedOff) {
  int calls = 0;
  server.SetHandler([&](const std::string& request) {
    if (request == "#tr;8;conn;$") return TestServer::Default(request);
    Reply reply{Answer::Sealed, "#0;reply" + std::to_string(++calls) + ";$"};
    // The server answers in order: the second request waits behind the late first reply.
    if (calls == 1) reply.delayMs = Tclient::ReceiveWaitMs + 500;
    return reply;
  });
  Connect();
  EXPECT_EQ(client->Transact("#tr;0;first;$"), "#1;ff$");
  EXPECT_EQ(client->Transact("#tr;0;second;$"), "#0;reply2;$");
  EXPECT_EQ(client->Transact("#tr;0;third;$"), "#0;reply3;$");
}

TEST_F(TclientTest, ReceiveWaitCoversTheWholeFrame) {
  // The first piece comes late and the rest later still: the wait does not start over per piece.
  Reply late{Answer::TwoPieces, "#0;ABC;$", "7", 20, 4000};  // cut inside the sealed text
  late.delayMs = 3000;
  server.AnswerAll(late);
  Connect();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->Transact("#tr;0;x;$"), "#13;ff$");  // what came is half a frame
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(Tclient::ReceiveWaitMs + 1500));
}

TEST_F(TclientTest, TricklingReplyEndsTheWaitOnTime) {
  // One byte every 100 ms: the frame would take a minute, and no receive ever waits long enough
  // for a wait that starts over with each piece to run out.
  constexpr int WaitMs = 500;
  server.AnswerAll(Reply{Answer::ByteByByte, "#0;ABC;$", "7", 0, 100});
  client->SetWaits(Tclient::SendWaitMs, WaitMs);
  Connect();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->Transact("#tr;0;x;$"), "#13;ff$");  // what came is the start of a frame
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(WaitMs));
  EXPECT_LT(took, std::chrono::milliseconds(WaitMs + 1500));
  EXPECT_FALSE(client->HasOpenSocket());
}

TEST_F(TclientTest, RestOfShortFrameAndKeepAliveAnswersAreDiscarded) {
  server.AnswerKeepAlives(Reply{Answer::Sealed, "#99;stale;$"});
  server.AnswerAll(Reply{Answer::Sealed, "#0;fresh;$"});
  Connect();
  ASSERT_TRUE(client->SendOnly(KeepAliveRequest));
  ASSERT_TRUE(server.WaitForFrames(1, 2000));
  ASSERT_TRUE(server.WaitForAnswered(1, 5000));  // the stale answer is queued
  EXPECT_EQ(client->Transact("#tr;0;x;$"), "#0;fresh;$");
  EXPECT_EQ(client->Transact("#tr;0;y;$"), "#0;fresh;$");
}

TEST_F(TclientTest, ReplyFrameWithPiecesLeftOverIsReadWhole) {
  // Two whole frames in the socket at once: the first is the reply, the second is stale.
  server.AnswerAll(
      Reply{Answer::Raw, test::SealedFrame("#0;one;$") + test::SealedFrame("#0;two;$")});
  Connect();
  EXPECT_EQ(client->Transact("#tr;0;x;$"), "#0;one;$");
  ASSERT_TRUE(server.WaitForAnswered(1, 5000));
  EXPECT_EQ(client->Transact("#tr;0;y;$"), "#0;one;$");
}

// An owed reply that streams in while the client drains its input before a request: each of its
// bytes is counted off (none dropped with the stale input), so every request still gets its own
// reply.
TEST(TclientOwed, ReplyArrivingDuringTheDrainIsCountedWhole) {
  uint16_t port = 0;
  const platform::SocketHandle listener = test::ListenTcp("127.0.0.1", 0, port);
  Tclient client;
  ASSERT_EQ(client.Open(port, "127.0.0.1"), 0);
  const platform::SocketHandle peer = test::AcceptConnection(listener, 2000);
  ASSERT_NE(peer, platform::InvalidSocket);
  for (int round = 0; round < 50; ++round) {
    TclientProbe::Owe(client, 1);
    const std::string own = "#0;" + std::to_string(round) + ";$";
    std::atomic<bool> streaming{false};
    std::thread server([&] {
      for (char c : test::SealedFrame("#0;owed;$")) {
        test::SendOnce(peer, &c, 1, 1000);
        streaming = true;
      }
      char request[FrameSize];
      for (std::size_t got = 0; got < FrameSize;) {
        const long n = platform::ReceiveSome(peer, request + got, FrameSize - got, 5000);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      const std::string reply = test::SealedFrame(own);
      test::SendOnce(peer, reply.data(), reply.size(), 1000);
    });
    while (!streaming) std::this_thread::yield();
    const std::string got = client.Transact("#tr;0;x;$");
    server.join();
    ASSERT_EQ(got, own) << "round " << round << ": " << client.Reason();
  }
  platform::CloseSocket(peer);
  platform::CloseSocket(listener);
}

TEST(TclientOpen, RefusedPortGivesOneBeforeTheWaitRunsOut) {
  uint16_t port = 0;
  platform::SocketHandle s = zelnet::test::ListenTcp("127.0.0.1", 0, port);
  platform::CloseSocket(s);  // nothing listens there now
  ClassicClient classic(ShortInterval);
  Tclient& client = classic.Client();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Open(port, "127.0.0.1"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(Tclient::ConnectWaitMs / 1000));
  EXPECT_EQ(client.Reason(), "connection refused by 127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(classic.Timer().Enabled());
  EXPECT_EQ(client.Close(), 0);  // the socket was kept
  EXPECT_EQ(client.Close(), 11);
}

TEST(TclientOpen, UnresolvableNamesGiveOne) {
  // 255.255.255.255 is no dotted address to the first conversion, and the look-up gives it back.
  const struct {
    const char* host;
    std::string reason;
  } cases[] = {{"no-such-host.invalid", "no address for no-such-host.invalid"},
               {"255.255.255.255", "no connection to 255.255.255.255:80"},
               {"", "no address for "}};
  for (const auto& c : cases) {
    Tclient client;
    EXPECT_EQ(client.Open(80, c.host), 1) << c.host;
    EXPECT_EQ(client.Reason().substr(0, c.reason.size()), c.reason);
    EXPECT_EQ(client.Transact("#tr;0;x;$"), "#1;ff$") << c.host;
  }
}

TEST(TclientOpen, AllZeroDestinationIsRefusedAtOnce) {
  // Every spelling of the unspecified address: IPv6's own, and 0.0.0.0 mapped into IPv6.
  const struct {
    const char* host;
    const char* shown;
  } cases[] = {{"0.0.0.0", "0.0.0.0"},
               {"0", "0.0.0.0"},
               {"::", "[::]"},
               {"[::]", "[::]"},
               {"0:0:0:0:0:0:0:0", "[::]"},
               {"::0.0.0.0", "[::]"},
               {"::ffff:0.0.0.0", "[::ffff:0.0.0.0]"},
               {"[::ffff:0.0.0.0]", "[::ffff:0.0.0.0]"},
               {"::ffff:0:0", "[::ffff:0.0.0.0]"}};
  for (const auto& c : cases) {
    Tclient client;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Open(80, c.host), 1) << c.host;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(client.Reason(), std::string(c.shown) + ":80 is not a destination");
    EXPECT_EQ(client.Close(), 0);
  }
}

// A name with several addresses, given by the test instead of the resolver.
std::vector<platform::IpAddress> testAddresses;
platform::SocketFailure TestLookUp(const std::string&, int,
                                   std::vector<platform::IpAddress>& addresses) {
  addresses = testAddresses;
  return platform::SocketFailure::None;
}

platform::IpAddress Loopback(uint8_t last) {
  platform::IpAddress address;
  address.bytes[0] = 127;
  address.bytes[3] = last;
  return address;
}

// The working server listens on 127.0.0.1; ahead of it comes an address on the same port that
// never answers (a listener whose queue is full) or refuses at once (nothing listens there).
struct SeveralCase {
  const char* name;
  bool firstAnswers;  // false: never answers; true: refuses
  std::chrono::milliseconds atLeast, below;
};
void PrintTo(const SeveralCase& c, std::ostream* os) { *os << c.name; }

class TclientSeveralAddresses : public ::testing::TestWithParam<SeveralCase> {};

TEST_P(TclientSeveralAddresses, TheFirstToConnectWins) {
  const SeveralCase& c = GetParam();
  std::unique_ptr<TestServer> stalled;
  uint16_t port = 0;
  if (!c.firstAnswers) {
    stalled = std::make_unique<TestServer>(test::ServerOptions{60000, 1, "127.0.0.2"});
    ASSERT_TRUE(stalled->Listening());
    port = stalled->Port();
  } else {
    test::ServerOptions free;
    free.address = "127.0.0.3";
    TestServer probe(free);
    ASSERT_TRUE(probe.Listening());
    port = probe.Port();  // closed again below: nothing listens there then
  }
  test::ServerOptions working;
  working.port = port;
  TestServer server(working);
  ASSERT_TRUE(server.Listening());
  testAddresses = {Loopback(c.firstAnswers ? 3 : 2), Loopback(1)};
  Tclient client;
  TclientProbe::SetLookUp(client, &TestLookUp);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(client.Open(port, "several.test"), 0) << client.Reason();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, c.atLeast);
  EXPECT_LT(took, c.below);
  EXPECT_EQ(client.Transact("#tr;0;x;$"), "#0;$");
  EXPECT_EQ(server.Requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Addresses, TclientSeveralAddresses,
                         ::testing::Values(
                             // The second attempt starts when the first has had its head start.
                             SeveralCase{"FirstNeverAnswers", false,
                                         std::chrono::milliseconds(Tclient::AttemptHeadStartMs),
                                         std::chrono::milliseconds(Tclient::ConnectWaitMs / 2)},
                             // A refusal starts the next attempt at once.
                             SeveralCase{"FirstRefuses", true, std::chrono::milliseconds(0),
                                         std::chrono::milliseconds(Tclient::AttemptHeadStartMs)}),
                         [](const auto& p) { return std::string(p.param.name); });

// A socket the client takes over has no time-out of its own, so a blocking receive on it would
// wait for ever: the reply wait still ends on the client's own clock.
TEST(TclientWaits, TakenOverSocketEndsTheReplyWaitOnTime) {
  uint16_t port = 0;
  const platform::SocketHandle listener = test::ListenTcp("127.0.0.1", 0, port);
  platform::SocketHandle s = platform::CreateTcpSocket();
  ASSERT_TRUE(platform::SetNonBlocking(s, true));
  ASSERT_TRUE(platform::StartConnect(s, Loopback(1), port));
  ASSERT_TRUE(platform::WaitConnected(s, 2000));
  ASSERT_TRUE(platform::SetNonBlocking(s, false));
  const platform::SocketHandle peer = test::AcceptConnection(listener, 2000);
  ASSERT_NE(peer, platform::InvalidSocket);
  Tclient client;
  client.SetWaits(Tclient::SendWaitMs, 300);
  TclientProbe::Adopt(client, s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Transact("#tr;0;x;$"), "#1;ff$");  // the peer never answers
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300 + 1500));
  EXPECT_EQ(client.Reason(), "no reply within 0.3 s");
  platform::CloseSocket(peer);
  platform::CloseSocket(listener);
}

TEST(TclientOpen, AllAddressesFailingGiveOneWithinTheWait) {
  TestServer stalled(test::ServerOptions{60000, 1, "127.0.0.2"});
  ASSERT_TRUE(stalled.Listening());
  testAddresses = {Loopback(2), Loopback(4)};  // never answers; refuses
  Tclient client;
  TclientProbe::SetLookUp(client, &TestLookUp);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Open(stalled.Port(), "several.test"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(Tclient::ConnectWaitMs + 1000));
  EXPECT_EQ(client.Reason(),
            "no connection to 127.0.0.2:" + std::to_string(stalled.Port()) + " within 5 s");
  EXPECT_EQ(client.Close(), 0);  // the attempt still pending was kept
}

TEST(TclientOpen, IPv6Loopback) {
  test::ServerOptions six;
  six.address = "::1";
  TestServer server(six);
  if (!server.Listening()) GTEST_SKIP() << "no IPv6 loopback here";
  for (const char* host : {"::1", "[::1]"}) {
    Tclient client;
    ASSERT_EQ(client.Open(server.Port(), host), 0) << host << ": " << client.Reason();
    EXPECT_EQ(client.Transact("#tr;0;x;$"), "#0;$") << host;
  }
}

TEST(TclientOpen, NameLookupReachesTheServer) {
  TestServer server;
  Tclient client;
  EXPECT_EQ(client.Open(server.Port(), "localhost"), 0);
  EXPECT_EQ(client.Transact("#tr;0;x;$"), "#0;$");
}

TEST(TclientOpen, PortUsesItsLow16Bits) {
  TestServer server;
  Tclient client;
  EXPECT_EQ(client.Open(static_cast<int32_t>(server.Port()) - 65536, "127.0.0.1"), 0);
}

TEST(TclientState, WithoutSocket) {
  ClassicClient classic(ShortInterval);
  Tclient& client = classic.Client();
  EXPECT_EQ(client.Close(), 11);
  EXPECT_FALSE(client.SendOnly(KeepAliveRequest));
  EXPECT_EQ(client.Transact("#tr;0;x;$"), "#1;ff$");
  EXPECT_FALSE(classic.Timer().Enabled());
}

// The owner's schedule, as a log of what the client asked of it.
struct LoggedSchedule final : KeepAliveSchedule {
  void Arm() override { log += "arm "; }
  void Disarm() noexcept override { log += "disarm "; }
  std::string log;
};

TEST(TclientKeepAliveSchedule, ArmedOnConnectingAndAfterEachFrameThatWentOut) {
  TestServer server;
  server.SetHandler([](const std::string& request) {
    return request == "#tr;0;silent;$" ? Reply{Answer::Silent} : TestServer::Default(request);
  });
  LoggedSchedule schedule;
  Tclient client(&schedule);
  client.SetWaits(Tclient::SendWaitMs, 200);
  const struct {
    const char* step;
    std::function<void()> run;
    std::string log;
  } steps[] = {
      {"refused open", [&] { client.Open(0, "127.0.0.1"); }, ""},
      {"open", [&] { client.Open(server.Port(), "127.0.0.1"); }, "arm "},
      {"exchange", [&] { client.Transact("#tr;0;x;$"); }, "arm "},
      // The frame went out: the next keep-alive is a full period after it all the same.
      {"exchange without a reply", [&] { client.Transact("#tr;0;silent;$"); }, "arm "},
      {"keep-alive", [&] { client.KeepAliveTick(); }, ""},
      {"close", [&] { client.Close(); }, "disarm "},
      {"exchange without a socket", [&] { client.Transact("#tr;0;x;$"); }, "disarm "},
      {"keep-alive without a socket", [&] { client.KeepAliveTick(); }, "disarm "},
  };
  for (const auto& s : steps) {
    schedule.log.clear();
    s.run();
    EXPECT_EQ(schedule.log, s.log) << s.step;
  }
}

TEST_F(TclientTest, CloseTwiceThenExchangesFailAtTheSend) {
  Connect();
  EXPECT_EQ(client->Close(), 0);
  EXPECT_EQ(client->Close(), 11);
  EXPECT_EQ(client->Transact("#tr;0;x;$"), "#1;ff$");
  EXPECT_FALSE(classic->Timer().Enabled());
  EXPECT_TRUE(server.WaitForClose(2000));
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST_F(TclientTest, DestructorClosesWithoutSending) {
  Connect();
  classic.reset();
  EXPECT_TRUE(server.WaitForClose(2000));
  EXPECT_TRUE(server.Frames().empty());
}

TEST_F(TclientTest, KeepAliveGoesOutWhileIdle) {
  Connect();
  Pump(static_cast<int>(ShortInterval) * 3 + 100);
  ASSERT_GE(KeepAlives(), 2u);
  for (const auto& frame : server.Frames()) {
    EXPECT_EQ(frame.plain, "#tr;7;conn;$");
    const std::size_t n = frame.raw.find('\0');
    EXPECT_TRUE(n == 45 || n == 46) << n;
  }
}

TEST_F(TclientTest, KeepAliveStopsDuringExchangeAndRestartsAfter) {
  Connect();
  client->Transact("#tr;0;x;$");
  EXPECT_TRUE(classic->Timer().Enabled());
  EXPECT_EQ(KeepAlives(), 0u);
  Pump(static_cast<int>(ShortInterval) + 100);
  EXPECT_GE(KeepAlives(), 1u);
}

TEST_F(TclientTest, NoKeepAliveAfterClose) {
  Connect();
  client->Close();
  Pump(static_cast<int>(ShortInterval) * 3);
  EXPECT_TRUE(server.Frames().empty());
}

TEST_F(TclientTest, KeepAliveStopsWhenItCannotBeSent) {
  server.SetHandler([](const std::string& request) {
    return request == "#tr;7;conn;$" ? Reply{Answer::Close} : TestServer::Default(request);
  });
  Connect();
  // The first keep-alive makes the server close; a later send fails and stops the timer.
  for (int i = 0; i < 40 && classic->Timer().Enabled(); ++i) Pump(static_cast<int>(ShortInterval));
  EXPECT_FALSE(classic->Timer().Enabled());
  EXPECT_TRUE(client->HasOpenSocket());
}

TEST_F(TclientTest, DispatchWithNothingDueIsHarmless) {
  Connect();
  classic->Timer().DispatchDue();
  classic->Timer().DispatchDue();
  EXPECT_TRUE(server.Frames().empty());
}

}  // namespace
}  // namespace zelnet
