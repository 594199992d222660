// Faults changed while serving: the command line's faults as rules, each request kind's options
// made from the rules that name it, and the same draws as before for the same seed.
#include <gtest/gtest.h>

#include "tools/devsim/Observer.h"

namespace zelnet::devsim {
namespace {

constexpr uint32_t Bit(Kind kind) { return FaultOptions::Bit(kind); }

const FaultOptions& For(const LiveFaults& live, Kind kind) {
  return live.Current()->byKind[static_cast<std::size_t>(kind)];
}

TEST(devsimLiveFaults, CommandLineFaultsBecomeRulesThatReadBackTheSame) {
  FaultOptions given;
  for (const char* text : {"delay:20~5", "drop:0.125", "split:7", "garble:0.25", "duplicate:1"})
    ParseFault(text, given);
  ParseFaultKinds("hwid,read", given);
  const LiveFaults live(given);
  std::vector<std::string> texts;
  for (const FaultRule& rule : live.Rules()) {
    EXPECT_EQ(rule.kinds, Bit(Kind::HardwareId) | Bit(Kind::Read)) << rule.fault;
    texts.push_back(rule.fault);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"delay:20~5", "drop:0.125", "split:7", "garble:0.25",
                                             "duplicate:1"}));
  const FaultOptions& hwid = For(live, Kind::HardwareId);
  EXPECT_EQ(hwid.delay.count(), 20);
  EXPECT_EQ(hwid.jitter.count(), 5);
  EXPECT_EQ(hwid.drop, 0.125);
  EXPECT_EQ(hwid.split->count(), 7);
  EXPECT_EQ(hwid.garble, 0.25);
  EXPECT_EQ(hwid.duplicate, 1);
  EXPECT_FALSE(For(live, Kind::Write).Any());
  EXPECT_TRUE(LiveFaults(FaultOptions{}).Rules().empty());
}

TEST(devsimLiveFaults, EachKindTakesTheRulesThatNameItTheLaterValueWinning) {
  LiveFaults live(FaultOptions{});
  live.Replace({{"garble:1", Bit(Kind::HardwareId)},
                {"drop:0.5", Bit(Kind::HardwareId) | Bit(Kind::Read)},
                {"garble:0.5", Bit(Kind::HardwareId)}});
  EXPECT_EQ(For(live, Kind::HardwareId).garble, 0.5);
  EXPECT_EQ(For(live, Kind::HardwareId).drop, 0.5);
  EXPECT_EQ(For(live, Kind::Read).drop, 0.5);
  EXPECT_EQ(For(live, Kind::Read).garble, 0);
  for (Kind untouched : {Kind::Connect, Kind::Find, Kind::Login, Kind::Write, Kind::Logout,
                         Kind::KeepAlive, Kind::Unknown})
    EXPECT_FALSE(For(live, untouched).Any()) << KindName(untouched);
}

TEST(devsimLiveFaults, ARuleThatDoesNotParseChangesNothing) {
  LiveFaults live(FaultOptions{});
  live.Replace({{"close:1", Bit(Kind::Read)}});
  const uint64_t version = live.Version();
  const auto table = live.Current();
  for (const FaultRule& bad :
       {FaultRule{"garble:2", Bit(Kind::Read)}, FaultRule{"melt:1", Bit(Kind::Read)},
        FaultRule{"drop:1", 0}, FaultRule{"drop:1", Bit(Kind::KeepAlive)}}) {
    EXPECT_THROW(live.Replace({{"drop:1", Bit(Kind::Write)}, bad}), FaultSyntaxError) << bad.fault;
    EXPECT_EQ(live.Version(), version);
    EXPECT_EQ(live.Current(), table);
    ASSERT_EQ(live.Rules().size(), 1u);
    EXPECT_EQ(live.Rules()[0].fault, "close:1");
  }
}

// With --http the server draws from the live table: for the same seed and connection, the same
// faults as from the command line's options alone.
TEST(devsimLiveFaults, TheSameSeedDrawsTheSameFaultsAsTheCommandLine) {
  FaultOptions given;
  for (const char* text : {"delay:30~10", "drop:0.2", "garble:0.3", "duplicate:0.4"})
    ParseFault(text, given);
  ParseFaultKinds("hwid,read,write", given);
  const LiveFaults live(given);
  const auto table = live.Current();
  FaultDice plain(given, 42, 3), following(table->byKind[0], 42, 3);
  const Kind kinds[] = {Kind::HardwareId, Kind::Find, Kind::Read,   Kind::Write,
                        Kind::Login,      Kind::Read, Kind::Connect};
  for (int round = 0; round < 50; ++round)
    for (Kind kind : kinds) {
      following.Use(table->byKind[static_cast<std::size_t>(kind)]);
      const FaultDraw a = plain.Draw(kind), b = following.Draw(kind);
      ASSERT_EQ(a.Describe(), b.Describe()) << "round " << round << ", " << KindName(kind);
    }
}

}  // namespace
}  // namespace zelnet::devsim
