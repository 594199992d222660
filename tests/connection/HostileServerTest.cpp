// Servers that misbehave: every export comes back with a code within its waits, and the exchange
// after it either works or reports cleanly. (Answers to keep-alives: see the keep-alive tests.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ZelNetClient.h"
#include "tests/support/Drivers.h"
#include "tests/support/TestServer.h"
#include "transport/NetProtocol.h"

namespace {

using zelnet::test::Answer;
using zelnet::test::Reply;
using zelnet::test::TestServer;
using Clock = std::chrono::steady_clock;

zelnet::test::Driver& D() { return zelnet::test::Exports(); }

// The receive wait plus a generous margin for a loaded machine.
constexpr auto Bound = std::chrono::seconds(12);

const std::string Good = "#0;" + std::string(256, '5') + "$";  // a full 128-byte read reply

struct HostileCase {
  const char* name;
  Reply reply;
  int32_t expected;
  int32_t next;  // the result of an ordinary read right after
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::string Frame(const std::string& plain) { return zelnet::test::SealedFrame(plain); }

// A frame whose length header claims 0xFFFFFFFF bytes (the header follows "#7;").
std::string HugeHeader(std::string frame) {
  for (std::size_t i = 3; i < 11; ++i) frame[i] = 'F';
  return frame;
}

class HostileServerTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileServerTest, ReadComesBackAndTheNextExchangeIsClean) {
  const HostileCase& c = GetParam();
  TestServer server;
  int calls = 0;
  server.SetHandler([&](const std::string& request) {
    if (request == "#tr;8;conn;$" || request == "#tr;7;conn;$") return TestServer::Default(request);
    return ++calls == 1 ? c.reply : Reply{Answer::Sealed, Good};
  });
  ASSERT_EQ(D().Connect("127.0.0.1", server.Port()), ZELNET_OK);
  unsigned char data[128];
  auto start = Clock::now();
  EXPECT_EQ(D().Read(0, 128, data), c.expected);
  EXPECT_LT(Clock::now() - start, Bound);
  ASSERT_TRUE(server.WaitForAnswered(2, 20000));  // whatever else was coming, came
  start = Clock::now();
  EXPECT_EQ(D().Read(0, 128, data), c.next);
  EXPECT_LT(Clock::now() - start, Bound);
  if (c.next == 0) {
    EXPECT_EQ(data[127], 0x55);
  }
  D().Disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HostileServerTest,
    ::testing::Values(
        HostileCase{"OneByteAtATime", {Answer::ByteByByte, Good}, ZELNET_OK, ZELNET_OK},
        HostileCase{"StallsHalfWay",
                    {Answer::Stall, Good, "7", 280},
                    ZELNET_ERR_EXCHANGE,
                    ZELNET_ERR_NO_ANSWER},
        HostileCase{"StallsAfterTheText", {Answer::Stall, Good, "7", 558}, ZELNET_OK, ZELNET_OK},
        HostileCase{"ClosesMidFrame",
                    {Answer::CloseMidFrame, Good, "7", 300},
                    ZELNET_ERR_EXCHANGE,
                    ZELNET_ERR_NO_ANSWER},
        HostileCase{
            "ClosesBeforeAnything", {Answer::Close}, ZELNET_ERR_NO_ANSWER, ZELNET_ERR_NO_ANSWER},
        HostileCase{"Resets", {Answer::Reset}, ZELNET_ERR_NO_ANSWER, ZELNET_ERR_NO_ANSWER},
        HostileCase{"Frame559", {Answer::Raw, Frame(Good).substr(0, 559)}, ZELNET_OK, ZELNET_OK},
        HostileCase{"Frame561", {Answer::Raw, Frame(Good) + "$"}, ZELNET_OK, ZELNET_OK},
        HostileCase{
            "TwoFramesAtOnce", {Answer::Raw, Frame(Good) + Frame("#9;$")}, ZELNET_OK, ZELNET_OK},
        HostileCase{"FloodOfGarbage",
                    {Answer::Raw, std::string(32 * 1024, 'X')},
                    ZELNET_ERR_NO_ANSWER,
                    ZELNET_OK},
        HostileCase{"FloodOfZeros",
                    {Answer::Raw, std::string(32 * 1024, '\0')},
                    ZELNET_ERR_NO_ANSWER,
                    ZELNET_OK},
        HostileCase{"FloodOfHashes",
                    {Answer::Raw, std::string(64 * 1024, '#')},
                    ZELNET_ERR_EXCHANGE,
                    ZELNET_ERR_NO_ANSWER},
        HostileCase{"KeyTextOfAKilobyte",
                    {Answer::Raw, std::string("#").append(1024, '9').append(";00;$")},
                    ZELNET_ERR_EXCHANGE,
                    ZELNET_ERR_NO_ANSWER},
        HostileCase{"HugeDeclaredLength",
                    {Answer::Raw, HugeHeader(Frame("#0;$"))},
                    ZELNET_ERR_NO_ANSWER,
                    ZELNET_ERR_NO_ANSWER},
        // The unanswered read's reply stays owed, so the next read's reply is taken for it.
        HostileCase{"Silent", {Answer::Silent}, ZELNET_ERR_NO_ANSWER, ZELNET_ERR_NO_ANSWER}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
