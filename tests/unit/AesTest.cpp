// The platform block cipher against the published AES-128 vectors, and the text cipher above it:
// hexadecimal form, key making, and the block-size failures of DecryptString.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Cipher.h"
#include "transport/AES.h"
#include "transport/Errors.h"

namespace zelnet {
namespace {

using namespace std::string_literals;
using Bytes = std::vector<uint8_t>;

Bytes FromHex(std::string_view hex) {
  const std::string s = HexToStr(hex);
  return Bytes(s.begin(), s.end());
}

platform::AesKey KeyFromHex(std::string_view hex) {
  const Bytes b = FromHex(hex);
  platform::AesKey key{};
  std::copy(b.begin(), b.end(), key.begin());
  return key;
}

struct VectorCase {
  const char* name;
  const char* key;
  const char* plain;   // one or more blocks
  const char* cipher;  // the same number of blocks
};

void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.name; }

class Aes128Vectors : public ::testing::TestWithParam<VectorCase> {};

TEST_P(Aes128Vectors, Encrypts) {
  const VectorCase& c = GetParam();
  const Bytes plain = FromHex(c.plain);
  Bytes out(plain.size());
  platform::Aes128EncryptBlocks(KeyFromHex(c.key), plain.data(), out.data(),
                                plain.size() / platform::AesBlockSize);
  EXPECT_EQ(out, FromHex(c.cipher));
}

TEST_P(Aes128Vectors, Decrypts) {
  const VectorCase& c = GetParam();
  const Bytes cipher = FromHex(c.cipher);
  Bytes out(cipher.size());
  platform::Aes128DecryptBlocks(KeyFromHex(c.key), cipher.data(), out.data(),
                                cipher.size() / platform::AesBlockSize);
  EXPECT_EQ(out, FromHex(c.plain));
}

TEST_P(Aes128Vectors, WorksInPlace) {
  const VectorCase& c = GetParam();
  Bytes buffer = FromHex(c.plain);
  const std::size_t blocks = buffer.size() / platform::AesBlockSize;
  platform::Aes128EncryptBlocks(KeyFromHex(c.key), buffer.data(), buffer.data(), blocks);
  EXPECT_EQ(buffer, FromHex(c.cipher));
  platform::Aes128DecryptBlocks(KeyFromHex(c.key), buffer.data(), buffer.data(), blocks);
  EXPECT_EQ(buffer, FromHex(c.plain));
}

// Each block of the four-block vector alone: ECB enciphers every block on its own.
TEST_P(Aes128Vectors, BlocksAreIndependent) {
  const VectorCase& c = GetParam();
  const Bytes plain = FromHex(c.plain);
  const Bytes cipher = FromHex(c.cipher);
  for (std::size_t at = 0; at < plain.size(); at += platform::AesBlockSize) {
    SCOPED_TRACE(at);
    Bytes out(platform::AesBlockSize);
    platform::Aes128EncryptBlocks(KeyFromHex(c.key), plain.data() + at, out.data(), 1);
    EXPECT_EQ(out, Bytes(cipher.begin() + at, cipher.begin() + at + 16));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Published, Aes128Vectors,
    ::testing::Values(
        // FIPS-197, Appendix C.1.
        VectorCase{"Fips197C1", "000102030405060708090a0b0c0d0e0f",
                   "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        // SP 800-38A, F.1.1 (encrypt) and F.1.2 (decrypt), ECB-AES128.
        VectorCase{"Sp80038aEcb", "2b7e151628aed2a6abf7158809cf4f3c",
                   "6bc1bee22e409f96e93d7e117393172a"
                   "ae2d8a571e03ac9c9eb76fac45af8e51"
                   "30c81c46a35ce411e5fbc1191a0a52ef"
                   "f69f2445df4f9b17ad2b417be66c3710",
                   "3ad77bb40d7a3660a89ecaf32466ef97"
                   "f5d3d58503b9699de785895a96fdbaaf"
                   "43b1cd7f598ece23881b00e3ed030688"
                   "7b0c785e27e8ad3f8223207104725dd4"}),
    [](const ::testing::TestParamInfo<VectorCase>& p) { return std::string(p.param.name); });

// A context keeps its key schedule between calls; alternating keys and directions must still give
// each key's published result.
TEST(CipherContext, KeyAndDirectionChangesBetweenCalls) {
  const auto fips = KeyFromHex("000102030405060708090a0b0c0d0e0f");
  const auto nist = KeyFromHex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes p1 = FromHex("00112233445566778899aabbccddeeff");
  const Bytes c1 = FromHex("69c4e0d86a7b0430d8cdb78070b4c55a");
  const Bytes p2 = FromHex("6bc1bee22e409f96e93d7e117393172a");
  const Bytes c2 = FromHex("3ad77bb40d7a3660a89ecaf32466ef97");
  platform::CipherContext context;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Bytes out(16);
    context.Encrypt(fips, p1.data(), out.data(), 1);
    EXPECT_EQ(out, c1);
    context.Decrypt(nist, c2.data(), out.data(), 1);
    EXPECT_EQ(out, p2);
    context.Encrypt(nist, p2.data(), out.data(), 1);
    EXPECT_EQ(out, c2);
    context.Encrypt(nist, p2.data(), out.data(), 1);  // same key again
    EXPECT_EQ(out, c2);
    context.Decrypt(fips, c1.data(), out.data(), 1);
    EXPECT_EQ(out, p1);
    context.Encrypt(fips, p1.data(), out.data(), 0);  // no block: nothing written
    EXPECT_EQ(out, p1);
  }
}

TEST(CipherContext, TextCipherGivesTheSameWithOrWithout) {
  platform::CipherContext context;
  for (int round = 0; round < 2; ++round) {
    for (const char* key : {"7", "42", "7", ""}) {
      SCOPED_TRACE(key);
      const std::string hex = EncryptString("#tr;2;guid;$ and some more", key, &context);
      EXPECT_EQ(hex, EncryptString("#tr;2;guid;$ and some more", key));
      EXPECT_EQ(DecryptString(hex, key, &context), DecryptString(hex, key));
    }
  }
}

TEST(StrToHex, TwoUppercaseDigitsPerByte) {
  EXPECT_EQ(StrToHex(""), "");
  EXPECT_EQ(StrToHex("abc"), "616263");
  EXPECT_EQ(StrToHex("\0\x0f\x10\x7f\x80\xff"s), "000F107F80FF");
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string hex = StrToHex(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(504), "FCFDFEFF");
  EXPECT_EQ(HexToStr(hex), all);
}

TEST(AppendHex, AppendsAfterWhatIsThere) {
  std::string out = "#7;";
  const uint8_t bytes[] = {0x0C, 0x00, 0xAB};
  AppendHex(out, bytes, sizeof bytes);
  EXPECT_EQ(out, "#7;0C00AB");
}

struct HexCase {
  std::string hex;
  std::string bytes;
};

void PrintTo(const HexCase& c, std::ostream* os) { *os << "'" << c.hex << "'"; }

class HexToStrReads : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexToStrReads, Bytes) { EXPECT_EQ(HexToStr(GetParam().hex), GetParam().bytes); }

INSTANTIATE_TEST_SUITE_P(Examples, HexToStrReads,
                         ::testing::Values(HexCase{"", ""}, HexCase{"616263", "abc"},
                                           HexCase{"6a6B6c", "jkl"}, HexCase{"fF", "\xff"},
                                           HexCase{"00", "\0"s},
                                           // A single last digit is a byte of its own.
                                           HexCase{"7", "\x07"}, HexCase{"abc", "\xab\x0c"},
                                           HexCase{"61626", "ab\x06"}));

struct HexFailure {
  std::string hex;
  std::string message;
};

void PrintTo(const HexFailure& c, std::ostream* os) { *os << "'" << c.hex << "'"; }

class HexToStrRejects : public ::testing::TestWithParam<HexFailure> {};

TEST_P(HexToStrRejects, AtTheFirstBadPair) {
  const HexFailure& c = GetParam();
  try {
    HexToStr(c.hex);
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, HexToStrRejects,
    ::testing::Values(HexFailure{"0x41", "'0x0x' is not a valid integer value"},
                      HexFailure{"0X41", "'0x0X' is not a valid integer value"},
                      HexFailure{"41 4", "'0x 4' is not a valid integer value"},
                      HexFailure{"4142g", "'0xg' is not a valid integer value"},
                      HexFailure{"41-1", "'0x-1' is not a valid integer value"},
                      HexFailure{"+1", "'0x+1' is not a valid integer value"},
                      HexFailure{"$1", "'0x$1' is not a valid integer value"},
                      HexFailure{"x1", "'0xx1' is not a valid integer value"},
                      HexFailure{"1 ", "'0x1 ' is not a valid integer value"},
                      HexFailure{"zz00", "'0xzz' is not a valid integer value"}));

// A long text goes through the wide steps: a bad digit anywhere in it, of each kind next to a
// range of digits, is found as in a short one.
TEST(HexToStr, BadDigitAnywhereInALongTextIsRejected) {
  const std::string bytes(200, '\x5a');
  const std::string good = StrToHex(bytes);
  EXPECT_EQ(HexToStr(good), bytes);
  for (std::size_t at : {0u, 1u, 31u, 32u, 63u, 64u, 65u, 127u, 255u, 256u, 383u, 399u}) {
    for (char bad : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) {
      std::string hex = good;
      hex[at] = bad;
      EXPECT_THROW(HexToStr(hex), EConvertError) << at << " " << static_cast<int>(bad);
    }
  }
}

TEST(HexPairToByte, ReadsOneOrTwoDigits) {
  EXPECT_EQ(HexPairToByte("0a"), 0x0A);
  EXPECT_EQ(HexPairToByte("Ff"), 0xFF);
  EXPECT_EQ(HexPairToByte("9"), 0x09);
  EXPECT_THROW(HexPairToByte(""), EConvertError);
  EXPECT_THROW(HexPairToByte("123"), EConvertError);
  EXPECT_THROW(HexPairToByte("g"), EConvertError);
}

TEST(MakeKey, FirstSixteenBytesThenZeros) {
  const platform::AesKey zero{};
  EXPECT_EQ(MakeKey(""), zero);

  platform::AesKey seven{};
  seven[0] = '7';
  EXPECT_EQ(MakeKey("7"), seven);

  platform::AesKey fortyTwo{};
  fortyTwo[0] = '4';
  fortyTwo[1] = '2';
  EXPECT_EQ(MakeKey("42"), fortyTwo);

  const std::string sixteen = "0123456789abcdef";
  platform::AesKey full{};
  std::copy(sixteen.begin(), sixteen.end(), full.begin());
  EXPECT_EQ(MakeKey(sixteen), full);
  EXPECT_EQ(MakeKey(sixteen + "and more that is never used"), full);

  platform::AesKey withZero{};
  withZero[0] = 'a';
  withZero[2] = 'b';
  EXPECT_EQ(MakeKey("a\0b"s), withZero);
}

// The key of a long key text is its first 16 bytes: ciphertexts agree.
TEST(EncryptString, LongKeyTextUsesSixteenBytes) {
  const std::string key = "0123456789abcdef";
  EXPECT_EQ(EncryptString("payload", key + "XYZ"), EncryptString("payload", key));
  EXPECT_NE(EncryptString("payload", key.substr(0, 15)), EncryptString("payload", key));
  EXPECT_EQ(EncryptString("payload", ""), EncryptString("payload", "\0"s));
}

// A known cipher stream: header 0C 00 00 00, then the one zero-filled block under "7" + 15 zeros.
TEST(EncryptString, KnownStream) {
  EXPECT_EQ(EncryptString("#tr;7;conn;$", "7"), "0C000000B2462B2FB4225EEABA0207AD2488FE37");
  EXPECT_EQ(EncryptString("#tr;7;conn;$", "42"), "0C000000BBD6B75A757E75FEC1665DA15D0D10A2");
  EXPECT_EQ(DecryptString("0C000000B2462B2FB4225EEABA0207AD2488FE37", "7"),
            "#tr;7;conn;$\0\0\0\0"s);
}

TEST(EncryptString, HeaderIsLittleEndianByteCount) {
  EXPECT_EQ(EncryptString("", "7"), "00000000");
  EXPECT_EQ(EncryptString(std::string(1, 'x'), "7").substr(0, 8), "01000000");
  EXPECT_EQ(EncryptString(std::string(272, 'x'), "7").substr(0, 8), "10010000");
  EXPECT_EQ(EncryptString(std::string(70000, 'x'), "7").substr(0, 8), "70110100");
}

// A cipher block whose last byte is below 16, so a single last digit can spell it.
class DecryptLengths : public ::testing::Test {
 protected:
  void SetUp() override {
    block = FromHex("3ad77bb40d7a3660a89ecaf32466ef07");
    platform::Aes128DecryptBlocks(MakeKey("7"), block.data(), plain.data(), 1);
  }
  std::string Decrypt(std::size_t hexLength) {
    std::string hex = "01000000" + StrToHex(std::string(block.begin(), block.end()));
    if (hexLength == 39) hex = hex.substr(0, 38) + "7";  // "07" spelled as a single digit
    return DecryptString(hex.substr(0, hexLength), "7");
  }
  Bytes block;
  std::array<uint8_t, 16> plain{};
};

TEST_F(DecryptLengths, FullBlock) {
  EXPECT_EQ(Decrypt(40), std::string(plain.begin(), plain.end()));
}

TEST_F(DecryptLengths, SingleLastDigitIsTheLastByte) {
  EXPECT_EQ(Decrypt(39), std::string(plain.begin(), plain.end()));
}

TEST_F(DecryptLengths, ShortOrPartialBlocksFail) {
  struct Case {
    std::size_t length;
    const char* message;
  };
  for (const Case& c : {Case{0, "Stream read error"}, Case{6, "Stream read error"},
                        Case{7, "Invalid buffer size for decryption"},
                        Case{8, "Invalid buffer size for decryption"},
                        Case{10, "Invalid buffer size for decryption"},
                        Case{38, "Invalid buffer size for decryption"}}) {
    SCOPED_TRACE(c.length);
    try {
      Decrypt(c.length);
      ADD_FAILURE() << "no error";
    } catch (const EZelNetError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(DecryptString(std::string(41, '0'), "7"), EAESError);
  EXPECT_THROW(DecryptString(std::string(42, '0'), "7"), EAESError);
  EXPECT_THROW(DecryptString(std::string(6, '0'), "7"), EReadError);
  EXPECT_THROW(DecryptString(std::string(7, '0'), "7"), EAESError);
}

// The header is skipped, not applied: zero fill included, whatever length it claims.
TEST(DecryptString, IgnoresTheHeaderValue) {
  const std::string stream = EncryptString("abc", "7");
  const std::string lying = "FFFFFFFF" + stream.substr(8);
  EXPECT_EQ(DecryptString(stream, "7"), "abc" + std::string(13, '\0'));
  EXPECT_EQ(DecryptString(lying, "7"), "abc" + std::string(13, '\0'));
}

TEST(DecryptString, ConversionErrorFromTheHexadecimalText) {
  try {
    DecryptString("0C00000Z", "7");
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'0x0Z' is not a valid integer value");
  }
}

}  // namespace
}  // namespace zelnet
