// The 560-byte frame: its layout, the text a received frame carries, and the assembler fed with
// the frame in pieces (split at every offset, and cut short at every length).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/Errors.h"
#include "transport/Frame.h"
#include "transport/NetProtocol.h"

namespace zelnet {
namespace {

using Rule = FrameAssembler::Rule;

std::string AsString(const Frame& f) { return std::string(f.begin(), f.end()); }

Frame Garbage() {
  Frame f;
  f.fill('\x5A');
  return f;
}

class BuildFrameLayout : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BuildFrameLayout, TextZeroFillAndEnd) {
  const std::size_t n = GetParam();
  std::string text(n, '\0');
  for (std::size_t i = 0; i < n; ++i) text[i] = "#0123456789ABCDEF;$"[i % 19];
  Frame frame = Garbage();  // every byte must be written
  BuildFrame(text, frame);
  const std::string bytes = AsString(frame);
  EXPECT_EQ(bytes.substr(0, n), text);
  EXPECT_EQ(bytes[n], '\0');
  EXPECT_EQ(bytes.substr(n + 1, 558 - n), std::string(558 - n, '\x41'));
  EXPECT_EQ(bytes[559], '\x24');
}

INSTANTIATE_TEST_SUITE_P(Lengths, BuildFrameLayout,
                         ::testing::Values(0, 1, 13, 45, 46, 525, 557, 558));

TEST(BuildFrame, SealedTextOf45Characters) {
  const std::string sealed = SealMessageWith("#tr;7;conn;$", "7");
  ASSERT_EQ(sealed.size(), 45u);
  Frame frame = Garbage();
  BuildFrame(sealed, frame);
  for (std::size_t i = 0; i < FrameSize; ++i) {
    SCOPED_TRACE(i);
    if (i < 45) {
      EXPECT_EQ(frame[i], sealed[i]);
    } else if (i == 45) {
      EXPECT_EQ(frame[i], '\0');
    } else if (i < 559) {
      EXPECT_EQ(frame[i], '\x41');
    } else {
      EXPECT_EQ(frame[i], '\x24');
    }
  }
}

TEST(BuildFrame, SealedTextOf558CharactersHasNoFill) {
  const std::string sealed = SealMessageWith(std::string(272, 'w'), "42");
  ASSERT_EQ(sealed.size(), 558u);
  Frame frame = Garbage();
  BuildFrame(sealed, frame);
  EXPECT_EQ(AsString(frame), sealed + '\0' + '\x24');
}

TEST(BuildFrame, TooLongIsRefusedAndFrameUntouched) {
  for (std::size_t n : {559u, 560u, 590u, 2000u}) {
    SCOPED_TRACE(n);
    Frame frame = Garbage();
    EXPECT_THROW(BuildFrame(std::string(n, 'x'), frame), EFrameError);
    EXPECT_EQ(frame, Garbage());
  }
}

TEST(ReceivedText, UpToTheFirstZeroByte) {
  Frame frame;
  frame.fill('A');
  frame[0] = '#';
  frame[10] = '\0';
  frame[20] = '\0';
  EXPECT_EQ(ReceivedText(frame), "#AAAAAAAAA");

  frame[0] = '\0';
  EXPECT_EQ(ReceivedText(frame), "");
}

TEST(ReceivedText, WholeFrameWhenNoZeroByteAndLastByteIsDollar) {
  Frame frame;
  frame.fill('A');
  frame[0] = '#';
  frame[559] = 'Z';
  const std::string_view text = ReceivedText(frame);
  ASSERT_EQ(text.size(), FrameSize);
  EXPECT_EQ(text.back(), '$');
  EXPECT_EQ(frame[559], '$');

  // A zero byte at offset 559 is overwritten before the search, so it does not count.
  frame[559] = '\0';
  EXPECT_EQ(ReceivedText(frame).size(), FrameSize);
}

// A server's reply frames: the zero byte after a short sealed text, after the longest one,
// and none at all.
struct ReplyFrame {
  const char* name;
  std::string plain;
  std::string keyText;
  bool withZero;
};

void PrintTo(const ReplyFrame& c, std::ostream* os) { *os << c.name; }

class Assembler : public ::testing::TestWithParam<ReplyFrame> {
 protected:
  void SetUp() override {
    sealed = SealMessageWith(GetParam().plain, GetParam().keyText);
    BuildFrame(sealed, wire);
    if (!GetParam().withZero) wire[sealed.size()] = 'A';
    // ReplyText completes just after the zero byte, or at the full frame.
    replyEnd = GetParam().withZero ? sealed.size() + 1 : FrameSize;
  }
  const char* At(std::size_t offset) const { return wire.data() + offset; }

  std::string sealed;
  Frame wire;
  std::size_t replyEnd = 0;
};

TEST_P(Assembler, ReplyTextInTwoPiecesAtEveryOffset) {
  for (std::size_t k = 0; k <= FrameSize; ++k) {
    SCOPED_TRACE(k);
    FrameAssembler a(Rule::ReplyText);
    const std::size_t first = a.Feed(At(0), k);
    ASSERT_EQ(first, std::min(k, replyEnd));
    ASSERT_EQ(a.Complete(), k >= replyEnd);
    if (!a.Complete()) {
      ASSERT_EQ(a.Feed(At(first), FrameSize - first), replyEnd - first);
    }
    ASSERT_TRUE(a.Complete());
    ASSERT_EQ(a.Size(), replyEnd);
    const std::string_view text = ReceivedText(a.Bytes());
    if (GetParam().withZero) {
      ASSERT_EQ(text, sealed);
    } else {
      ASSERT_EQ(text.size(), FrameSize);
    }
    ASSERT_EQ(UnsealMessage(text), GetParam().plain);
  }
}

TEST_P(Assembler, ReplyTextCutShortIsIncompleteAndReadsAsFill) {
  for (std::size_t k = 0; k < replyEnd; ++k) {
    SCOPED_TRACE(k);
    FrameAssembler a(Rule::ReplyText);
    ASSERT_EQ(a.Feed(At(0), k), k);
    ASSERT_FALSE(a.Complete());
    ASSERT_EQ(a.Size(), k);
    const std::string bytes = AsString(a.Bytes());
    ASSERT_EQ(bytes.substr(0, k), std::string(At(0), k));
    ASSERT_EQ(bytes.substr(k), std::string(FrameSize - k, '\x41'));
  }
}

// Receiving straight into the frame: whatever lands in the space counts, bytes after the
// zero byte included.
TEST_P(Assembler, ReplyTextThroughSpaceAndCommitAtEveryOffset) {
  for (std::size_t k = 1; k < FrameSize; ++k) {
    SCOPED_TRACE(k);
    FrameAssembler a(Rule::ReplyText);
    ASSERT_EQ(a.Room(), FrameSize);
    std::copy(At(0), At(k), a.Space());
    a.Commit(k);
    ASSERT_EQ(a.Complete(), k >= replyEnd);
    if (!a.Complete()) {
      ASSERT_EQ(a.Room(), FrameSize - k);
      std::copy(At(k), At(FrameSize), a.Space());
      a.Commit(FrameSize - k);
      ASSERT_TRUE(a.Complete());
    }
    ASSERT_EQ(a.Room(), 0u);
    ASSERT_EQ(UnsealMessage(ReceivedText(a.Bytes())), GetParam().plain);
  }
}

TEST_P(Assembler, WholeFrameInTwoPiecesAtEveryOffset) {
  for (std::size_t k = 0; k <= FrameSize; ++k) {
    SCOPED_TRACE(k);
    FrameAssembler a(Rule::WholeFrame);
    const std::size_t first = a.Feed(At(0), k);
    ASSERT_EQ(first, k);
    ASSERT_EQ(a.Complete(), k == FrameSize);
    ASSERT_EQ(a.Feed(At(k), FrameSize - k), FrameSize - k);
    ASSERT_TRUE(a.Complete());
    ASSERT_EQ(a.Bytes(), wire);
  }
}

TEST_P(Assembler, WholeFrameCutShortIsIncomplete) {
  for (std::size_t k = 0; k < FrameSize; ++k) {
    SCOPED_TRACE(k);
    FrameAssembler a(Rule::WholeFrame);
    ASSERT_EQ(a.Feed(At(0), k), k);
    ASSERT_FALSE(a.Complete());
    ASSERT_EQ(a.Size(), k);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Assembler,
    ::testing::Values(ReplyFrame{"ShortText", "#0;ABCD;$", "7", true},
                      ReplyFrame{"LongestText", std::string(270, 'r'), "42", true},
                      ReplyFrame{"NoZeroByte", "#0;ABCD;$", "7", false}),
    [](const ::testing::TestParamInfo<ReplyFrame>& p) { return std::string(p.param.name); });

// A server reads frames back to back from one stream; bytes beyond a frame begin the next.
TEST(WholeFrameStream, TwoFramesSplitAtEveryOffset) {
  Frame one, two;
  BuildFrame(SealMessageWith("#tr;8;conn;$", "3"), one);
  BuildFrame(SealMessageWith("#tr;2;guid;$", "77"), two);
  const std::string stream = AsString(one) + AsString(two);

  for (std::size_t k = 0; k <= stream.size(); ++k) {
    SCOPED_TRACE(k);
    FrameAssembler a(Rule::WholeFrame);
    std::vector<Frame> frames;
    for (const auto& [from, to] : {std::pair{std::size_t{0}, k}, std::pair{k, stream.size()}}) {
      std::size_t at = from;
      while (at < to) {
        const std::size_t taken = a.Feed(stream.data() + at, to - at);
        ASSERT_GT(taken, 0u);
        at += taken;
        if (a.Complete()) {
          frames.push_back(a.Bytes());
          a.Reset();
        }
      }
    }
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_EQ(frames[0], one);
    ASSERT_EQ(frames[1], two);
    ASSERT_EQ(a.Size(), 0u);
  }
}

TEST(WholeFrameStream, LeftoverIsNotTaken) {
  const std::string stream(700, 'x');
  FrameAssembler a(Rule::WholeFrame);
  EXPECT_EQ(a.Feed(stream.data(), stream.size()), FrameSize);
  EXPECT_TRUE(a.Complete());
  EXPECT_EQ(a.Feed(stream.data(), stream.size()), 0u);
}

TEST(FrameAssembler, ResetStartsAnEmptyFrameOfFill) {
  FrameAssembler a(Rule::ReplyText);
  const std::string reply = std::string("#1;ff$") + '\0';
  ASSERT_EQ(a.Feed(reply.data(), reply.size()), reply.size());
  ASSERT_TRUE(a.Complete());
  a.Reset();
  EXPECT_FALSE(a.Complete());
  EXPECT_EQ(a.Size(), 0u);
  EXPECT_EQ(a.Room(), FrameSize);
  EXPECT_EQ(AsString(a.Bytes()), std::string(FrameSize, '\x41'));
  EXPECT_EQ(a.Feed(reply.data(), 0), 0u);
  EXPECT_FALSE(a.Complete());
}

// A complete frame stays complete: more bytes offered are not taken and change nothing.
TEST(FrameAssembler, FeedAfterCompleteTakesNothingAndStaysComplete) {
  for (Rule rule : {Rule::ReplyText, Rule::WholeFrame}) {
    SCOPED_TRACE(rule == Rule::ReplyText ? "ReplyText" : "WholeFrame");
    Frame wire;
    BuildFrame(SealMessageWith("#0;ABCD;$", "7"), wire);
    FrameAssembler a(rule);
    const std::size_t taken = a.Feed(wire.data(), FrameSize);
    ASSERT_TRUE(a.Complete());
    const Frame before = a.Bytes();
    EXPECT_EQ(a.Feed(wire.data() + taken, FrameSize - taken), 0u);
    EXPECT_TRUE(a.Complete());
    EXPECT_EQ(a.Room(), 0u);
    EXPECT_EQ(a.Size(), taken);
    EXPECT_EQ(a.Feed(wire.data(), FrameSize), 0u);
    EXPECT_TRUE(a.Bytes() == before) << "the frame changed after it was complete";
    a.Commit(0);
    EXPECT_TRUE(a.Complete());
  }
}

TEST(FrameAssembler, ZeroByteFirstCompletesAnEmptyReply) {
  FrameAssembler a(Rule::ReplyText);
  const char bytes[] = {'\0', '#', 'x'};
  EXPECT_EQ(a.Feed(bytes, sizeof bytes), 1u);
  EXPECT_TRUE(a.Complete());
  EXPECT_EQ(ReceivedText(a.Bytes()), "");
}

// What a reply frame is after whatever came ahead of it: a late tail (fill and "$") is skipped,
// anything else begins the frame. Fed in one piece and byte by byte, with the same outcome.
struct LeadCase {
  const char* name;
  std::string lead;
  std::size_t skipped;
  bool outOfStep;
};

class ReplyLead : public ::testing::TestWithParam<LeadCase> {};

TEST_P(ReplyLead, SkippedOrTakenAsTheFrame) {
  const LeadCase& c = GetParam();
  Frame wire;
  BuildFrame(SealMessageWith("#0;ABCD;$", "7"), wire);
  const std::string stream = c.lead + AsString(wire);
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "byte by byte" : "one piece");
    FrameAssembler a(Rule::Reply);
    std::size_t at = 0;
    while (at < stream.size() && !a.Complete() && !a.OutOfStep())
      at += a.Feed(stream.data() + at, bytewise ? 1 : stream.size() - at);
    EXPECT_EQ(a.Skipped(), c.skipped);
    EXPECT_EQ(a.OutOfStep(), c.outOfStep);
    if (!c.outOfStep) {
      ASSERT_TRUE(a.Complete());
      EXPECT_EQ(UnsealMessage(ReceivedText(a.Bytes())), "#0;ABCD;$");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Leads, ReplyLead,
    ::testing::Values(LeadCase{"Nothing", "", 0, false}, LeadCase{"EndByteOnly", "$", 1, false},
                      LeadCase{"LongestTail", std::string(558, '\x41') + "$", 559, false},
                      LeadCase{"FillTooLongForATail", std::string(559, '\x41') + "$", 0, true},
                      LeadCase{"FillThenText", std::string(20, '\x41') + "X", 0, true},
                      LeadCase{"TwoTails", "AA$A$", 3, true},
                      LeadCase{"ZeroByte", std::string(1, '\0'), 0, true}),
    [](const auto& p) { return std::string(p.param.name); });

// The server side reads frames whole: fill ahead of a frame is a frame of its own.
TEST(FrameAssembler, WholeFrameSkipsNothing) {
  const std::string lead = "AAA$";
  FrameAssembler a(Rule::WholeFrame);
  EXPECT_EQ(a.Feed(lead.data(), lead.size()), lead.size());
  EXPECT_EQ(a.Size(), lead.size());
  EXPECT_EQ(a.Skipped(), 0u);
}

}  // namespace
}  // namespace zelnet
