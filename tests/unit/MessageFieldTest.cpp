// Envelopes: BuildMessage, and MessageField's splitting of the inside into fields.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "transport/Errors.h"
#include "transport/Frame.h"
#include "transport/NetProtocol.h"

namespace zelnet {
namespace {

using namespace std::string_literals;
using Fields = std::vector<std::string>;

// Every field MessageField gives, asking index 0, 1, ... until the list index error.
Fields AllFields(std::string_view text) {
  Fields fields;
  for (int32_t i = 0; i < 2000; ++i) {
    try {
      fields.push_back(MessageField(text, i));
    } catch (const EListError& e) {
      EXPECT_EQ(std::string(e.what()), "List index out of bounds (" + std::to_string(i) + ")");
      return fields;
    }
  }
  ADD_FAILURE() << "no end of fields";
  return fields;
}

struct SplitCase {
  std::string envelope;
  Fields fields;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << "'";
  for (char ch : c.envelope) {
    if (static_cast<unsigned char>(ch) < 0x20) {
      *os << "\\x" << std::hex << static_cast<int>(static_cast<unsigned char>(ch)) << std::dec;
    } else {
      *os << ch;
    }
  }
  *os << "'";
}

class Splitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Splitting, GivesFields) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(AllFields(c.envelope), c.fields);
}

// FirstTwoFields is MessageField for indices 0 and 1 in one scan, failing at the first missing.
TEST_P(Splitting, FirstTwoFieldsAgree) {
  const SplitCase& c = GetParam();
  std::string f0 = "stale", f1 = "stale";
  if (c.fields.size() >= 2) {
    FirstTwoFields(c.envelope, f0, f1);
    EXPECT_EQ(f0, c.fields[0]);
    EXPECT_EQ(f1, c.fields[1]);
  } else {
    const std::string missing = "(" + std::to_string(c.fields.size()) + ")";
    try {
      FirstTwoFields(c.envelope, f0, f1);
      ADD_FAILURE() << "no list index error";
    } catch (const EListError& e) {
      EXPECT_EQ(std::string(e.what()), "List index out of bounds " + missing);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Envelopes, Splitting,
    ::testing::Values(SplitCase{"#tr;7;conn;$", {"tr", "7", "conn", ""}},
                      SplitCase{"#1;ff$", {"1", "ff"}}, SplitCase{"#13;ff$", {"13", "ff"}},
                      SplitCase{"#;$", {"", ""}}, SplitCase{"#a;;b$", {"a", "", "b"}},
                      SplitCase{"#;a$", {"", "a"}}, SplitCase{"#a; $", {"a"}},
                      SplitCase{"#a;;$", {"a", "", ""}},
                      SplitCase{"#1; A B ;$", {"1", "A", "B", ""}}, SplitCase{"#a$", {"a"}},
                      SplitCase{"# $", {}}, SplitCase{"#   $", {}},
                      SplitCase{"#;;;$", {"", "", "", ""}}, SplitCase{"#a ; b$", {"a", "b"}},
                      SplitCase{"#a ;; b$", {"a", "", "b"}}, SplitCase{"#a; ;b$", {"a", "", "b"}},
                      SplitCase{"#  a$", {"a"}}, SplitCase{"#a  $", {"a"}},
                      // Every byte from 0x01 to 0x20 is a blank; 0x7F and above are ordinary bytes.
                      SplitCase{"#\x01"
                                "a\tb\x1f"
                                "c\n;d$",
                                {"a", "b", "c", "d"}},
                      SplitCase{"#\x7f\xff;\x21$", {"\x7f\xff", "\x21"}},
                      // "#" and "$" inside are ordinary bytes.
                      SplitCase{"##$$", {"#$"}}, SplitCase{"#a#b;$c$", {"a#b", "$c"}},
                      // A zero byte ends the scan.
                      SplitCase{"#a;b\0;c;$"s, {"a", "b"}}, SplitCase{"#\0a;b$"s, {}},
                      SplitCase{"#a;\0b;c$"s, {"a", ""}}, SplitCase{"#a \0;b$"s, {"a"}},
                      SplitCase{"#tr;6;close;$", {"tr", "6", "close", ""}}));

INSTANTIATE_TEST_SUITE_P(
    Quoted, Splitting,
    ::testing::Values(SplitCase{"#\"tr;7\";conn$", {"tr;7", "conn"}},
                      SplitCase{"#\"a\"\"b\";c$", {"a\"b", "c"}},
                      SplitCase{"#\"ab\"cd;ef$", {"ab", "cd", "ef"}},
                      SplitCase{"#a\"b;c$", {"a\"b", "c"}}, SplitCase{"#\"abc;$", {"abc"}},
                      SplitCase{"#\"\"$", {""}}, SplitCase{"#\"$", {""}}, SplitCase{"#\"a$", {""}},
                      SplitCase{"#\"ab$", {"a"}}, SplitCase{"#\"a b\" c$", {"a b", "c"}},
                      SplitCase{"#\" ; \";x$", {" ; ", "x"}}, SplitCase{"#\"a\";$", {"a", ""}},
                      SplitCase{"#\"a\"b\"$", {"a", "b\""}}, SplitCase{"#\"\"\"\"$", {"\""}},
                      SplitCase{"#x;\"y\"$", {"x", "y"}}, SplitCase{"# \"a\" $", {"a"}},
                      // The scan stops at the zero byte, so this quote has no closing one.
                      SplitCase{"#\"ab\0\"$"s, {"a"}}));

class NotAnEnvelope : public ::testing::TestWithParam<std::string> {};

TEST_P(NotAnEnvelope, GivesEmptyFieldsAndNeverFails) {
  const std::string& text = GetParam();
  EXPECT_FALSE(IsEnvelope(text));
  for (int32_t index : {0, 1, 2, 100, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(index);
    std::string field = "stale";
    EXPECT_NO_THROW(field = MessageField(text, index));
    EXPECT_EQ(field, "");
  }
  std::string f0 = "stale", f1 = "stale";
  EXPECT_NO_THROW(FirstTwoFields(text, f0, f1));
  EXPECT_EQ(f0, "");
  EXPECT_EQ(f1, "");
}

INSTANTIATE_TEST_SUITE_P(Texts, NotAnEnvelope,
                         ::testing::Values("", "#", "$", "#$", "$#", "a;b$", "#a;b", "#a;b$ ",
                                           " #a;b$", "#a;b$\0"s, "\0#a;b$"s));

TEST(MessageField, IndexOutOfRangeNamesTheIndex) {
  struct Case {
    int32_t index;
    const char* message;
  };
  for (const Case& c :
       {Case{2, "List index out of bounds (2)"}, Case{-1, "List index out of bounds (-1)"},
        Case{INT32_MIN, "List index out of bounds (-2147483648)"}}) {
    SCOPED_TRACE(c.index);
    try {
      MessageField("#1;ff$", c.index);
      ADD_FAILURE() << "no error";
    } catch (const EListError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// The largest index is one more field than any envelope can hold, not an overflow.
TEST(MessageField, LargestIndexFailsLikeAnyOther) {
  try {
    MessageField("#1;ff$", INT32_MAX);
    FAIL() << "no error";
  } catch (const EListError& e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (2147483647)");
  }
}

TEST(BuildMessage, WrapsKindAndPayloadUnchanged) {
  const std::string close = BuildMessage("tr;6", "close");
  EXPECT_EQ(close, "#tr;6;close;$");
  EXPECT_EQ(close.size(), 13u);
  EXPECT_EQ(AllFields(close), (Fields{"tr", "6", "close", ""}));

  EXPECT_EQ(BuildMessage("", ""), "#;;$");
  EXPECT_EQ(BuildMessage("a\"#$ ", "\0;b"s), "#a\"#$ ;\0;b;$"s);
}

// Received frames are cut at their first zero byte, or kept whole with the last byte "$".
class ReceivedFrameFields : public ::testing::Test {
 protected:
  const std::string plain = "#0;ABCD;$";
  const std::string sealed = SealMessageWith(plain, "7");
};

TEST_F(ReceivedFrameFields, SealedTextAndZeroByte) {
  Frame frame;
  BuildFrame(sealed, frame);
  const std::string_view text = ReceivedText(frame);
  ASSERT_EQ(text, sealed);
  EXPECT_EQ(AllFields(text), (Fields{"7", MessageField(sealed, 1), ""}));
  EXPECT_EQ(UnsealMessage(text), plain);
}

TEST_F(ReceivedFrameFields, NoZeroByteRunsIntoTheFill) {
  Frame frame;
  frame.fill('A');
  std::copy(sealed.begin(), sealed.end(), frame.begin());
  const std::string_view text = ReceivedText(frame);
  ASSERT_EQ(text.size(), FrameSize);
  EXPECT_EQ(text.back(), '$');
  // Field 2 runs from the sealed text's own "$" to the last byte of the 558-byte inside.
  const std::string field2 = "$" + std::string(FrameSize - 1 - sealed.size(), 'A');
  EXPECT_EQ(AllFields(text), (Fields{"7", MessageField(sealed, 1), field2}));
  EXPECT_EQ(UnsealMessage(text), plain);
}

}  // namespace
}  // namespace zelnet
