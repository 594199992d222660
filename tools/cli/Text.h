// The tool's pure parts: arguments in, texts out. Nothing here talks to the library or the
// console, so every rule of the tool's input and output is a unit test.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "include/ZelNetClient.h"
#include "transport/Kinds.h"

namespace zelnet::cli {

constexpr int MemorySize = ZELNET_MEMORY_SIZE;
constexpr int MaxPiece = ZELNET_MAX_PIECE;
constexpr int DefaultPort = ZELNET_DEFAULT_PORT;

// A bad argument: the tool says so and exits with status 2 without connecting.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A decimal number, or hexadecimal after "0x"; the whole text, no sign. Throws UsageError naming
// `what` ("address", "length", ...).
int ParseNumber(std::string_view text, std::string_view what);
// An address of the memory: 0..MemorySize - 1.
int ParseAddress(std::string_view text);
// A length from 1 up to what is left of the memory after `address`.
int ParseLength(std::string_view text, int address);
// Pairs of hexadecimal digits, either case; blanks may separate pairs. At least one byte.
std::vector<uint8_t> ParseHex(std::string_view text);

// How `read --as` shows the bytes and `write --as` makes them: whole numbers of 1, 2 or 4 bytes
// (unsigned or signed, little- or big-endian), 4-byte floats, or the bytes as text.
struct ValueType {
  std::string_view name;
  int size;  // bytes a value
  bool isSigned;
  bool bigEndian;
  bool IsFloat() const { return name.front() == 'f'; }
  bool IsText() const { return name == "ascii"; }
};
inline constexpr ValueType ValueTypes[] = {
    {"u8", 1, false, false},    {"i8", 1, true, false},    {"u16le", 2, false, false},
    {"u16be", 2, false, true},  {"i16le", 2, true, false}, {"i16be", 2, true, true},
    {"u32le", 4, false, false}, {"u32be", 4, false, true}, {"i32le", 4, true, false},
    {"i32be", 4, true, true},   {"f32le", 4, true, false}, {"f32be", 4, true, true},
    {"ascii", 1, false, false},
};
// "u8|i8|...|ascii", for the help.
std::string ValueTypeNames();
// The type of that name; UsageError listing the names.
const ValueType& ParseValueType(std::string_view name);
// The bytes as values of the type: decimal numbers (floats as the shortest text that reads back
// the same; "nan", "inf", "-inf"), or one text for ascii. UsageError when the bytes are not a
// whole number of values.
std::vector<std::string> ValuesOf(const ValueType& type, std::span<const uint8_t> bytes);
// A value as JSON: the number itself, null for a float that JSON cannot hold, a string for ascii.
std::string JsonValue(const ValueType& type, const std::string& value);
// The bytes of values given as texts (decimal, or 0x hexadecimal for whole numbers; ascii takes
// the words joined by single blanks). UsageError naming a value that is not a number of the type
// or does not fit it.
std::vector<uint8_t> BytesOf(const ValueType& type, const std::vector<std::string>& values);

// Two uppercase digits a byte, as the device requests carry them.
std::string HexText(std::span<const uint8_t> bytes);
// Sixteen bytes a line: offset, bytes in hexadecimal, and the printable ones as text.
// "0010  48 65 6C 6C 6F 00 00 00  00 00 00 00 00 00 00 00  |Hello...........|"
// With `squeeze`, a run of lines equal to the one before becomes one "*" line; the last line is
// always shown, so the dump ends at its last address.
std::string HexDump(std::span<const uint8_t> bytes, int firstAddress, bool squeeze = false);

// "0..127": the addresses a request covers.
std::string RangeText(int address, int length);

struct Piece {
  int address;
  int length;
};
// A range cut into requests of at most MaxPiece bytes, in order.
std::vector<Piece> Pieces(int address, int length);

// The port in the emulator's first line, "listening on 127.0.0.1:PORT"; -1 for any other line.
int ListeningPort(std::string_view line);

// What a result code means: the library's own codes, and "device status N" for the others.
std::string ResultMeaning(int32_t code);
// What the emulator means by a device status, for a hint that says it is the emulator's meaning;
// empty for the library's own codes and for statuses the emulator does not use. `inShell` words
// the advice for a shell line instead of a command line.
std::string EmulatorHint(int32_t code, bool inShell = false);
// The reason after "result N: ": the library's `reason` when it gave one, else the meaning of the
// code; a device status gets the emulator's hint in parentheses.
std::string ResultReason(int32_t code, std::string_view reason = {}, bool inShell = false);
// The one line that reports an operation's result: "read 0..127: result 13: exchange failed, ...".
std::string ResultLine(std::string_view operation, int32_t code, std::string_view reason = {},
                       bool inShell = false);

// "HH:MM:SS.uuuuuu" (UTC) of a moment, for trace lines.
std::string TimeOfDay(std::chrono::system_clock::time_point when);
// One --trace line: "12:00:01.000250 reply #0;$ (412 us)", the round trip only for a reply that
// answers a request. `text` comes already escaped.
std::string TraceLine(std::string_view time, int32_t event, std::string_view text,
                      std::optional<long long> roundTripUs);

// The longest shell line the tool holds; a longer one is refused, never kept whole.
constexpr std::size_t MaxShellLine = 64 * 1024;

// One line of the shell's input without its line end ("\n" or "\r\n"). `overlong`: it ran past
// MaxShellLine bytes; its text is then empty.
struct ShellLine {
  std::string text;
  bool overlong = false;
};

// Cuts a byte stream into ShellLines, holding at most `limit` bytes of a line: a longer line is
// reported as overlong as soon as it passes the limit, and the rest of it is dropped up to its
// line end, so no input (not even /dev/zero) makes it grow.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t limit = MaxShellLine) : limit_(limit) {}
  void Feed(std::string_view bytes);
  // The input ended: a last line without a line end becomes a line of its own.
  void End();
  // The next line complete so far.
  std::optional<ShellLine> Take();

 private:
  std::size_t limit_;
  std::string partial_;
  bool dropping_ = false;  // inside an overlong line, already reported
  std::deque<ShellLine> lines_;
};

// A JSON string literal of `text`: quotes, backslashes and control bytes escaped; bytes above 0x7F
// stand for themselves as characters U+0080..U+00FF, so any byte string gives valid JSON.
std::string JsonString(std::string_view text);

// One JSON object, its members in the order added.
class JsonObject {
 public:
  JsonObject& Add(std::string_view key, std::string_view text);
  JsonObject& Add(std::string_view key, const char* text) {
    return Add(key, std::string_view(text));
  }
  JsonObject& Add(std::string_view key, long long number);
  JsonObject& Add(std::string_view key, int number) {
    return Add(key, static_cast<long long>(number));
  }
  JsonObject& Add(std::string_view key, bool value);
  // An array of texts that are JSON already.
  JsonObject& AddArray(std::string_view key, const std::vector<std::string>& json);
  // "{...}" without a line end.
  std::string Text() const { return "{" + members_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string members_;
};

// The tool's commands, one for each entry of ZELNET_CLI_COMMANDS, in its order.
#define ZELNET_CLI_COMMAND_ID(Name, word, where, hint) Name,
enum class CommandId { ZELNET_CLI_COMMANDS(ZELNET_CLI_COMMAND_ID) };
#undef ZELNET_CLI_COMMAND_ID

// The tool's commands, as ZELNET_CLI_COMMANDS lists them.
struct CommandEntry {
  CommandId id;
  std::string_view word;
  int where;  // ZELNET_CLI_LINE and ZELNET_CLI_SHELL bits: where the command may be given
  std::string_view hint;

  bool OnCommandLine() const { return (where & ZELNET_CLI_LINE) != 0; }
  bool InShell() const { return (where & ZELNET_CLI_SHELL) != 0; }
};
#define ZELNET_CLI_COMMAND_ENTRY(Name, word, where, hint) \
  CommandEntry{CommandId::Name, word, where, hint},
inline constexpr CommandEntry Commands[] = {ZELNET_CLI_COMMANDS(ZELNET_CLI_COMMAND_ENTRY)};
#undef ZELNET_CLI_COMMAND_ENTRY

// The command of that id: CommandId follows the table's order.
constexpr const CommandEntry& CommandWith(CommandId id) {
  return Commands[static_cast<std::size_t>(id)];
}
// The command of that word; std::logic_error when the table has none.
const CommandEntry& CommandNamed(std::string_view word);
// The command's line in the help, its numbers filled in.
std::string CommandHint(const CommandEntry& command);

}  // namespace zelnet::cli
