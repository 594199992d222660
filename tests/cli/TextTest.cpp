// The tool's pure parts: argument parsing, the dump, pieces and the failure lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "tools/cli/Text.h"

namespace zelnet::cli {
namespace {

struct NumberCase {
  const char* text;
  int value;  // -1: refused
};

TEST(CliParseNumber, DecimalAndHexadecimalWholeTextsOnly) {
  const NumberCase cases[] = {
      {"0", 0},   {"1023", 1023}, {"0x3FF", 1023}, {"0X10", 16},        {"0x0", 0}, {"007", 7},
      {"", -1},   {"-1", -1},     {"+1", -1},      {"12a", -1},         {"0x", -1}, {"0xg", -1},
      {" 1", -1}, {"1 ", -1},     {"0x-1", -1},    {"99999999999", -1},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.value < 0) {
      EXPECT_THROW(ParseNumber(c.text, "address"), UsageError);
    } else {
      EXPECT_EQ(ParseNumber(c.text, "address"), c.value);
    }
  }
}

TEST(CliParseNumber, MessageNamesTheArgument) {
  try {
    ParseNumber("x1", "length");
    FAIL() << "no error";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "length 'x1' is not a number");
  }
}

TEST(CliParseAddressAndLength, StayInsideTheMemory) {
  EXPECT_EQ(ParseAddress("1023"), 1023);
  EXPECT_THROW(ParseAddress("1024"), UsageError);
  EXPECT_EQ(ParseLength("1024", 0), 1024);
  EXPECT_THROW(ParseLength("1025", 0), UsageError);
  EXPECT_EQ(ParseLength("24", 1000), 24);
  EXPECT_THROW(ParseLength("25", 1000), UsageError);
  EXPECT_EQ(ParseLength("1", 1023), 1);
  EXPECT_THROW(ParseLength("0", 0), UsageError);
}

TEST(CliParseHex, PairsOfDigitsInEitherCase) {
  EXPECT_EQ(ParseHex("0aFF"), (std::vector<uint8_t>{0x0A, 0xFF}));
  EXPECT_EQ(ParseHex("00 7f\t80 FF"), (std::vector<uint8_t>{0x00, 0x7F, 0x80, 0xFF}));
  for (const char* bad : {"", "   ", "0", "ABC", "0g", "0 A", "0x12", "12;34"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseHex(bad), UsageError);
  }
}

TEST(CliHexText, UppercaseTwoDigitsAByte) {
  const std::vector<uint8_t> bytes{0x00, 0x7F, 0x80, 0xFF};
  EXPECT_EQ(HexText(bytes), "007F80FF");
}

TEST(CliHexDump, OffsetsBytesAndPrintableText) {
  std::vector<uint8_t> bytes{'H',  'e',  'l',  'l', 'o', 0x00, 0x1F, 0x20, 0x7E,
                             0x7F, 0x80, 0xFF, 'a', 'b', 'c',  'd',  'x',  'y'};
  EXPECT_EQ(HexDump(bytes, 0x3E0),
            "03E0  48 65 6C 6C 6F 00 1F 20  7E 7F 80 FF 61 62 63 64  |Hello.. ~...abcd|\n"
            "03F0  78 79                                             |xy|\n");
}

TEST(CliHexDump, SqueezeKeepsTheFirstAndLastLineOfARun) {
  std::vector<uint8_t> bytes(80, 0);
  bytes[0] = 'A';
  const std::string zeros =
      "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n";
  EXPECT_EQ(HexDump(bytes, 0, true),
            "0000  41 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |A...............|\n"
            "0010  " +
                zeros + "*\n0040  " + zeros);
  // Without squeeze, and for lines that differ, every line is there.
  const std::string all = HexDump(bytes, 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 5);
  std::vector<uint8_t> counting(64);
  std::iota(counting.begin(), counting.end(), uint8_t{0});
  EXPECT_EQ(HexDump(counting, 0, true), HexDump(counting, 0));
}

TEST(CliPieces, CutAtMost128AtATime) {
  const auto whole = Pieces(0, 1024);
  ASSERT_EQ(whole.size(), 8u);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(whole[i].address, static_cast<int>(128 * i));
    EXPECT_EQ(whole[i].length, 128);
  }
  const auto odd = Pieces(100, 300);
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_EQ(odd[0].address, 100);
  EXPECT_EQ(odd[1].address, 228);
  EXPECT_EQ(odd[2].address, 356);
  EXPECT_EQ(odd[2].length, 44);
  EXPECT_EQ(Pieces(1023, 1).size(), 1u);
}

TEST(CliResultLine, NamesOperationCodeAndReason) {
  const struct {
    int32_t code;
    const char* reason;  // the library's
    bool inShell;
    const char* line;
  } cases[] = {
      {ZELNET_OK, "", false, "read 0..127: result 0: ok"},
      {ZELNET_ERR_NO_ANSWER, "", false,
       "read 0..127: result 1: no answer (not connected, request not sent, or no reply)"},
      {ZELNET_ERR_ARGUMENTS, "", false, "read 0..127: result 10: address or length out of range"},
      {ZELNET_ERR_NOT_OPEN, "", false, "read 0..127: result 11: no open connection to close"},
      {ZELNET_ERR_REFUSED, "", false,
       "read 0..127: result 12: the server did not accept the connection"},
      {ZELNET_ERR_EXCHANGE, "", false,
       "read 0..127: result 13: exchange failed, connection closed"},
      {ZELNET_ERR_NO_ANSWER, "no reply within 5 s", false,
       "read 0..127: result 1: no reply within 5 s"},
      // A device status is the emulator's meaning only as a hint, and says so.
      {3, "", false,
       "read 0..127: result 3: device status 3 (emulator: login required; add --login)"},
      {3, "", true,
       "read 0..127: result 3: device status 3 (emulator: login required; type login)"},
      {3, "device status 3", false,
       "read 0..127: result 3: device status 3 (emulator: login required; add --login)"},
      {7, "", false,
       "read 0..127: result 7: device status 7 (emulator: write not saved to the memory file)"},
      {8, "", false, "read 0..127: result 8: device status 8"},
      {-7, "", false, "read 0..127: result -7: device status -7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResultLine("read " + RangeText(0, 128), c.code, c.reason, c.inShell), c.line);
  }
}

TEST(CliJson, AnyBytesMakeAValidString) {
  EXPECT_EQ(JsonString("plain text"), "\"plain text\"");
  EXPECT_EQ(JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(JsonString(std::string("\n\x01\x7f\x80\xff\0", 6)),
            "\"\\u000a\\u0001\\u007f\\u0080\\u00ff\\u0000\"");
  EXPECT_EQ(JsonObject().Add("a", 1).Add("b", "x").Add("c", false).Text(),
            "{\"a\":1,\"b\":\"x\",\"c\":false}");
  EXPECT_EQ(JsonObject().Text(), "{}");
}

TEST(CliTrace, LinesNameTheEventAndAReplysRoundTrip) {
  EXPECT_EQ(TraceLine("12:00:01.000250", 2, "#0;$", 412),
            "12:00:01.000250 reply #0;$ (412 \u00b5s)\n");
  EXPECT_EQ(TraceLine("t", 1, "#tr;1;*;$", std::nullopt), "t request #tr;1;*;$\n");
  EXPECT_EQ(TraceLine("t", 5, "", std::nullopt), "t closed\n");
  EXPECT_EQ(TraceLine("t", 9, "x", std::nullopt), "t event 9 x\n");
  using std::chrono::microseconds;
  const std::chrono::system_clock::time_point epoch{};
  EXPECT_EQ(TimeOfDay(epoch + microseconds(86400LL * 1000000 * 3 + 3723000042LL)),
            "01:02:03.000042");
}

TEST(CliListeningPort, OnlyTheEmulatorsExactFirstLine) {
  EXPECT_EQ(ListeningPort("listening on 127.0.0.1:40123"), 40123);
  EXPECT_EQ(ListeningPort("listening on 127.0.0.1:65535"), 65535);
  for (const char* other :
       {"listening on 127.0.0.1:", "listening on 127.0.0.1:0", "listening on 127.0.0.1:65536",
        "listening on 127.0.0.1:12 ", "listening on 0.0.0.0:5000", "accepting any login",
        "listening on 127.0.0.1:-5", ""}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(ListeningPort(other), -1);
  }
}

// Lines out of a stream fed in any pieces; with a bound of 4 bytes a line.
TEST(CliLineSplitter, LinesAreBoundedWhateverThePieces) {
  struct Case {
    std::vector<std::string> pieces;
    bool ended;
    std::vector<std::string> lines;  // "!" for a line refused as overlong
  };
  const Case cases[] = {
      {{"ab\ncd\n"}, false, {"ab", "cd"}},
      {{"a", "b\r", "\nc"}, false, {"ab"}},
      {{"a", "b\r", "\nc"}, true, {"ab", "c"}},
      {{"abcd\nabcde\nx\n"}, false, {"abcd", "!", "x"}},
      {{"ab", "cd", "e"}, false, {"!"}},                // refused before its end arrives
      {{"abcde", "fgh", "ij\nk\n"}, true, {"!", "k"}},  // its rest is dropped up to its end
      {{"abcdefgh"}, true, {"!"}},                      // reported once, also at the end of input
      {{"\n\n"}, true, {"", ""}},
      {{}, true, {}},
  };
  for (const Case& c : cases) {
    LineSplitter splitter(4);
    std::vector<std::string> lines;
    for (const std::string& piece : c.pieces) splitter.Feed(piece);
    if (c.ended) splitter.End();
    while (auto line = splitter.Take()) lines.push_back(line->overlong ? "!" : line->text);
    EXPECT_EQ(lines, c.lines) << ::testing::PrintToString(c.pieces);
  }
}

// --- typed values -----------------------------------------------------------------------------

// Each type both ways: the bytes as the device holds them, the values as the user reads and
// writes them (byte order, sign, the ends of each range, floats that read back exactly).
TEST(CliValues, EachTypeReadsAndWritesTheSameBytes) {
  const struct {
    const char* type;
    std::vector<uint8_t> bytes;
    std::vector<std::string> values;
  } cases[] = {
      {"u8", {0x00, 0x7F, 0xFF}, {"0", "127", "255"}},
      {"i8", {0x80, 0xFF, 0x7F}, {"-128", "-1", "127"}},
      {"u16le", {0x34, 0x12, 0xFF, 0xFF}, {"4660", "65535"}},
      {"u16be", {0x12, 0x34}, {"4660"}},
      {"i16le", {0x00, 0x80, 0xFE, 0xFF}, {"-32768", "-2"}},
      {"i16be", {0x80, 0x00, 0x7F, 0xFF}, {"-32768", "32767"}},
      {"u32le", {0x78, 0x56, 0x34, 0x12}, {"305419896"}},
      {"u32be", {0xFF, 0xFF, 0xFF, 0xFF}, {"4294967295"}},
      {"i32le", {0x00, 0x00, 0x00, 0x80}, {"-2147483648"}},
      {"i32be", {0xFF, 0xFF, 0xFF, 0xFE}, {"-2"}},
      {"f32le", {0x00, 0x00, 0xC0, 0x3F, 0xCD, 0xCC, 0xCC, 0x3D}, {"1.5", "0.1"}},
      {"f32be", {0xC1, 0x20, 0x00, 0x00}, {"-10"}},
      {"ascii", {'H', 'i', ' ', 'x'}, {"Hi x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const ValueType& type = ParseValueType(c.type);
    EXPECT_EQ(ValuesOf(type, c.bytes), c.values);
    EXPECT_EQ(BytesOf(type, c.values), c.bytes);
  }
  // Whole numbers may be written in hexadecimal too; ascii joins its words with one blank.
  EXPECT_EQ(BytesOf(ParseValueType("u16be"), {"0xBEEF"}), (std::vector<uint8_t>{0xBE, 0xEF}));
  EXPECT_EQ(BytesOf(ParseValueType("ascii"), {"a", "b"}), (std::vector<uint8_t>{'a', ' ', 'b'}));
}

TEST(CliValues, JsonHoldsNumbersAndNullForWhatJsonCannot) {
  const ValueType& f32 = ParseValueType("f32le");
  const std::vector<uint8_t> bytes{0x00, 0x00, 0xC0, 0x7F, 0x00, 0x00, 0x80, 0xFF};  // nan, -inf
  const std::vector<std::string> values = ValuesOf(f32, bytes);
  EXPECT_EQ(values, (std::vector<std::string>{"nan", "-inf"}));
  EXPECT_EQ(JsonValue(f32, values[0]), "null");
  EXPECT_EQ(JsonValue(ParseValueType("i16le"), "-2"), "-2");
  EXPECT_EQ(JsonValue(ParseValueType("ascii"), "a\"b"), R"("a\"b")");
}

TEST(CliValues, RefusalsNameTheValueAndTheRange) {
  const struct {
    const char* type;
    std::vector<std::string> values;
    const char* message;
  } cases[] = {
      {"u8", {"256"}, "value '256' is outside u8 (0..255)"},
      {"u8", {"-1"}, "value '-1' is outside u8 (0..255)"},
      {"i16le", {"32768"}, "value '32768' is outside i16le (-32768..32767)"},
      {"u32be",
       {"99999999999999999999"},
       "value '99999999999999999999' is outside u32be (0..4294967295)"},
      {"i8", {"1.5"}, "value '1.5' is not a whole number"},
      {"u16le", {"+3"}, "value '+3' is not a whole number"},
      {"u16le", {"--3"}, "value '--3' is not a whole number"},
      {"f32le", {"one"}, "value 'one' is not a number"},
      {"u8", {}, "no values to write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      BytesOf(ParseValueType(c.type), c.values);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  try {
    ValuesOf(ParseValueType("u32le"), std::vector<uint8_t>(6));
    ADD_FAILURE() << "accepted";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "length 6 is not a whole number of u32le values (4 bytes each)");
  }
  EXPECT_THROW(ParseValueType("u64le"), UsageError);
}

}  // namespace
}  // namespace zelnet::cli
