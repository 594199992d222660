// `zelnet decode`: sealed texts and frames in, plain envelopes out, without any connection.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/cli/Commands.h"
#include "tools/cli/Decode.h"
#include "tools/cli/Text.h"
#include "transport/AES.h"
#include "transport/Frame.h"
#include "transport/NetProtocol.h"

namespace zelnet::cli {
namespace {

constexpr char Plain[] = "#tr;4;0;128;$";

std::string FrameBytes(std::string_view sealed) {
  Frame frame;
  BuildFrame(sealed, frame);
  return std::string(frame.data(), frame.size());
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Every second digit pair on a new line, the rest apart by blanks, as dumps are pasted.
std::string Spaced(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += hex.substr(i, 2) + (i % 4 ? "\n" : " ");
  return out;
}

TEST(CliDecode, EveryFormOfOneFrameGivesItsPlainText) {
  const std::string sealed = SealMessageWith(Plain, "37");
  const std::string frame = FrameBytes(sealed);
  std::string noZero = frame;
  noZero[sealed.size()] = FrameFill;
  const struct {
    const char* what;
    std::string input;
  } cases[] = {
      {"sealed text", sealed},
      {"sealed text between blanks", "  " + sealed + "\n"},
      {"whole frame in hexadecimal", StrToHex(frame)},
      {"lowercase, blanks and line breaks", Spaced(Lower(StrToHex(frame)))},
      {"the sealed text's bytes alone: the rest reads as fill", StrToHex(sealed)},
      {"a frame without its zero byte", StrToHex(noZero)},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.input), Plain) << c.what;
}

TEST(CliDecode, WhatDoesNotUnsealSaysWhy) {
  std::string frame = FrameBytes(SealMessageWith(Plain, "5"));
  frame[0] = '%';
  const struct {
    std::string input;
    const char* message;
  } cases[] = {
      {StrToHex(frame), "the frame does not begin with \"#\": a receiver ignores it"},
      {"#5;ABC;$", "cannot unseal: Stream read error"},
      {"#5;0B000000;$", "cannot unseal: Invalid buffer size for decryption"},
      {"#5;0B0000003G;$", "cannot unseal: '0x3G' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    try {
      Decode(c.input);
      ADD_FAILURE() << c.input << " decoded";
    } catch (const DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.input;
    }
  }
}

TEST(CliDecode, InputThatIsNeitherFormIsAUsageError) {
  const std::string tooLong = StrToHex(FrameBytes(SealMessageWith(Plain, "5"))) + "00";
  for (const std::string& input :
       {std::string(), std::string("  "), std::string("23A"), std::string("23 xy"), tooLong}) {
    EXPECT_THROW(Decode(input), UsageError) << input;
  }
}

TEST(CliDecode, BytesATerminalWouldActOnAreEscaped) {
  EXPECT_EQ(Printable(std::string("#0;a\x1b[2J\\\x7f\xff;$", 13)), "#0;a\\x1B[2J\\x5C\\x7F\\xFF;$");
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome Zelnet(const std::vector<std::string>& args, bool json = false) {
  std::vector<const char*> argv{"zelnet"};
  if (json) argv.push_back("--json");
  argv.push_back("decode");
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const int status = Run(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

TEST(CliDecode, CommandPrintsThePlainEnvelopeWithoutConnecting) {
  const std::string hex = StrToHex(FrameBytes(SealMessageWith(Plain, "98")));
  // Pasted as separate words, no --port given: nothing is sent.
  const Outcome r = Zelnet({hex.substr(0, 100), hex.substr(100)});
  EXPECT_EQ(r.status, ExitOk);
  EXPECT_EQ(r.out, std::string(Plain) + "\n");
  EXPECT_EQ(r.err, "");
}

TEST(CliDecode, CommandFailuresAreOneLineWithTheirStatus) {
  // Under another key text the blocks decrypt to bytes that are no envelope.
  std::string wrongKey = SealMessageWith(Plain, "12");
  wrongKey[1] = '3';
  const struct {
    std::string input;
    int status;
  } cases[] = {
      {"#5;ABC;$", ExitFailed},
      {"not hex", ExitUsage},
      {wrongKey, ExitFailed},
  };
  for (const auto& c : cases) {
    const Outcome r = Zelnet({c.input});
    EXPECT_EQ(r.status, c.status) << c.input;
    EXPECT_EQ(r.err.rfind("decode: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

// With --json: one object on stdout whatever happened; the failure line on stderr stays. The
// text is the envelope itself, JSON-escaped, not the terminal's \xNN form.
TEST(CliDecode, JsonGivesOneObjectForEachOutcome) {
  std::string wrongKey = SealMessageWith(Plain, "12");
  wrongKey[1] = '3';
  const struct {
    std::string input;
    int status;
    std::string json;  // the object up to "error" (or whole, for a success)
  } cases[] = {
      {SealMessageWith("#0;a\x01;$", "7"), ExitOk,
       R"({"command":"decode","ok":true,"text":"#0;a\u0001;$"})"},
      {"not hex", ExitUsage, R"({"command":"decode","ok":false,"error":"character 0 )"},
      {"#5;ABC;$", ExitFailed, R"({"command":"decode","ok":false,"error":"cannot unseal: )"},
      {wrongKey, ExitFailed, R"({"command":"decode","ok":false,"text":")"},
  };
  for (const auto& c : cases) {
    const Outcome r = Zelnet({c.input}, true);
    EXPECT_EQ(r.status, c.status) << c.input;
    EXPECT_EQ(r.out.rfind(c.json, 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_EQ(r.err.empty(), c.status == ExitOk) << r.err;
  }
}

}  // namespace
}  // namespace zelnet::cli
