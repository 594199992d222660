#include "tools/cli/Text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "transport/ByteScan.h"
#include "transport/Kinds.h"

namespace zelnet::cli {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

int ParseNumber(std::string_view text, std::string_view what) {
  int base = 10;
  std::string_view digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  int value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value, base);
  // from_chars takes a "-"; a sign is no more valid here than a trailing letter.
  if (digits.empty() || digits[0] == '-' || error != std::errc() || stop != end) {
    throw UsageError(std::string(what) + " " + Quoted(text) + " is not a number");
  }
  return value;
}

int ParseAddress(std::string_view text) {
  const int address = ParseNumber(text, "address");
  if (address >= MemorySize) {
    throw UsageError("address " + Quoted(text) + " is outside the memory (0.." +
                     std::to_string(MemorySize - 1) + ")");
  }
  return address;
}

int ParseLength(std::string_view text, int address) {
  const int length = ParseNumber(text, "length");
  const int room = MemorySize - address;
  if (length < 1 || length > room) {
    throw UsageError("length " + Quoted(text) + " does not fit: 1.." + std::to_string(room) +
                     " bytes from address " + std::to_string(address));
  }
  return length;
}

std::vector<uint8_t> ParseHex(std::string_view text) {
  std::vector<uint8_t> bytes;
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsBlank(text[i])) {
      ++i;
      continue;
    }
    const int high = scan::DigitValue(static_cast<unsigned char>(text[i]));
    const int low =
        i + 1 < text.size() ? scan::DigitValue(static_cast<unsigned char>(text[i + 1])) : -1;
    if (high < 0 || low < 0) {
      throw UsageError("data " + Quoted(text) + " is not pairs of hexadecimal digits (at " +
                       std::to_string(i) + ")");
    }
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    i += 2;
  }
  if (bytes.empty()) throw UsageError("no data to write");
  return bytes;
}

std::string HexText(std::span<const uint8_t> bytes) {
  std::string text(2 * bytes.size(), '\0');
  scan::EncodeHex(bytes.data(), bytes.size(), text.data());
  return text;
}

std::string HexDump(std::span<const uint8_t> bytes, int firstAddress, bool squeeze) {
  constexpr std::size_t PerLine = 16;
  std::string dump;
  bool squeezing = false;
  for (std::size_t line = 0; line < bytes.size(); line += PerLine) {
    const auto these = bytes.subspan(line, std::min(PerLine, bytes.size() - line));
    const bool last = line + PerLine >= bytes.size();
    if (squeeze && line > 0 && !last && these.size() == PerLine &&
        std::equal(these.begin(), these.end(), bytes.begin() + static_cast<long>(line - PerLine))) {
      if (!squeezing) dump += "*\n";
      squeezing = true;
      continue;
    }
    squeezing = false;
    char offset[16];
    std::snprintf(offset, sizeof offset, "%04X ",
                  static_cast<unsigned>(firstAddress) + static_cast<unsigned>(line));
    dump += offset;
    std::string printable;
    for (std::size_t i = 0; i < PerLine; ++i) {
      if (i % 8 == 0) dump += ' ';
      if (i < these.size()) {
        dump += HexText(these.subspan(i, 1));
        dump += ' ';
        printable += (these[i] >= 0x20 && these[i] < 0x7F) ? static_cast<char>(these[i]) : '.';
      } else {
        dump += "   ";
      }
    }
    dump += " |" + printable + "|\n";
  }
  return dump;
}

std::string RangeText(int address, int length) {
  return std::to_string(address) + ".." + std::to_string(address + length - 1);
}

std::vector<Piece> Pieces(int address, int length) {
  std::vector<Piece> pieces;
  for (int done = 0; done < length; done += MaxPiece) {
    pieces.push_back({address + done, length - done < MaxPiece ? length - done : MaxPiece});
  }
  return pieces;
}

int ListeningPort(std::string_view line) {
  constexpr std::string_view Prefix = "listening on 127.0.0.1:";
  if (line.substr(0, Prefix.size()) != Prefix) return -1;
  const std::string_view digits = line.substr(Prefix.size());
  int port = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, port);
  if (digits.empty() || digits[0] == '-' || digits[0] == '+' || error != std::errc() ||
      stop != end || port < 1 || port > 65535) {
    return -1;
  }
  return port;
}

std::string ResultMeaning(int32_t code) {
  switch (code) {
    case ZELNET_OK:
      return "ok";
    case ZELNET_ERR_NO_ANSWER:
      return "no answer (not connected, request not sent, or no reply)";
    case ZELNET_ERR_ARGUMENTS:
      return "address or length out of range";
    case ZELNET_ERR_NOT_OPEN:
      return "no open connection to close";
    case ZELNET_ERR_REFUSED:
      return "the server did not accept the connection";
    case ZELNET_ERR_EXCHANGE:
      return "exchange failed, connection closed";
    default:
      return "device status " + std::to_string(code);
  }
}

bool IsLibraryCode(int32_t code) {
  return code == 0 || code == 1 || code == 10 || code == 11 || code == 12 || code == 13;
}

std::string EmulatorHint(int32_t code, bool inShell) {
  if (IsLibraryCode(code)) return std::string();
  struct Meaning {
    int32_t status;
    std::string_view text;
  };
#define ZELNET_STATUS_MEANING(Name, value, text) Meaning{value, text},
  static constexpr Meaning Meanings[] = {ZELNET_DEVICE_STATUSES(ZELNET_STATUS_MEANING)};
#undef ZELNET_STATUS_MEANING
#define ZELNET_STATUS_NUMBER(Name, value, text) Name = value,
  enum : int32_t { ZELNET_DEVICE_STATUSES(ZELNET_STATUS_NUMBER) };
#undef ZELNET_STATUS_NUMBER
  for (const Meaning& meaning : Meanings) {
    if (meaning.status != code) continue;
    std::string hint(meaning.text);
    if (code == LoginRequired) hint += inShell ? "; type login" : "; add --login";
    return hint;
  }
  return std::string();
}

std::string ResultReason(int32_t code, std::string_view reason, bool inShell) {
  std::string text = reason.empty() ? ResultMeaning(code) : std::string(reason);
  const std::string hint = EmulatorHint(code, inShell);
  if (!hint.empty()) text += " (emulator: " + hint + ")";
  return text;
}

std::string ResultLine(std::string_view operation, int32_t code, std::string_view reason,
                       bool inShell) {
  return std::string(operation) + ": result " + std::to_string(code) + ": " +
         ResultReason(code, reason, inShell);
}

std::string TimeOfDay(std::chrono::system_clock::time_point when) {
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  const long long perDay = 86400LL * 1000000;
  const long long us = ((sinceEpoch % perDay) + perDay) % perDay;
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%06lld", us / 3600000000LL,
                us / 60000000LL % 60, us / 1000000 % 60, us % 1000000);
  return text;
}

std::string TraceLine(std::string_view time, int32_t event, std::string_view text,
                      std::optional<long long> roundTripUs) {
  struct EventName {
    int32_t event;
    std::string_view label;
  };
#define ZELNET_TRACE_NAME(Name, NAME, value, label) EventName{value, label},
  static constexpr EventName Names[] = {ZELNET_TRACE_EVENTS(ZELNET_TRACE_NAME)};
#undef ZELNET_TRACE_NAME
  const auto known = std::find_if(std::begin(Names), std::end(Names),
                                  [event](const EventName& name) { return name.event == event; });
  std::string line = std::string(time) + " ";
  line += known != std::end(Names) ? std::string(known->label) : "event " + std::to_string(event);
  if (!text.empty()) line += " " + std::string(text);
  if (roundTripUs) line += " (" + std::to_string(*roundTripUs) + " \u00b5s)";
  return line + "\n";
}

std::string JsonString(std::string_view text) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string json = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (b < 0x20 || b >= 0x7F) {
      json += "\\u00";
      json += Digits[b >> 4];
      json += Digits[b & 0x0F];
    } else {
      json += c;
    }
  }
  return json + "\"";
}

void JsonObject::Key(std::string_view key) {
  if (!members_.empty()) members_ += ',';
  members_ += JsonString(key) + ":";
}

JsonObject& JsonObject::Add(std::string_view key, std::string_view text) {
  Key(key);
  members_ += JsonString(text);
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, long long number) {
  Key(key);
  members_ += std::to_string(number);
  return *this;
}

JsonObject& JsonObject::AddArray(std::string_view key, const std::vector<std::string>& json) {
  Key(key);
  members_ += '[';
  for (std::size_t i = 0; i < json.size(); ++i) members_ += (i == 0 ? "" : ",") + json[i];
  members_ += ']';
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, bool value) {
  Key(key);
  members_ += value ? "true" : "false";
  return *this;
}

std::string CommandHint(const CommandEntry& command) {
  const std::pair<std::string_view, int> numbers[] = {
      {"{piece}", MaxPiece}, {"{memory}", MemorySize}, {"{reads}", MemorySize / MaxPiece}};
  std::string hint(command.hint);
  for (const auto& [name, value] : numbers)
    for (std::size_t at; (at = hint.find(name)) != std::string::npos;)
      hint.replace(at, name.size(), std::to_string(value));
  return hint;
}

const CommandEntry& CommandNamed(std::string_view word) {
  for (const CommandEntry& command : Commands)
    if (command.word == word) return command;
  throw std::logic_error("no command " + std::string(word) + " in the table");
}

void LineSplitter::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!dropping_) {
      if (piece.size() > limit_ - partial_.size()) {
        lines_.push_back({std::string(), true});
        partial_.clear();
        dropping_ = true;
      } else {
        partial_.append(piece);
      }
    }
    if (end == std::string_view::npos) return;
    if (!dropping_) {
      if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
      lines_.push_back({std::move(partial_), false});
    }
    partial_.clear();
    dropping_ = false;
    bytes.remove_prefix(end + 1);
  }
}

void LineSplitter::End() {
  if (!dropping_ && !partial_.empty()) lines_.push_back({std::move(partial_), false});
  partial_.clear();
  dropping_ = false;
}

std::optional<ShellLine> LineSplitter::Take() {
  if (lines_.empty()) return std::nullopt;
  ShellLine line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

}  // namespace zelnet::cli

namespace zelnet::cli {

namespace {

// The value's bytes in the order of the type (least significant first for little-endian).
uint32_t Assemble(const ValueType& type, const uint8_t* bytes) {
  uint32_t value = 0;
  for (int i = 0; i < type.size; ++i) {
    const int at = type.bigEndian ? i : type.size - 1 - i;
    value = (value << 8) | bytes[at];
  }
  return value;
}

void Spread(const ValueType& type, uint32_t value, std::vector<uint8_t>& out) {
  for (int i = 0; i < type.size; ++i) {
    const int shift = 8 * (type.bigEndian ? type.size - 1 - i : i);
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

std::string FloatText(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

}  // namespace

std::string ValueTypeNames() {
  std::string names;
  for (const ValueType& type : ValueTypes)
    names += (names.empty() ? "" : "|") + std::string(type.name);
  return names;
}

const ValueType& ParseValueType(std::string_view name) {
  for (const ValueType& type : ValueTypes)
    if (type.name == name) return type;
  throw UsageError("type " + Quoted(name) + " is not one of " + ValueTypeNames());
}

std::vector<std::string> ValuesOf(const ValueType& type, std::span<const uint8_t> bytes) {
  if (type.IsText()) return {std::string(bytes.begin(), bytes.end())};
  if (bytes.size() % static_cast<std::size_t>(type.size) != 0) {
    throw UsageError("length " + std::to_string(bytes.size()) + " is not a whole number of " +
                     std::string(type.name) + " values (" + std::to_string(type.size) +
                     " bytes each)");
  }
  std::vector<std::string> values;
  for (std::size_t at = 0; at < bytes.size(); at += static_cast<std::size_t>(type.size)) {
    const uint32_t raw = Assemble(type, bytes.data() + at);
    if (type.IsFloat()) {
      values.push_back(FloatText(std::bit_cast<float>(raw)));
    } else if (type.isSigned) {
      const int bits = 8 * type.size;
      const int64_t value = static_cast<int64_t>(raw) -
                            ((raw >> (bits - 1)) != 0 ? (int64_t{1} << bits) : int64_t{0});
      values.push_back(std::to_string(value));
    } else {
      values.push_back(std::to_string(raw));
    }
  }
  return values;
}

std::string JsonValue(const ValueType& type, const std::string& value) {
  if (type.IsText()) return JsonString(value);
  if (value == "nan" || value == "inf" || value == "-inf") return "null";
  return value;
}

std::vector<uint8_t> BytesOf(const ValueType& type, const std::vector<std::string>& values) {
  if (values.empty()) throw UsageError("no values to write");
  std::vector<uint8_t> bytes;
  if (type.IsText()) {
    std::string text;
    for (const std::string& word : values) text += (text.empty() ? "" : " ") + word;
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  for (const std::string& text : values) {
    const auto refuse = [&](const std::string& why) {
      return UsageError("value " + Quoted(text) + " " + why);
    };
    const std::string name(type.name);
    if (type.IsFloat()) {
      float value = 0;
      const char* end = text.data() + text.size();
      const auto [stop, error] = std::from_chars(text.data(), end, value);
      if (text.empty() || error != std::errc() || stop != end) throw refuse("is not a number");
      Spread(type, std::bit_cast<uint32_t>(value), bytes);
      continue;
    }
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits[0] == '-';
    if (negative) digits.remove_prefix(1);
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits.remove_prefix(2);
    }
    uint64_t magnitude = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, magnitude, base);
    if (digits.empty() || digits[0] == '+' || digits[0] == '-' || stop != end ||
        (error != std::errc() && error != std::errc::result_out_of_range)) {
      throw refuse("is not a whole number");
    }
    const int bits = 8 * type.size;
    const int64_t low = type.isSigned ? -(int64_t{1} << (bits - 1)) : 0;
    const int64_t high = type.isSigned ? (int64_t{1} << (bits - 1)) - 1 : (int64_t{1} << bits) - 1;
    const bool fits = error == std::errc() && magnitude <= (uint64_t{1} << 40);
    const int64_t value =
        negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (!fits || value < low || value > high) {
      throw refuse("is outside " + name + " (" + std::to_string(low) + ".." + std::to_string(high) +
                   ")");
    }
    Spread(type, static_cast<uint32_t>(value), bytes);
  }
  return bytes;
}

}  // namespace zelnet::cli
