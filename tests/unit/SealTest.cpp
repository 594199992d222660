// Sealing and opening: the sealed envelope's shape and sizes, the zero-filled blocks, trimming,
// round trips, the failures of UnsealMessage, and the key number generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/Cipher.h"
#include "transport/AES.h"
#include "transport/Errors.h"
#include "transport/NetProtocol.h"

namespace zelnet {
namespace {

using namespace std::string_literals;

std::string Trimmed(const std::string& s) {
  auto kept = [](char c) { return static_cast<unsigned char>(c) > 0x20; };
  const auto begin = std::find_if(s.begin(), s.end(), kept);
  const auto end = std::find_if(s.rbegin(), s.rend(), kept).base();
  return begin < end ? std::string(begin, end) : std::string();
}

// Deterministic bytes of every value, blanks and zero bytes included.
std::string VariedBytes(std::size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 24);
  }
  return s;
}

void ExpectSealedShape(const std::string& sealed, const std::string& keyText) {
  EXPECT_EQ(sealed.find_first_not_of("#;$0123456789ABCDEF"), std::string::npos) << sealed;
  EXPECT_EQ(sealed.front(), '#');
  EXPECT_EQ(sealed.substr(sealed.size() - 2), ";$");
  EXPECT_EQ(MessageField(sealed, 0), keyText);
  EXPECT_EQ(MessageField(sealed, 2), "");
  EXPECT_THROW(MessageField(sealed, 3), EListError);
}

struct SizeCase {
  std::size_t plain;
  std::size_t field1;
  std::size_t sealedOneDigit;
  std::size_t sealedTwoDigits;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.plain << " bytes"; }

class SealedSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SealedSizes, UnderOneAndTwoDigitKeys) {
  const SizeCase& c = GetParam();
  const std::string plain(c.plain, 'p');
  for (const auto& [key, length] : {std::pair<std::string, std::size_t>{"7", c.sealedOneDigit},
                                    std::pair<std::string, std::size_t>{"42", c.sealedTwoDigits}}) {
    SCOPED_TRACE(key);
    const std::string sealed = SealMessageWith(plain, key);
    EXPECT_EQ(sealed.size(), length);
    EXPECT_EQ(MessageField(sealed, 1).size(), c.field1);
    ExpectSealedShape(sealed, key);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SealedSizes,
                         ::testing::Values(SizeCase{0, 8, 13, 14}, SizeCase{1, 40, 45, 46},
                                           SizeCase{16, 40, 45, 46}, SizeCase{17, 72, 77, 78},
                                           SizeCase{32, 72, 77, 78}, SizeCase{256, 520, 525, 526},
                                           SizeCase{272, 552, 557, 558},
                                           SizeCase{273, 584, 589, 590}));

TEST(SealMessageWith, KnownSealedText) {
  EXPECT_EQ(SealMessageWith("#tr;7;conn;$", "7"), "#7;0C000000B2462B2FB4225EEABA0207AD2488FE37;$");
}

// The blocks decrypted on their own, without DecryptString: the last one is zero-filled.
std::string DecryptedBlocks(const std::string& sealed, const std::string& keyText) {
  const std::string bytes = HexToStr(MessageField(sealed, 1));
  std::string plain(bytes.size() - 4, '\0');
  platform::Aes128DecryptBlocks(MakeKey(keyText),
                                reinterpret_cast<const uint8_t*>(bytes.data() + 4),
                                reinterpret_cast<uint8_t*>(plain.data()), plain.size() / 16);
  return plain;
}

TEST(SealMessageWith, SixteenBytesMakeOneBlock) {
  const std::string plain = "0123456789ABCDEF";
  EXPECT_EQ(DecryptedBlocks(SealMessageWith(plain, "7"), "7"), plain);
}

TEST(SealMessageWith, SeventeenBytesMakeTwoBlocksWithZeroFill) {
  const std::string plain = "0123456789ABCDEFG";
  EXPECT_EQ(DecryptedBlocks(SealMessageWith(plain, "7"), "7"), plain + std::string(15, '\0'));
}

TEST(SealMessage, EmptyTextHasNoBlockAndCannotBeOpened) {
  const std::string sealed = SealMessage("");
  EXPECT_TRUE(sealed.size() == 13 || sealed.size() == 14) << sealed;
  EXPECT_EQ(MessageField(sealed, 1), "00000000");
  try {
    UnsealMessage(sealed);
    FAIL() << "no error";
  } catch (const EAESError& e) {
    EXPECT_STREQ(e.what(), "Invalid buffer size for decryption");
  }
}

TEST(SealMessage, KeyTextIsTheDrawnNumber) {
  for (int i = 0; i < 200; ++i) {
    const std::string sealed = SealMessage("#tr;2;guid;$");
    const std::string key = MessageField(sealed, 0);
    ASSERT_TRUE(key.size() == 1 || key.size() == 2) << key;
    ASSERT_EQ(key.find_first_not_of("0123456789"), std::string::npos) << key;
    ASSERT_TRUE(key.size() == 1 || key[0] != '0') << key;
    EXPECT_EQ(sealed.size(), 44 + key.size());
    ExpectSealedShape(sealed, key);
    EXPECT_EQ(UnsealMessage(sealed), "#tr;2;guid;$");
  }
}

struct TrimCase {
  std::string plain;
  std::string opened;
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << StrToHex(c.plain); }

class UnsealTrims : public ::testing::TestWithParam<TrimCase> {};

TEST_P(UnsealTrims, BytesUpToSpaceAtBothEnds) {
  EXPECT_EQ(UnsealMessage(SealMessageWith(GetParam().plain, "7")), GetParam().opened);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, UnsealTrims,
    ::testing::Values(TrimCase{"  #0;$  ", "#0;$"}, TrimCase{"\0\0#0;$\0"s, "#0;$"},
                      TrimCase{"\x01\x1f\x20x\t\r\n", "x"}, TrimCase{"a \0 b"s, "a \0 b"s},
                      TrimCase{"\x21", "\x21"}, TrimCase{"\x7f\xff", "\x7f\xff"}, TrimCase{" ", ""},
                      TrimCase{std::string(16, ' '), ""}, TrimCase{std::string(17, '\0'), ""},
                      TrimCase{"\x20\x1f\x10\x01\x00\x02"s, ""},
                      // A 16-byte text ending in blanks fills its block with no zero bytes.
                      TrimCase{"0123456789abc   ", "0123456789abc"}));

TEST(SealRoundTrip, EveryLengthAndVariedContent) {
  for (std::size_t n = 1; n <= 300; ++n) {
    for (uint32_t seed : {1u, 2u}) {
      const std::string plain = VariedBytes(n, seed * 1000u + static_cast<uint32_t>(n));
      SCOPED_TRACE(testing::Message() << n << " bytes, seed " << seed);
      ASSERT_EQ(UnsealMessage(SealMessage(plain)), Trimmed(plain));
      ASSERT_EQ(UnsealMessage(SealMessageWith(plain, "98")), Trimmed(plain));
    }
    // Printable text, so nothing is trimmed.
    std::string printable(n, ' ');
    for (std::size_t i = 0; i < n; ++i) printable[i] = static_cast<char>(0x21 + (i * 7) % 94);
    ASSERT_EQ(UnsealMessage(SealMessage(printable)), printable) << n;
  }
}

// One cipher context carried across messages, as a connection does, with a new key for most.
TEST(SealRoundTrip, SharedCipherContext) {
  platform::CipherContext context;
  for (std::size_t n = 1; n <= 64; ++n) {
    const std::string plain = VariedBytes(n, 7u * static_cast<uint32_t>(n));
    const std::string key = std::to_string(n % 3 == 0 ? 5 : n % 99);
    SCOPED_TRACE(n);
    const std::string sealed = SealMessageWith(plain, key, &context);
    ASSERT_EQ(sealed, SealMessageWith(plain, key));
    ASSERT_EQ(UnsealMessage(sealed, &context), Trimmed(plain));
    ASSERT_EQ(UnsealMessage(SealMessage(plain, &context), &context), Trimmed(plain));
  }
}

TEST(SealRoundTrip, AnyKeyTextServes) {
  for (const std::string& key : {"0"s, "98"s, ""s, "not a number"s, "0123456789abcdefXYZ"s}) {
    SCOPED_TRACE(key);
    const std::string sealed = "#\"" + key + "\";" + EncryptString("#0;ABC;$", key) + ";$";
    EXPECT_EQ(UnsealMessage(sealed), "#0;ABC;$");
  }
}

TEST(UnsealMessage, WrongKeyRaisesNothing) {
  std::string opened;
  EXPECT_NO_THROW(opened = UnsealMessage(SealMessageWith("#0;ABC;$", "41").replace(1, 2, "42")));
  EXPECT_NE(opened, "#0;ABC;$");
}

TEST(UnsealMessage, FieldsAfterTheCiphertextAreIgnored) {
  const std::string sealed = SealMessageWith("#0;ABC;$", "5");
  const std::string extra = sealed.substr(0, sealed.size() - 1) + "more fields;$";
  EXPECT_EQ(UnsealMessage(extra), "#0;ABC;$");
}

struct UnsealFailure {
  const char* name;
  std::string text;
  std::string message;
};

void PrintTo(const UnsealFailure& c, std::ostream* os) { *os << c.name; }

class UnsealFails : public ::testing::TestWithParam<UnsealFailure> {};

TEST_P(UnsealFails, WithMessage) {
  const UnsealFailure& c = GetParam();
  try {
    UnsealMessage(c.text);
    FAIL() << "no error";
  } catch (const EZelNetError& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnsealFails,
    ::testing::Values(
        UnsealFailure{"Empty", "", "Stream read error"},
        UnsealFailure{"NotAnEnvelope", "7;0C000000B2462B2FB4225EEABA0207AD2488FE37;",
                      "Stream read error"},
        UnsealFailure{"NoFields", "# $", "List index out of bounds (0)"},
        UnsealFailure{"OneField", "#7$", "List index out of bounds (1)"},
        UnsealFailure{"ShortHeader", "#7;000000;$", "Stream read error"},
        UnsealFailure{"HeaderOnly", "#7;00000000;$", "Invalid buffer size for decryption"},
        UnsealFailure{"PartialBlock", "#7;0C000000B2462B2FB4225EEABA0207AD2488FE;$",
                      "Invalid buffer size for decryption"},
        UnsealFailure{"NotHexadecimal", "#7;0C000000B2462B2FB4225EEABA0207AD2488FE3G;$",
                      "'0x3G' is not a valid integer value"}),
    [](const ::testing::TestParamInfo<UnsealFailure>& p) { return std::string(p.param.name); });

TEST(UnsealMessage, LowercaseCiphertextOpens) {
  EXPECT_EQ(UnsealMessage("#7;0c000000b2462b2fb4225eeaba0207ad2488fe37;$"), "#tr;7;conn;$");
}

TEST(NextKeyNumber, StepsTheStateAndDrawsBelow99) {
  uint32_t state = 0;
  EXPECT_EQ(NextKeyNumber(state), 0u);
  EXPECT_EQ(state, 1u);
  EXPECT_EQ(NextKeyNumber(state), 3u);  // 134775814 * 99 / 2^32
  EXPECT_EQ(state, 134775814u);

  // The state just before 0xFFFFFFFF gives the largest number; 99 itself is out of reach.
  state = 0x4D60AE66u;
  EXPECT_EQ(NextKeyNumber(state), 98u);
  EXPECT_EQ(state, 0xFFFFFFFFu);
  EXPECT_EQ(NextKeyNumber(state), 95u);
}

TEST(NextKeyNumber, EveryNumberFrom0To98Occurs) {
  std::vector<int> seen(99, 0);
  for (uint32_t seed : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x12345678u}) {
    uint32_t state = seed;
    for (int i = 0; i < 20000; ++i) {
      const uint32_t r = NextKeyNumber(state);
      ASSERT_LE(r, 98u);
      ++seen[r];
    }
  }
  for (int r = 0; r < 99; ++r) EXPECT_GT(seen[r], 0) << r;
}

TEST(DrawKeyNumber, AlwaysFrom0To98) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 5000; ++i) {
    const uint32_t r = DrawKeyNumber();
    ASSERT_LE(r, 98u);
    seen.insert(r);
  }
  // Reseeded from a running clock, the draws do not all come out the same.
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace zelnet
