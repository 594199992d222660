// The request handler without sockets: plain request in, plain reply (or none) out.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "tools/devsim/Device.h"
#include "tools/devsim/LoginBudget.h"

namespace zelnet::devsim {
namespace {

constexpr const char* Secret = "open-sesame";

DeviceConfig TestConfig() {
  DeviceConfig config;
  config.name = "bench7";
  config.hardwareId = "ZN-TEST-0042";
  config.secret = Secret;
  return config;
}

// Memory byte i holds i mod 256, so every read shows where it came from.
Memory Ramp() {
  Memory memory;
  for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i);
  return memory;
}

std::string RampHex(std::size_t address, std::size_t length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (std::size_t i = address; i < address + length; ++i) {
    hex += digits[(i & 0xFF) >> 4];
    hex += digits[i & 0x0F];
  }
  return hex;
}

struct Case {
  const char* name;
  std::string request;
  bool loggedIn;  // session state before the request
  Outcome::Action action;
  std::string reply;  // expected plain reply (Reply only)
  bool loggedInAfter;
};

constexpr auto Reply = Outcome::Action::Reply;
constexpr auto NoReply = Outcome::Action::NoReply;
constexpr auto Reject = Outcome::Action::Reject;

void PrintTo(const Case& c, std::ostream* out) { *out << c.request; }

class devsimHandler : public ::testing::TestWithParam<Case> {};

TEST_P(devsimHandler, AnswersRequest) {
  const Case& c = GetParam();
  Device device(TestConfig(), Ramp());
  Session session{c.loggedIn};
  std::string reply = "left over from an earlier request";
  const Outcome outcome = device.Handle(session, c.request, reply);
  EXPECT_EQ(outcome.action, c.action);
  if (c.action == Reply) {
    EXPECT_EQ(reply, c.reply);
    // The status the server logs is field 0 of what it sends.
    EXPECT_EQ(std::to_string(outcome.status), reply.substr(1, reply.find(';') - 1));
  }
  EXPECT_EQ(session.loggedIn, c.loggedInAfter);
  if (c.request.rfind("#tr;5;", 0) != 0) {
    EXPECT_EQ(device.Contents(), Ramp());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, devsimHandler,
    ::testing::Values(
        Case{"Connect", "#tr;8;conn;$", false, Reply, "#10;ok;$", false},
        Case{"KeepAlive", "#tr;7;conn;$", true, NoReply, "", true},
        Case{"FindName", "#tr;0;bench7;$", false, Reply, "#0;$", false},
        Case{"FindOtherName", "#tr;0;bench8;$", false, Reply, "#2;$", false},
        Case{"FindNameIsCaseSensitive", "#tr;0;BENCH7;$", false, Reply, "#2;$", false},
        Case{"FindEmpty", "#tr;0;;$", false, Reply, "#2;$", false},
        Case{"FindNameWithMoreFields", "#tr;0;bench7;x;$", false, Reply, "#2;$", false},
        Case{"FindQuotedName", "#tr;0;\"bench7\";$", false, Reply, "#2;$", false},
        Case{"FindWithoutText", "#tr;0$", false, Reply, "#5;$", false},
        Case{"LoginRight", "#tr;1;open-sesame;$", false, Reply, "#0;$", true},
        Case{"LoginWrong", "#tr;1;open-sesam;$", false, Reply, "#4;$", false},
        Case{"LoginLonger", "#tr;1;open-sesamee;$", false, Reply, "#4;$", false},
        Case{"LoginEmpty", "#tr;1;;$", false, Reply, "#4;$", false},
        Case{"LoginWrongDropsEarlierLogin", "#tr;1;guess;$", true, Reply, "#4;$", false},
        Case{"LoginSecretThenMoreFields", "#tr;1;open-sesame;x;$", false, Reply, "#4;$", false},
        Case{"LoginWithoutText", "#tr;1$", true, Reply, "#5;$", false},
        Case{"HardwareId", "#tr;2;guid;$", false, Reply, "#0;ZN-TEST-0042;$", false},
        Case{"Logout", "#tr;6;close;$", true, Reply, "#0;$", false},
        Case{"LogoutWhenNotLoggedIn", "#tr;6;close;$", false, Reply, "#0;$", false},
        // Memory requests need a login, whatever else is wrong with them.
        Case{"ReadWithoutLogin", "#tr;4;0;16;$", false, Reply, "#3;$", false},
        Case{"ReadMalformedWithoutLogin", "#tr;4;x;$", false, Reply, "#3;$", false},
        Case{"WriteWithoutLogin", "#tr;5;0;1;FF;$", false, Reply, "#3;$", false},
        Case{"ReadFirstBytes", "#tr;4;0;4;$", true, Reply, "#0;00010203;$", true},
        Case{"ReadLastFullPiece", "#tr;4;896;128;$", true, Reply, "#0;" + RampHex(896, 128) + ";$",
             true},
        Case{"ReadLastByte", "#tr;4;1023;1;$", true, Reply, "#0;FF;$", true},
        Case{"ReadPastEnd", "#tr;4;897;128;$", true, Reply, "#6;$", true},
        Case{"ReadAtEnd", "#tr;4;1024;1;$", true, Reply, "#6;$", true},
        Case{"ReadTooLong", "#tr;4;0;129;$", true, Reply, "#6;$", true},
        Case{"ReadNothing", "#tr;4;0;0;$", true, Reply, "#6;$", true},
        Case{"ReadNegativeLength", "#tr;4;4;-1;$", true, Reply, "#6;$", true},
        Case{"ReadNegativeAddress", "#tr;4;-1;1;$", true, Reply, "#6;$", true},
        Case{"ReadHugeAddress", "#tr;4;2147483647;1;$", true, Reply, "#6;$", true},
        Case{"ReadAddressNotANumber", "#tr;4;zero;1;$", true, Reply, "#5;$", true},
        Case{"ReadLengthNotANumber", "#tr;4;0;1x;$", true, Reply, "#5;$", true},
        Case{"ReadLengthMissing", "#tr;4;0$", true, Reply, "#5;$", true},
        // The integer rule of the message layer reads numbers, hexadecimal forms included.
        Case{"ReadHexAddress", "#tr;4;$10;2;$", true, Reply, "#0;1011;$", true},
        Case{"WriteMissingData", "#tr;5;0;1;$", true, Reply, "#5;$", true},
        Case{"WriteDataTooShort", "#tr;5;0;2;FF;$", true, Reply, "#5;$", true},
        Case{"WriteDataTooLong", "#tr;5;0;1;FFFF;$", true, Reply, "#5;$", true},
        Case{"WriteDataOdd", "#tr;5;0;2;FFF;$", true, Reply, "#5;$", true},
        Case{"WriteDataNotHex", "#tr;5;0;2;FG00;$", true, Reply, "#5;$", true},
        Case{"WriteDataWithSign", "#tr;5;0;1;+F;$", true, Reply, "#5;$", true},
        Case{"WritePastEnd", "#tr;5;1023;2;0000;$", true, Reply, "#6;$", true},
        Case{"WriteNothing", "#tr;5;0;0;;$", true, Reply, "#6;$", true},
        Case{"UnknownKind", "#tr;3;x;$", false, Reply, "#5;$", false},
        Case{"KindOfTwoDigits", "#tr;10;x;$", false, Reply, "#5;$", false},
        Case{"NotTr", "#rt;2;guid;$", false, Reply, "#5;$", false},
        Case{"OneField", "#tr$", false, Reply, "#5;$", false},
        Case{"NoField", "# $", false, Reply, "#5;$", false},
        Case{"NotAnEnvelope", "tr;2;guid", true, Reject, "", true},
        Case{"EnvelopeCutBeforeDollar", "#tr;1;open-sesame;", false, Reject, "", false},
        Case{"Empty", "", false, Reject, "", false}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

class devsimMemory : public ::testing::Test {
 protected:
  Outcome Send(const std::string& request) { return device_.Handle(session_, request, reply_); }

  std::vector<Memory> persisted_;
  bool persistWorks_ = true;
  Device device_{[this] {
                   DeviceConfig config = TestConfig();
                   config.persist = [this](const Memory& memory) {
                     persisted_.push_back(memory);
                     return SavedIf(persistWorks_);
                   };
                   return config;
                 }(),
                 Ramp()};
  Session session_{true};
  std::string reply_;
};

TEST_F(devsimMemory, WriteThenReadBack) {
  ASSERT_EQ(Send("#tr;5;100;3;0AFF7f;$").status, StatusOk);
  EXPECT_EQ(reply_, "#0;$");
  ASSERT_EQ(Send("#tr;4;99;5;$").status, StatusOk);
  EXPECT_EQ(reply_, "#0;630AFF7F67;$");  // lowercase digits in, uppercase out
}

TEST_F(devsimMemory, FullPieceAtTheTop) {
  std::string hex(256, 'E');
  ASSERT_EQ(Send("#tr;5;896;128;" + hex + ";$").status, StatusOk);
  Memory expected = Ramp();
  std::fill(expected.begin() + 896, expected.end(), 0xEE);
  EXPECT_EQ(device_.Contents(), expected);
}

TEST_F(devsimMemory, EveryAcknowledgedWriteWasPersistedFirst) {
  ASSERT_EQ(Send("#tr;5;0;1;AA;$").status, StatusOk);
  ASSERT_EQ(Send("#tr;5;1023;1;BB;$").status, StatusOk);
  ASSERT_EQ(persisted_.size(), 2u);
  EXPECT_EQ(persisted_[0][0], 0xAA);
  EXPECT_EQ(persisted_[0][1023], 0xFF);
  EXPECT_EQ(persisted_[1], device_.Contents());
}

TEST_F(devsimMemory, RefusedWritesChangeNothingAndPersistNothing) {
  for (const char* request :
       {"#tr;5;0;2;AA;$", "#tr;5;1023;2;AAAA;$", "#tr;5;0;2;AAZZ;$", "#tr;5;x;1;AA;$"}) {
    EXPECT_NE(Send(request).status, StatusOk) << request;
  }
  EXPECT_TRUE(persisted_.empty());
  EXPECT_EQ(device_.Contents(), Ramp());
}

TEST_F(devsimMemory, FailedPersistRollsBackAndIsNotAcknowledged) {
  persistWorks_ = false;
  EXPECT_EQ(Send("#tr;5;10;2;0000;$").status, StatusStorageFailed);
  EXPECT_EQ(reply_, "#7;$");
  EXPECT_EQ(device_.Contents(), Ramp());
}

// After a failed flush nothing is acknowledged again: the group is refused when the file kept its
// old contents, and left unanswered but applied when the file holds it already, so that memory
// and file agree; later groups are refused without a save.
TEST_F(devsimMemory, AFailedFlushEndsEveryAcknowledgement) {
  const struct {
    SaveResult failure;
    int32_t status;
    bool applied;
  } cases[] = {{SaveResult::FlushFailedBefore, StatusStorageFailed, false},
               {SaveResult::FlushFailedAfter, NoAnswer, true}};
  for (const auto& c : cases) {
    Device device(
        [&] {
          DeviceConfig config = TestConfig();
          config.persist = [&](const Memory&) { return c.failure; };
          return config;
        }(),
        Ramp());
    PendingWrite write;
    std::string reply;
    ASSERT_EQ(device.Handle(session_, "#tr;5;0;1;AA;$", reply, &write).action,
              Outcome::Action::Commit);
    EXPECT_EQ(device.Commit(std::span(&write, 1)), c.status);
    EXPECT_TRUE(device.DurabilityLost());
    EXPECT_EQ(device.Contents()[0], c.applied ? 0xAA : Ramp()[0]);
    PendingWrite later = write;
    later.data[0] = 0xBB;
    EXPECT_EQ(device.Commit(std::span(&later, 1)), StatusStorageFailed);
    EXPECT_EQ(device.Contents()[0], c.applied ? 0xAA : Ramp()[0]);
  }
}

// Writes held back for a group commit: none is applied before Commit; the group costs one save,
// later writes of the group win where they overlap, and a failed save applies none of them.
TEST_F(devsimMemory, DeferredWritesAreAppliedByOneSaveOrNotAtAll) {
  PendingWrite first, second;
  std::string reply;
  ASSERT_EQ(device_.Handle(session_, "#tr;5;0;2;AAAA;$", reply, &first).action,
            Outcome::Action::Commit);
  ASSERT_EQ(device_.Handle(session_, "#tr;5;1;2;BBBB;$", reply, &second).action,
            Outcome::Action::Commit);
  EXPECT_EQ(device_.Contents(), Ramp());
  const PendingWrite group[] = {first, second};
  persistWorks_ = false;
  EXPECT_EQ(device_.Commit(group), StatusStorageFailed);
  EXPECT_EQ(device_.Contents(), Ramp());
  persistWorks_ = true;
  EXPECT_EQ(device_.Commit(group), StatusOk);
  ASSERT_EQ(persisted_.size(), 2u);  // the failed save and the one that worked
  Memory expected = Ramp();
  expected[0] = 0xAA;
  expected[1] = expected[2] = 0xBB;
  EXPECT_EQ(persisted_[1], expected);
  EXPECT_EQ(device_.Contents(), expected);
}

TEST(devsimLogin, NoSecretAcceptsEveryLogin) {
  DeviceConfig config = TestConfig();
  config.secret.reset();
  Device device(config);
  for (const char* request : {"#tr;1;anything;$", "#tr;1;;$", "#tr;1;a;b;$"}) {
    Session session;
    std::string reply;
    EXPECT_EQ(device.Handle(session, request, reply).status, StatusOk) << request;
    EXPECT_TRUE(session.loggedIn);
  }
}

TEST(devsimLogin, SessionsAreSeparate) {
  Device device(TestConfig());
  Session first, second;
  std::string reply;
  ASSERT_EQ(device.Handle(first, "#tr;1;open-sesame;$", reply).status, StatusOk);
  EXPECT_EQ(device.Handle(first, "#tr;4;0;1;$", reply).status, StatusOk);
  EXPECT_EQ(device.Handle(second, "#tr;4;0;1;$", reply).status, StatusLoginRequired);
}

TEST(devsimConstantTimeEquals, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abd", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("ab", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abcd", "abc"));
  EXPECT_FALSE(ConstantTimeEquals(std::string("abc\0", 4), "abc"));
  EXPECT_FALSE(ConstantTimeEquals("", "abc"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
}

TEST(devsimUsableText, OnlyTextsThatSurviveFieldSplitting) {
  EXPECT_TRUE(Device::UsableRequestText("open-sesame"));
  EXPECT_TRUE(Device::UsableRequestText("a\"b"));  // a quote inside a field is an ordinary byte
  EXPECT_TRUE(Device::UsableRequestText(std::string(247, 'x')));
  EXPECT_FALSE(Device::UsableRequestText(std::string(248, 'x')));
  EXPECT_FALSE(Device::UsableRequestText(""));
  EXPECT_FALSE(Device::UsableRequestText("two words"));
  EXPECT_FALSE(Device::UsableRequestText("a;b"));
  EXPECT_FALSE(Device::UsableRequestText("tab\there"));
  EXPECT_FALSE(Device::UsableRequestText("\"quoted\""));
  EXPECT_FALSE(Device::UsableRequestText(std::string("zero\0byte", 9)));
  EXPECT_TRUE(Device::UsableHardwareId(std::string(250, 'H')));
  EXPECT_FALSE(Device::UsableHardwareId(std::string(251, 'H')));
  EXPECT_FALSE(Device::UsableHardwareId("ZN 1"));
}

}  // namespace
}  // namespace zelnet::devsim

namespace zelnet::devsim {
namespace {

// The budget's clock given by the test: a window of one period from the first refusal, a block of
// one period once it is used up (told once), then a fresh window; addresses apart.
TEST(devsimLoginBudget, CountsAWindowBlocksOnePeriodAndTellsOnce) {
  using std::chrono::seconds;
  LoginBudget budget(3, std::chrono::milliseconds(60000));
  const LoginBudget::Clock::time_point t0{};
  EXPECT_FALSE(budget.Refused("a", t0));
  EXPECT_FALSE(budget.Refused("a", t0 + seconds(61)));  // the first window is over: one again
  EXPECT_FALSE(budget.Refused("a", t0 + seconds(62)));
  EXPECT_TRUE(budget.Admits("a", t0 + seconds(63)));
  EXPECT_TRUE(budget.Refused("a", t0 + seconds(63)));
  EXPECT_FALSE(budget.Admits("a", t0 + seconds(63)));
  EXPECT_TRUE(budget.Admits("b", t0 + seconds(63)));
  EXPECT_FALSE(budget.Refused("a", t0 + seconds(64)));  // told once per block
  EXPECT_FALSE(budget.Admits("a", t0 + seconds(122)));
  EXPECT_TRUE(budget.Admits("a", t0 + seconds(123)));
  LoginBudget off(0, std::chrono::milliseconds(60000));
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(off.Refused("a", t0));
  EXPECT_TRUE(off.Admits("a", t0));
}

}  // namespace
}  // namespace zelnet::devsim
