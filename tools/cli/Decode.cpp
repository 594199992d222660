#include "tools/cli/Decode.h"

#include <cstdio>
#include <ostream>

#include "tools/cli/Commands.h"
#include "tools/cli/Text.h"
#include "transport/ByteScan.h"
#include "transport/Errors.h"
#include "transport/Frame.h"
#include "transport/NetProtocol.h"

namespace zelnet::cli {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The frame a receiver holds after taking these bytes: fill where nothing arrived.
Frame FrameFromHex(std::string_view input) {
  Frame frame;
  frame.fill(FrameFill);
  std::size_t size = 0;
  int high = -1;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (IsSpace(input[i])) continue;
    const int digit = scan::DigitValue(static_cast<unsigned char>(input[i]));
    if (digit < 0) {
      throw UsageError("character " + std::to_string(i) +
                       " is neither a hexadecimal digit nor a blank: give a sealed text "
                       "\"#KEY;HEX;$\" or a frame in hexadecimal");
    }
    if (high < 0) {
      high = digit;
      continue;
    }
    if (size == FrameSize)
      throw UsageError("more than " + std::to_string(FrameSize) + " bytes: a frame has " +
                       std::to_string(FrameSize));
    frame[size++] = static_cast<char>(high * 16 + digit);
    high = -1;
  }
  if (high >= 0) throw UsageError("an odd number of hexadecimal digits");
  if (size == 0) throw UsageError("nothing to decode");
  return frame;
}

}  // namespace

std::string Decode(std::string_view input) {
  while (!input.empty() && IsSpace(input.front())) input.remove_prefix(1);
  while (!input.empty() && IsSpace(input.back())) input.remove_suffix(1);
  Frame frame;
  std::string_view sealed = input;
  if (input.empty() || input.front() != '#') {
    frame = FrameFromHex(input);
    sealed = ReceivedText(frame);
    if (sealed.empty() || sealed.front() != '#')
      throw DecodeError("the frame does not begin with \"#\": a receiver ignores it");
  }
  try {
    return UnsealMessage(sealed);
  } catch (const EZelNetError& e) {
    throw DecodeError(std::string("cannot unseal: ") + e.what());
  }
}

std::string Printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte <= 0x7e && c != '\\') {
      out += c;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      out += escape;
    }
  }
  return out;
}

int RunDecode(const std::string& input, bool json, std::ostream& out, std::ostream& err) {
  const auto failed = [&](int status, const std::string& why, const std::string* plain) {
    err << "decode: " << why << '\n';
    if (json) {
      JsonObject object;
      object.Add("command", "decode").Add("ok", false);
      if (plain != nullptr) object.Add("text", *plain);
      out << object.Add("error", why).Text() << '\n';
    }
    return status;
  };
  std::string plain;
  try {
    plain = Decode(input);
  } catch (const UsageError& e) {
    return failed(ExitUsage, e.what(), nullptr);
  } catch (const DecodeError& e) {
    return failed(ExitFailed, e.what(), nullptr);
  }
  if (!json) out << Printable(plain) << '\n';
  if (!IsEnvelope(plain))
    return failed(ExitFailed, "the unsealed text is not an envelope \"#...$\" (another key text?)",
                  &plain);
  if (json) out << JsonObject().Add("command", "decode").Add("ok", true).Add("text", plain).Text()
                << '\n';
  return ExitOk;
}

}  // namespace zelnet::cli
