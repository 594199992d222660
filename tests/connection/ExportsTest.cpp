// The exports through the public header, against the test server on loopback: the classic
// functions, or (ZELNET_TEST_DRIVER=session) the same cases through a session.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "ZelNetClient.h"
#include "tests/support/Drivers.h"
#include "tests/support/ServerSocket.h"
#include "tests/support/TestServer.h"
#include "transport/Frame.h"
#include "transport/NetProtocol.h"

namespace {

using zelnet::test::Answer;
using zelnet::test::Reply;
using zelnet::test::TestServer;

Reply Sealed(const std::string& plain) { return Reply{Answer::Sealed, plain}; }

zelnet::test::Driver& D() { return zelnet::test::Exports(); }

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(D().Connect("127.0.0.1", server.Port()), ZELNET_OK); }
  void TearDown() override { D().Disconnect(); }

  // Plain texts of the requests after the connect request.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& f : server.Requests())
      if (f.plain != "#tr;8;conn;$") out.push_back(f.plain);
    return out;
  }
  std::string LastSent() {
    auto sent = Sent();
    return sent.empty() ? std::string("(nothing)") : sent.back();
  }
  // Whether the connection still carries requests.
  bool StillOpen() {
    server.AnswerAll(Sealed("#0;$"));
    return D().Logout() == 0;
  }

  TestServer server;
};

// --- connect and disconnect ---------------------------------------------------------------------

TEST_F(ExportsTest, ConnectSendsTheConnectRequest) {
  ASSERT_TRUE(server.WaitForFrames(1, 2000));
  EXPECT_EQ(server.Frames().at(0).plain, "#tr;8;conn;$");
}

struct ConnectCase {
  const char* name;
  Reply answer;
  int32_t expected;
  bool stillOpen;
};
void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class ConnectAnswerTest : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectAnswerTest, Gives) {
  const ConnectCase& c = GetParam();
  TestServer server;
  server.SetHandler([&](const std::string& request) {
    return request == "#tr;8;conn;$" ? c.answer : TestServer::Default(request);
  });
  EXPECT_EQ(D().Connect("127.0.0.1", server.Port()), c.expected);
  server.AnswerAll(Sealed("#0;$"));
  server.SetHandler([](const std::string&) { return Sealed("#0;$"); });
  // A classic connect that was not accepted keeps its connection; a session is not made.
  EXPECT_EQ(D().Logout() == 0, c.stillOpen && (D().Classic() || c.expected == 0));
  D().Disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ConnectAnswerTest,
    ::testing::Values(
        ConnectCase{"Accepted", Sealed("#10;ok;$"), ZELNET_OK, true},
        ConnectCase{"AcceptedBareField", Sealed("#10$"), ZELNET_OK, true},
        ConnectCase{"OtherStatus", Sealed("#12;no;$"), ZELNET_ERR_REFUSED, true},
        ConnectCase{"TenWithBlank", Sealed("#\"10 \";$"), ZELNET_ERR_REFUSED, true},
        ConnectCase{"LeadingZero", Sealed("#010;$"), ZELNET_ERR_REFUSED, true},
        ConnectCase{"NoFields", Sealed("# $"), ZELNET_ERR_REFUSED, true},
        ConnectCase{"ClosedWithoutAnswer", Reply{Answer::Close}, ZELNET_ERR_REFUSED, false},
        ConnectCase{"Unsealable", Reply{Answer::Raw, "#1;XYZ;$" + std::string(552, '\0')},
                    ZELNET_ERR_REFUSED, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Connect, PortAbove65535GivesOneWithoutReadingTheHost) {
  EXPECT_EQ(D().Connect(nullptr, 65536), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(D().Disconnect(), ZELNET_ERR_NOT_OPEN);  // a new client without a socket
  EXPECT_EQ(D().Find("x"), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(D().Connect(nullptr, INT_MAX), ZELNET_ERR_NO_ANSWER);
}

TEST(Connect, NullHostGivesOne) {
  EXPECT_EQ(D().Connect(nullptr, 80), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(D().Disconnect(), ZELNET_ERR_NOT_OPEN);
}

TEST(Connect, RefusedAndUnresolvableGiveOne) {
  uint16_t port = 0;
  zelnet::platform::CloseSocket(zelnet::test::ListenTcp("127.0.0.1", 0, port));
  EXPECT_EQ(D().Connect("127.0.0.1", port), ZELNET_ERR_NO_ANSWER);
  // The classic client keeps its socket until closed; a session that failed to open is not made.
  EXPECT_EQ(D().Disconnect(), D().Classic() ? ZELNET_OK : ZELNET_ERR_NOT_OPEN);
  EXPECT_EQ(D().Connect("no-such-host.invalid", 80), ZELNET_ERR_NO_ANSWER);
}

TEST(Connect, OverIPv6LoopbackBareAndInBrackets) {
  zelnet::test::ServerOptions six;
  six.address = "::1";
  TestServer server(six);
  if (!server.Listening()) GTEST_SKIP() << "no IPv6 loopback here";
  for (const char* host : {"::1", "[::1]"}) {
    EXPECT_EQ(D().Connect(host, server.Port()), ZELNET_OK) << host;
    EXPECT_EQ(D().Find("x"), ZELNET_OK) << host;
  }
  EXPECT_EQ(D().Disconnect(), ZELNET_OK);
}

TEST(Connect, OverlongHostNameGivesOne) {
  TestServer server;
  std::string longName(300, 'a');
  EXPECT_EQ(D().Connect(longName.c_str(), server.Port()), ZELNET_ERR_NO_ANSWER);
}

TEST(Connect, SecondConnectClosesTheFirstWithoutSending) {
  TestServer first, second;
  ASSERT_EQ(D().Connect("127.0.0.1", first.Port()), ZELNET_OK);
  ASSERT_EQ(D().Connect("127.0.0.1", second.Port()), ZELNET_OK);
  EXPECT_TRUE(first.WaitForClose(2000));
  EXPECT_EQ(first.Frames().size(), 1u);  // the connect request only
  EXPECT_EQ(D().Find("x"), 0);
  EXPECT_EQ(second.Requests().size(), 2u);
  D().Disconnect();
}

TEST_F(ExportsTest, DisconnectTwiceThenRequestsGiveOne) {
  EXPECT_EQ(D().Disconnect(), ZELNET_OK);
  EXPECT_EQ(D().Disconnect(), ZELNET_ERR_NOT_OPEN);
  EXPECT_TRUE(server.WaitForClose(2000));
  char id[ZELNET_HWID_BUFFER] = "junk";
  unsigned char data[4] = {9, 9, 9, 9};
  EXPECT_EQ(D().Find("x"), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(D().Login("x"), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(D().HardwareId(id), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(id[0], '\0');
  EXPECT_EQ(D().Logout(), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(D().Read(0, 4, data), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(D().Write(0, 4, data), ZELNET_ERR_NO_ANSWER);
}

// --- device requests ----------------------------------------------------------------------------

TEST_F(ExportsTest, RequestTexts) {
  struct Case {
    int32_t (zelnet::test::Driver::*call)(const char*);
    const char* text;
    std::string expected;
  };
  const std::string t247(247, 'k'), t248(248, 'k'), t300(300, 'k');
  const Case cases[] = {
      {&zelnet::test::Driver::Find, nullptr, "#tr;0;;$"},
      {&zelnet::test::Driver::Find, "a;b", "#tr;0;a;b;$"},
      {&zelnet::test::Driver::Find, "name with \"quotes\" #$", "#tr;0;name with \"quotes\" #$;$"},
      {&zelnet::test::Driver::Login, "secret", "#tr;1;secret;$"},
      {&zelnet::test::Driver::Login, t247.c_str(), "#tr;1;" + t247 + ";$"},
      {&zelnet::test::Driver::Login, t248.c_str(), "#tr;1;" + t248 + ";"},
      {&zelnet::test::Driver::Login, t300.c_str(), "#tr;1;" + t300.substr(0, 249)},
      {&zelnet::test::Driver::Find, "\x80\xff\x7f", "#tr;0;\x80\xff\x7f;$"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((D().*c.call)(c.text), 0);
    EXPECT_EQ(LastSent(), c.expected);
    EXPECT_LE(LastSent().size(), 255u);
  }
  char id[ZELNET_HWID_BUFFER];
  D().HardwareId(id);
  EXPECT_EQ(LastSent(), "#tr;2;guid;$");
  D().Logout();
  EXPECT_EQ(LastSent(), "#tr;6;close;$");
}

TEST_F(ExportsTest, TextAfterItsZeroByteIsNotSent) {
  const char text[] = {'a', 'b', '\0', 'c', 'd', '\0'};
  D().Find(text);
  EXPECT_EQ(LastSent(), "#tr;0;ab;$");
}

struct StatusCase {
  const char* name;
  Reply reply;
  int32_t expected;
  bool stillOpen;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class DeviceRequestReplyTest : public ExportsTest,
                               public ::testing::WithParamInterface<StatusCase> {};

TEST_P(DeviceRequestReplyTest, EachOfTheFourGives) {
  const StatusCase& c = GetParam();
  const std::pair<const char*, int32_t (*)()> calls[] = {
      {"find", [] { return D().Find("x"); }},
      {"login", [] { return D().Login("x"); }},
      {"hwid",
       [] {
         char id[ZELNET_HWID_BUFFER];
         return D().HardwareId(id);
       }},
      {"logout", [] { return D().Logout(); }},
  };
  for (const auto& [name, call] : calls) {
    ASSERT_EQ(D().Connect("127.0.0.1", server.Port()), ZELNET_OK);
    server.AnswerAll(c.reply);
    EXPECT_EQ(call(), c.expected) << name;
    EXPECT_EQ(StillOpen(), c.stillOpen) << name;
  }
}

const std::string Reply260 = "#0;" + std::string(256, 'B') + "$";

INSTANTIATE_TEST_SUITE_P(
    Replies, DeviceRequestReplyTest,
    ::testing::Values(
        StatusCase{"StatusZero", Sealed("#0;$"), 0, true},
        StatusCase{"NegativeStatus", Sealed("#-3;x$"), -3, true},
        StatusCase{"HexStatus", Sealed("#$1F;x$"), 31, true},
        StatusCase{"ServerSaysThirteen", Sealed("#13;ff$"), 13, true},
        StatusCase{"NotAnInteger", Sealed("#ok;$"), ZELNET_ERR_NO_ANSWER, false},
        StatusCase{"EnvelopeWithoutFields", Sealed("# $"), ZELNET_ERR_NO_ANSWER, false},
        StatusCase{"NotAnEnvelope", Sealed("0;$"), ZELNET_ERR_NO_ANSWER, false},
        StatusCase{"UnsealsToEmpty", Sealed(" \t\r\n"), ZELNET_ERR_NO_ANSWER, true},
        StatusCase{"LongerThan255", Sealed(Reply260), ZELNET_ERR_NO_ANSWER, false},
        StatusCase{"NoAnswerFrame", Reply{Answer::Raw, std::string(560, 'A')}, ZELNET_ERR_NO_ANSWER,
                   true},
        StatusCase{"PeerCloses", Reply{Answer::Close}, ZELNET_ERR_NO_ANSWER, false},
        StatusCase{"Unsealable", Reply{Answer::Raw, "#1;XYZ;$" + std::string(552, '\0')},
                   ZELNET_ERR_EXCHANGE, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ExportsTest, HardwareIdReplies) {
  struct Case {
    std::string reply;
    int32_t expected;
    std::string id;
    bool stillOpen;
  };
  const std::string id251(251, 'Z');
  const Case cases[] = {
      {"#0;ABC123;$", 0, "ABC123", true},
      {"#00;X$", 0, "X", true},
      {"#5;ABC$", 5, "", true},
      {"#0;$", 0, "", true},
      {"#0;\"quoted; id\";$", 0, "quoted; id", true},
      {"#0$", ZELNET_ERR_NO_ANSWER, "", false},  // status 0 without an identifier is not a success
      {"#0;" + id251 + "$", 0, id251, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(D().Connect("127.0.0.1", server.Port()), ZELNET_OK);
    server.AnswerAll(Sealed(c.reply));
    char id[ZELNET_HWID_BUFFER + 8];
    std::memset(id, '#', sizeof id);
    EXPECT_EQ(D().HardwareId(id), c.expected) << c.reply;
    EXPECT_EQ(std::string(id), c.id) << c.reply;
    EXPECT_EQ(id[ZELNET_HWID_BUFFER], '#') << "wrote past 252 bytes";
    EXPECT_EQ(StillOpen(), c.stillOpen) << c.reply;
  }
}

// --- memory -------------------------------------------------------------------------------------

TEST_F(ExportsTest, BoundsTest) {
  struct Case {
    int32_t address, length;
    bool passes;
  };
  const Case cases[] = {
      {896, 128, true}, {897, 128, false},    {0, 129, false},    {1023, 1, true},
      {1024, 1, false}, {1024, 0, true},      {-5, 10, true},     {INT_MAX, 1, false},
      {0, -1, true},    {INT_MIN, 128, true}, {2000, -976, true}, {0, INT_MIN, true},
  };
  server.AnswerAll(Sealed("#7;$"));
  unsigned char data[128] = {1};
  for (const Case& c : cases) {
    const std::size_t before = Sent().size();
    data[0] = 0x55;
    EXPECT_EQ(D().Read(c.address, c.length, data), c.passes ? 7 : ZELNET_ERR_ARGUMENTS)
        << c.address << "+" << c.length;
    EXPECT_EQ(data[0], 0) << "the empty text goes into dest first";
    EXPECT_EQ(Sent().size(), before + (c.passes ? 1 : 0));
    if (c.length > 0 && c.passes && c.address > -100) {
      EXPECT_EQ(D().Write(c.address, c.length, data), 7) << c.address << "+" << c.length;
    } else if (!c.passes || c.length <= 0) {
      EXPECT_EQ(D().Write(c.address, c.length, data), ZELNET_ERR_ARGUMENTS)
          << c.address << "+" << c.length;
    }
  }
}

TEST_F(ExportsTest, ReadRequestAndData) {
  struct Case {
    int32_t address, length;
    std::string field1;
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      {32, 16, std::string(32, '0'), std::vector<unsigned char>(16, 0)},
      {0, 2, "ABC", {0xAB, 0x0C}},
      {0, 2, "abcd", {0xAB, 0xCD}},
      {0, 2, "ABCDEF99", {0xAB, 0xCD}},
      {0, 4, "007F80FF", {0x00, 0x7F, 0x80, 0xFF}},
  };
  for (const Case& c : cases) {
    server.AnswerAll(Sealed("#0;" + c.field1 + ";$"));
    unsigned char data[128];
    std::memset(data, 0xEE, sizeof data);
    EXPECT_EQ(D().Read(c.address, c.length, data), 0) << c.field1;
    EXPECT_EQ(LastSent(),
              "#tr;4;" + std::to_string(c.address) + ";" + std::to_string(c.length) + ";$");
    EXPECT_EQ(std::vector<unsigned char>(data, data + c.length), c.bytes) << c.field1;
    EXPECT_EQ(data[c.length], 0xEE) << "nothing written after the bytes";
  }
}

TEST_F(ExportsTest, FullReadOf128Bytes) {
  std::string digits;
  for (int i = 0; i < 128; ++i)
    digits += "0123456789ABCDEF"[i % 16], digits += "FEDCBA9876543210"[i % 16];
  const std::string plain = "#0;" + digits + "$";
  // A four-digit key text fills all 560 bytes: no zero byte, and the final "$" is the frame's own.
  const std::string full = zelnet::SealMessageWith(plain, "1234");
  ASSERT_EQ(full.size(), zelnet::FrameSize);
  for (const Reply& reply : {Reply{Answer::Sealed, plain, "0"}, Reply{Answer::Sealed, plain, "98"},
                             Reply{Answer::Raw, full}}) {
    server.AnswerAll(reply);
    const std::string key = reply.keyText;
    unsigned char data[128] = {};
    ASSERT_EQ(D().Read(896, 128, data), 0) << key;
    EXPECT_EQ(data[0], 0x0F);
    EXPECT_EQ(data[127], 0xF0);
  }
}

TEST_F(ExportsTest, ReadRepliesThatFail) {
  struct Case {
    int32_t length;
    std::string reply;
    int32_t expected;
    bool stillOpen;
  };
  const Case cases[] = {
      {2, "#5;ABCD;$", 5, true},
      {2, "#0;AB;$", ZELNET_ERR_NO_ANSWER, false},    // too few digits
      {2, "#0;AG12;$", ZELNET_ERR_NO_ANSWER, false},  // not a digit
      {2, "#0;A B;$", ZELNET_ERR_NO_ANSWER, false},   // the blank splits the field
      {2, "#0$", ZELNET_ERR_NO_ANSWER, false},
      {0, "#0;$", 0, true},
      {0, "#0$", ZELNET_ERR_NO_ANSWER, false},  // field 1 is read even for no bytes
      {2, "#x;ABCD;$", ZELNET_ERR_NO_ANSWER, false},
      {2, "#13;ff$", 13, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(D().Connect("127.0.0.1", server.Port()), ZELNET_OK);
    server.AnswerAll(Sealed(c.reply));
    unsigned char data[8];
    std::memset(data, 0xEE, sizeof data);
    EXPECT_EQ(D().Read(0, c.length, data), c.expected) << c.reply;
    EXPECT_EQ(data[0], 0) << c.reply;
    EXPECT_EQ(data[1], 0xEE) << c.reply;
    EXPECT_EQ(StillOpen(), c.stillOpen) << c.reply;
  }
}

TEST_F(ExportsTest, WriteRequests) {
  const unsigned char two[] = {0x0A, 0xFF};
  const unsigned char four[] = {0x00, 0x7F, 0x80, 0xFF};
  EXPECT_EQ(D().Write(100, 2, two), 0);
  EXPECT_EQ(LastSent(), "#tr;5;100;2;0AFF;$");
  EXPECT_EQ(D().Write(0, 4, four), 0);
  EXPECT_EQ(LastSent(), "#tr;5;0;4;007F80FF;$");

  unsigned char block[128];
  for (int i = 0; i < 128; ++i) block[i] = static_cast<unsigned char>(i * 7);
  EXPECT_EQ(D().Write(896, 128, block), 0);
  const auto frame = server.Frames().back();
  EXPECT_LE(frame.raw.find('\0'), zelnet::MaxSealedText);  // one frame holds the largest write
  EXPECT_EQ(frame.plain.size(), 272u);

  server.AnswerAll(Sealed("#7;$"));
  EXPECT_EQ(D().Write(0, 1, two), 7);
  server.AnswerAll(Sealed("#13;ff$"));
  EXPECT_EQ(D().Write(0, 1, two), 13);
}

TEST_F(ExportsTest, WritesThatAreRefusedBeforeSending) {
  const unsigned char data[128] = {};
  const std::size_t before = Sent().size();
  EXPECT_EQ(D().Write(0, 0, data), ZELNET_ERR_ARGUMENTS);
  EXPECT_EQ(D().Write(0, -1, data), ZELNET_ERR_ARGUMENTS);
  EXPECT_EQ(D().Write(0, 4, nullptr), ZELNET_ERR_ARGUMENTS);
  // Long negative addresses would make a request that fits no frame.
  EXPECT_EQ(D().Write(-100, 128, data), ZELNET_ERR_ARGUMENTS);
  EXPECT_EQ(D().Write(-99999, 127, data), ZELNET_ERR_ARGUMENTS);
  EXPECT_EQ(Sent().size(), before);
  EXPECT_EQ(D().Write(-99, 128, data), 0);  // 272 characters: still one frame
}

// --- reasons ------------------------------------------------------------------------------------

TEST(Reasons, ForConnectsThatFail) {
  uint16_t port = 0;
  zelnet::platform::CloseSocket(zelnet::test::ListenTcp("127.0.0.1", 0, port));
  EXPECT_EQ(D().Connect("127.0.0.1", port), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(D().Reason(), "connection refused by 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(D().Connect("no-such-host.invalid", 80), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(D().Reason(), "no address for no-such-host.invalid");
  EXPECT_EQ(D().Connect("127.0.0.1", 65536), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(D().Reason(), "port 65536 is above 65535");

  TestServer server;
  server.SetHandler([](const std::string&) { return Sealed("#12;no;$"); });
  EXPECT_EQ(D().Connect("127.0.0.1", server.Port()), ZELNET_ERR_REFUSED);
  EXPECT_EQ(D().Reason(), "connect request not accepted");
  D().Disconnect();
}

TEST(Reasons, ForARequestAfterAConnectThatFailed) {
  uint16_t port = 0;
  zelnet::platform::CloseSocket(zelnet::test::ListenTcp("127.0.0.1", 0, port));
  EXPECT_EQ(D().Connect("127.0.0.1", port), ZELNET_ERR_NO_ANSWER);
  EXPECT_EQ(D().Find("x"), ZELNET_ERR_NO_ANSWER);
  // The classic client keeps what failed; no session was made.
  EXPECT_EQ(D().Reason(), D().Classic() ? "not connected: the last connect failed: connection "
                                          "refused by 127.0.0.1:" +
                                              std::to_string(port)
                                        : std::string("no session"));
  D().Disconnect();
}

TEST(Reasons, ForConnectRequestsThatFail) {
  std::string web = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
  web.resize(zelnet::FrameSize, ' ');
  const struct {
    const char* name;
    Reply answer;
    std::string reason;
  } cases[] = {
      {"Silent", Reply{Answer::Silent}, "no reply within 5 s to the connect request"},
      {"OtherProtocol", Reply{Answer::Raw, web},
       "the server's answer is not a frame of this protocol (is the port right?)"},
      {"Unsealable", Reply{Answer::Raw, "#1;XYZ;$" + std::string(552, '\0')},
       "the server's answer is not a frame of this protocol (is the port right?)"},
  };
  for (const auto& c : cases) {
    TestServer server;
    server.SetHandler([&](const std::string&) { return c.answer; });
    EXPECT_EQ(D().Connect("127.0.0.1", server.Port()), ZELNET_ERR_REFUSED) << c.name;
    EXPECT_EQ(D().Reason(), c.reason) << c.name;
    D().Disconnect();
  }
}

struct ReasonCase {
  const char* name;
  Reply reply;
  int32_t expected;
  std::string reason;  // the whole reason, or its beginning when it ends in "..."
};
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

class ReasonTest : public ExportsTest, public ::testing::WithParamInterface<ReasonCase> {};

const std::string Secret = "login-text-7Q";

TEST_P(ReasonTest, LoginGivesTheReasonWithoutItsText) {
  const ReasonCase& c = GetParam();
  server.AnswerAll(c.reply);
  EXPECT_EQ(D().Login(Secret.c_str()), c.expected);
  const std::string reason = D().Reason();
  if (c.reason.size() > 3 && c.reason.ends_with("...")) {
    EXPECT_EQ(reason.substr(0, c.reason.size() - 3), c.reason.substr(0, c.reason.size() - 3));
  } else {
    EXPECT_EQ(reason, c.reason);
  }
  EXPECT_EQ(reason.find(Secret), std::string::npos) << reason;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReasonTest,
    ::testing::Values(
        ReasonCase{"DeviceStatus", Sealed("#3;" + Secret + "$"), 3, "device status 3"},
        ReasonCase{"SilentServer", Reply{Answer::Silent}, ZELNET_ERR_NO_ANSWER,
                   "no reply within 5 s"},
        ReasonCase{"PeerCloses", Reply{Answer::Close}, ZELNET_ERR_NO_ANSWER,
                   "connection closed by the server"},
        ReasonCase{"Unsealable", Reply{Answer::Raw, "#1;" + Secret + ";$" + std::string(540, '\0')},
                   ZELNET_ERR_EXCHANGE, "reply could not be unsealed: ..."},
        ReasonCase{"StatusNotAnInteger", Sealed("#" + Secret + ";$"), ZELNET_ERR_NO_ANSWER,
                   "reply status is not an integer"},
        ReasonCase{"NotAnEnvelope", Sealed(Secret), ZELNET_ERR_NO_ANSWER,
                   "reply is not an envelope"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ExportsTest, ReasonsOfArgumentsAndOfALaterSuccess) {
  unsigned char data[128] = {};
  EXPECT_EQ(D().Read(897, 128, data), ZELNET_ERR_ARGUMENTS);
  EXPECT_EQ(D().Reason(), "address 897 + length 128 is past 1024");
  EXPECT_EQ(D().Write(0, 129, data), ZELNET_ERR_ARGUMENTS);
  EXPECT_EQ(D().Reason(), "length 129 is above 128");
  // A success leaves the reason of the last failure in place.
  EXPECT_EQ(D().Find("x"), ZELNET_OK);
  EXPECT_EQ(D().Reason(), "length 129 is above 128");
}

// --- peers that go away -------------------------------------------------------------------------

TEST_F(ExportsTest, PeerGoneNeverKillsTheHost) {
  server.AnswerAll(Reply{Answer::Close});
  EXPECT_EQ(D().Find("x"), ZELNET_ERR_NO_ANSWER);
  // Sending into a connection the peer has closed must not raise SIGPIPE.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(D().Find("x"), ZELNET_ERR_NO_ANSWER);
  unsigned char data[4] = {1, 2, 3, 4};
  EXPECT_EQ(D().Write(0, 4, data), ZELNET_ERR_NO_ANSWER);
}

}  // namespace
