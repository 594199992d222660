// The integer rule: the one reading of statuses and hexadecimal pairs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "transport/Errors.h"
#include "transport/NetProtocol.h"

namespace zelnet {
namespace {

using namespace std::string_literals;

struct Accepted {
  std::string text;
  int32_t value;
};

void PrintTo(const Accepted& c, std::ostream* os) { *os << "'" << c.text << "'"; }

class IntegerRuleAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(IntegerRuleAccepts, ReadsValue) {
  const Accepted& c = GetParam();
  EXPECT_EQ(StrToInt(c.text), c.value);
  int32_t value = 12345;
  ASSERT_TRUE(TryStrToInt(c.text, value));
  EXPECT_EQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, IntegerRuleAccepts,
    ::testing::Values(Accepted{" 12", 12}, Accepted{"   12", 12}, Accepted{"+7", 7},
                      Accepted{"007", 7}, Accepted{"0", 0}, Accepted{"-0", 0},
                      Accepted{"-0x1A", -26}, Accepted{"0X1a", 26}, Accepted{"$ff", 255},
                      Accepted{"$FF", 255}, Accepted{"X10", 16}, Accepted{"x10", 16},
                      Accepted{"+$10", 16}, Accepted{" -$1", -1},
                      Accepted{"2147483647", 2147483647}, Accepted{"-2147483648", INT32_MIN},
                      Accepted{"00000000000000000002147483647", 2147483647},
                      Accepted{"$FFFFFFFF", -1}, Accepted{"$7FFFFFFF", INT32_MAX},
                      Accepted{"$80000000", INT32_MIN}, Accepted{"-$80000000", INT32_MIN},
                      Accepted{"-$FFFFFFFF", 1},
                      // Leading zeros are not significant digits.
                      Accepted{"$000000001", 1}, Accepted{"0x0000000000FFFFFFFF", -1},
                      Accepted{"$0", 0}, Accepted{"$00000000000", 0}));

class IntegerRuleRejects : public ::testing::TestWithParam<std::string> {};

TEST_P(IntegerRuleRejects, FailsWithTheWholeText) {
  const std::string& text = GetParam();
  int32_t value = 12345;
  EXPECT_FALSE(TryStrToInt(text, value));
  try {
    StrToInt(text);
    ADD_FAILURE() << "no error for '" << text << "'";
  } catch (const EConvertError& e) {
    // what() is a C string: a text with a zero byte shows up to that byte.
    const std::string message = "'" + text + "' is not a valid integer value";
    EXPECT_EQ(std::string(e.what()), message.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, IntegerRuleRejects,
    ::testing::Values("12 ", "- 5", "0x", "$", "+", "-", "", " ", "2147483648", "-2147483649",
                      "$100000000", "1e3", "x", "X", "0X", "-0x",
                      // Only the space is skipped in front, and nothing may follow the digits.
                      "\t12", "\n12", "12\t", "12\0"s,
                      "\0"s
                      "12",
                      // One sign only, and it comes before the prefix.
                      "+-5", "--5", "$-5", "0x-5", "0x+5",
                      // Each prefix once, and the decimal form has no prefix of its own.
                      "$$1", "0x$1", "00x1", "0xx1", "$0x1",
                      // Not a digit of the form in use.
                      "12a", "ff", "$fg", "0x1G", "1.0", "1,000", "\xff"s, "99999999999999999999"));

TEST(IntegerRule, DecimalFormOfEveryMagnitudeReadsBack) {
  // Powers of ten and their neighbours up to the range limits, both signs.
  for (int64_t p = 1; p <= 1000000000LL; p *= 10) {
    for (int64_t v : {p - 1, p, p + 1, -p + 1, -p, -p - 1}) {
      SCOPED_TRACE(v);
      int32_t read = 0;
      ASSERT_TRUE(TryStrToInt(std::to_string(v), read));
      EXPECT_EQ(read, v);
    }
  }
}

}  // namespace
}  // namespace zelnet
