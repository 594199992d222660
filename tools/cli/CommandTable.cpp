#include "tools/cli/CommandTable.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tools/cli/Commands.h"
#include "tools/cli/Decode.h"
#include "tools/cli/Files.h"
#include "tools/cli/Platform.h"

namespace zelnet::cli {

namespace {

constexpr double MaxIntervalSeconds = 86400;
constexpr char SharedOptionsFooter[] =
    "The options of zelnet that apply (--host, --port, --find, --login, --secret-env, --json, "
    "--trace, --timeout) may come before or after the command.";

// --- what each command takes -------------------------------------------------------------------

void DeclareRepeat(CLI::App& command, Args& args) {
  command.add_option("--repeat", args.repeat, "Do it N times (0: until Ctrl-C)")
      ->type_name("N")
      ->check(CLI::NonNegativeNumber);
  command.add_option("--interval", args.interval, "Seconds between repeats (default 1)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.0, MaxIntervalSeconds));
}

std::string AddressHelp() {
  return "Address 0.." + std::to_string(MemorySize - 1) + ", decimal or 0x hexadecimal";
}

void DeclareFind(CLI::App& command, Args& args) {
  command.add_option("TEXT", args.text, "Text of the find request")->required();
}

void DeclareRead(CLI::App& command, Args& args) {
  command.add_option("ADDR", args.address, AddressHelp())->required();
  command.add_option("LEN", args.length, "Number of bytes, up to the end of the memory")
      ->required();
  CLI::Option* hex =
      command.add_flag("--hex", args.hexOutput, "One line of hexadecimal digits instead of a dump");
  command.add_flag("--raw", args.raw, "The bytes alone on standard output, nothing else")
      ->excludes(hex);
  command.add_flag("-v,--all", args.everyLine, "Show repeated lines too, not one \"*\" for them");
  command.add_option("--as", args.as, "Show values of TYPE, one a line: " + ValueTypeNames())
      ->type_name("TYPE")
      ->excludes(hex)
      ->excludes("--raw");
  DeclareRepeat(command, args);
}

void DeclareWrite(CLI::App& command, Args& args) {
  command.add_option("ADDR", args.address, AddressHelp())->required();
  CLI::Option* data = command.add_option(
      "HEX", args.hex,
      "Pairs of hexadecimal digits (e.g. 48656C6C6F), or -; with --as, the values (a negative "
      "one after --)");
  CLI::Option* file = command.add_option("--file", args.file, "Write the bytes of FILE instead")
                          ->type_name("FILE")
                          ->excludes(data);
  CLI::Option* as =
      command.add_option("--as", args.as, "HEX holds values of TYPE instead: " + ValueTypeNames())
          ->type_name("TYPE")
          ->excludes(file);
  command.add_option("--text", args.writeText, "Write the bytes of TEXT instead")
      ->type_name("TEXT")
      ->excludes(data)
      ->excludes(file)
      ->excludes(as);
}

void DeclareDump(CLI::App& command, Args& args) {
  command
      .add_option("-o,--output", args.file, "Write the raw bytes to FILE instead (- for stdout)")
      ->type_name("FILE");
  command.add_flag("-v,--all", args.everyLine, "Show repeated lines too, not one \"*\" for them");
}

void DeclareLoad(CLI::App& command, Args& args) {
  command.add_option("FILE", args.file, "File to write (- for standard input)")->required();
  command.add_option("--at", args.at, "Address of the first byte (default 0)");
}

void DeclareConnect(CLI::App& command, Args& args) {
  command.add_option("HOST", args.host, "Device server: host name or address")->required();
  command.add_option("PORT", args.port, "Port")->check(CLI::Range(0, 65535));
}

void DeclareDemo(CLI::App& command, Args& args) {
  command.add_option("--devsim", args.devsim,
                     "The emulator to start (default: beside zelnet, then on PATH)");
}

void DeclareDecode(CLI::App& command, Args& args) {
  command
      .add_option("TEXT_OR_HEX", args.sealed,
                  "The sealed text, or the frame's bytes in hexadecimal")
      ->required();
}

// --- the checks before anything is sent --------------------------------------------------------

std::string Source(const std::string& file) { return file == StdStream ? "standard input" : file; }

// The bytes of a file, or of standard input for "-", at most `limit` of them: one more than fits
// is enough to refuse them, and a device or an endless file is never read whole.
std::vector<uint8_t> ReadFileUpTo(const std::string& path, std::size_t limit,
                                  bool stdinHoldsCommands) {
  if (path == StdStream) {
    if (stdinHoldsCommands) throw UsageError("standard input carries the shell's commands");
    auto bytes = platform::ReadStdin(limit);
    if (!bytes) throw FileError("cannot read standard input: " + std::string(std::strerror(errno)));
    return std::move(*bytes);
  }
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!file) throw FileError("cannot open " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> bytes(limit);
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file.get()));
  if (std::ferror(file.get())) throw FileError("cannot read " + path + ": " + std::strerror(errno));
  return bytes;
}

// The bytes to write from FILE or "-": none is refused, and more than the memory holds too.
std::vector<uint8_t> ReadData(const std::string& path, bool stdinHoldsCommands) {
  std::vector<uint8_t> bytes = ReadFileUpTo(path, MemorySize + 1, stdinHoldsCommands);
  if (bytes.empty()) throw UsageError(Source(path) + " is empty");
  if (bytes.size() > static_cast<std::size_t>(MemorySize))
    throw UsageError(Source(path) + " holds more than the " + std::to_string(MemorySize) +
                     " bytes of the memory");
  return bytes;
}

void RefuseRawWithJson(const Context& c, bool raw) {
  if (c.json && raw) throw UsageError("raw bytes on standard output and --json exclude each other");
}

// The bytes of a write or a load must fit from their address to the end of the memory.
void FitData(Request& r) {
  const std::size_t room = static_cast<std::size_t>(MemorySize - r.address);
  if (r.data.size() > room) {
    throw UsageError(std::to_string(r.data.size()) + " bytes do not fit: " + std::to_string(room) +
                     " from address " + std::to_string(r.address));
  }
  r.length = static_cast<int>(r.data.size());
}

void PrepareRead(const Args& args, const Context& c, Request& r) {
  RefuseRawWithJson(c, r.raw);
  r.address = ParseAddress(args.address);
  r.length = ParseLength(args.length, r.address);
  if (!args.as.empty()) {
    r.as = &ParseValueType(args.as);
    if (r.length % r.as->size != 0) ValuesOf(*r.as, std::vector<uint8_t>(r.length));  // refused
  }
}

void PrepareWrite(const Args& args, const Context& c, Request& r) {
  r.address = ParseAddress(args.address);
  const bool fromStdin = args.hex.size() == 1 && args.hex[0] == StdStream;
  if (args.writeText) {
    r.data.assign(args.writeText->begin(), args.writeText->end());
    if (r.data.empty()) throw UsageError("--text is empty");
  } else if (!args.as.empty()) {
    r.data = BytesOf(ParseValueType(args.as), args.hex);
  } else if (!args.file.empty() || fromStdin) {
    r.file = args.file.empty() ? StdStream : args.file;
    r.data = ReadData(r.file, c.stdinHoldsCommands);
  } else if (args.hex.empty()) {
    throw UsageError(
        "no data: give HEX, --as TYPE VALUES, --text TEXT, --file FILE, or - for standard input");
  } else {
    std::string words;
    for (const std::string& word : args.hex) words += (words.empty() ? "" : " ") + word;
    r.data = ParseHex(words);
  }
  FitData(r);
}

void PrepareDump(const Args&, const Context& c, Request& r) {
  RefuseRawWithJson(c, r.file == StdStream);
}

void PrepareLoad(const Args& args, const Context& c, Request& r) {
  r.address = ParseAddress(args.at);
  r.data = ReadData(args.file, c.stdinHoldsCommands);
  FitData(r);
}

// --- what each command does on the connection --------------------------------------------------

void WriteRaw(std::ostream& out, const std::vector<uint8_t>& bytes) {
  platform::BinaryStdout();
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A step whose success prints its result line, or its JSON object with `object`'s members.
template <typename Members>
int Reported(Context& c, const Request& r, const Step& step, Members&& members) {
  if (!Check(c, r.command, step)) return ExitFailed;
  if (c.json) {
    JsonObject object = Succeeded(r.command);
    members(object);
    c.out << object.Text() << '\n';
  } else {
    c.out << ResultLine(step.operation, step.result) << '\n';
  }
  return ExitOk;
}

int ExecuteHwid(const Request& r, Context& c) {
  std::string id;
  if (!Check(c, r.command, HardwareId(id))) return ExitFailed;
  if (c.json) {
    c.out << Succeeded(r.command).Add("hwid", id).Text() << '\n';
  } else {
    c.out << Printable(id) << '\n';
  }
  return ExitOk;
}

int ExecuteFind(const Request& r, Context& c) {
  return Reported(c, r, Find(r.text), [&](JsonObject& o) { o.Add("text", r.text); });
}

// In a shell at a terminal, a login without a secret asks for it, each time: a secret typed
// wrong is not kept for the next try.
int ExecuteLogin(const Request& r, Context& c) {
  if (!c.secret) c.secret = platform::GetEnvironment(c.secretVariable);
  if (c.secret) return Said(c, r.command, Login(*c.secret));
  if (!(c.inShell && platform::StdinIsTerminal())) {
    UsageFailure(c, "login",
                 "no secret: set " + c.secretVariable +
                     ", or start the shell with --login to be asked for it");
    return ExitUsage;
  }
  c.secretAsked = true;
  const std::optional<std::string> secret = AskSecret(c.err);
  if (!secret) {
    UsageFailure(c, "login", platform::Interrupted() ? "interrupted; nothing sent" : "no secret");
    return ExitFailed;
  }
  return Said(c, r.command, Login(*secret));
}

int ExecuteLogout(const Request& r, Context& c) { return Said(c, r.command, Logout()); }

int ExecuteConnect(const Request& r, Context& c) {
  const Step step = Connect(r.host, r.port);
  c.connected = step.Ok();
  return Reported(c, r, step, [&](JsonObject& o) { o.Add("host", r.host).Add("port", r.port); });
}

int ExecuteDisconnect(const Request& r, Context& c) {
  c.connected = false;
  return Said(c, r.command, Disconnect());
}

int ExecuteWrite(const Request& r, Context& c) {
  return Reported(c, r, Write(r.address, r.data),
                  [&](JsonObject& o) { o.Add("address", r.address).Add("length", r.length); });
}

// read --as: one "ADDR: VALUE" line a value (ascii: the text on one line), or their JSON numbers.
void ShowValues(Context& c, const Request& r, const std::vector<uint8_t>& bytes) {
  const std::vector<std::string> values = ValuesOf(*r.as, bytes);
  if (c.json) {
    JsonObject o = Succeeded(r.command);
    o.Add("address", r.address).Add("length", r.length).Add("type", r.as->name);
    if (r.as->IsText()) {
      o.Add("text", values.front());
    } else {
      std::vector<std::string> json;
      for (const std::string& v : values) json.push_back(JsonValue(*r.as, v));
      o.AddArray("values", json);
    }
    c.out << o.Text() << '\n';
    return;
  }
  if (r.as->IsText()) {
    c.out << Printable(values.front()) << '\n';
    return;
  }
  for (std::size_t i = 0; i < values.size(); ++i)
    c.out << r.address + static_cast<int>(i) * r.as->size << ": " << values[i] << '\n';
}

int ExecuteRead(const Request& r, Context& c) {
  std::vector<uint8_t> bytes;
  if (!Check(c, r.command, Read(r.address, r.length, bytes))) return ExitFailed;
  if (r.as != nullptr) {
    ShowValues(c, r, bytes);
  } else if (c.json) {
    c.out << Succeeded(r.command)
                 .Add("address", r.address)
                 .Add("length", r.length)
                 .Add("hex", HexText(bytes))
                 .Text()
          << '\n';
  } else if (r.raw) {
    WriteRaw(c.out, bytes);
  } else {
    c.out << (r.hexOutput ? HexText(bytes) + "\n" : HexDump(bytes, r.address, !r.everyLine));
  }
  return ExitOk;
}

int SaveDump(const Request& r, Context& c, const std::vector<uint8_t>& bytes) {
  std::string error;
  if (!SaveFile(r.file, bytes, error)) {
    UsageFailure(c, r.command, error);
    return ExitFailed;
  }
  if (c.json) {
    c.out << Succeeded(r.command)
                 .Add("address", 0)
                 .Add("length", MemorySize)
                 .Add("file", r.file)
                 .Text()
          << '\n';
  } else {
    c.out << "dump 0.." << MemorySize - 1 << ": " << bytes.size() << " bytes saved to " << r.file
          << '\n';
  }
  return ExitOk;
}

int ExecuteDump(const Request& r, Context& c) {
  std::vector<uint8_t> bytes;
  if (!Check(c, r.command, Read(0, MemorySize, bytes))) return ExitFailed;
  if (r.file == StdStream) {
    WriteRaw(c.out, bytes);
  } else if (!r.file.empty()) {
    return SaveDump(r, c, bytes);
  } else if (c.json) {
    c.out << Succeeded(r.command)
                 .Add("address", 0)
                 .Add("length", MemorySize)
                 .Add("hex", HexText(bytes))
                 .Text()
          << '\n';
  } else {
    c.out << HexDump(bytes, 0, !r.everyLine);
  }
  return ExitOk;
}

int ExecuteLoad(const Request& r, Context& c) {
  const std::string range = RangeText(r.address, r.length);
  const std::string source = Source(r.file);
  if (!Check(c, r.command, Write(r.address, r.data))) return ExitFailed;
  std::vector<uint8_t> back;
  if (!Check(c, r.command, Read(r.address, r.length, back))) return ExitFailed;
  for (std::size_t i = 0; i < back.size(); ++i) {
    if (back[i] != r.data[i]) {
      UsageFailure(c, "load " + source,
                   "read back differs from the file at address " +
                       std::to_string(r.address + static_cast<int>(i)));
      return ExitFailed;
    }
  }
  if (c.json) {
    c.out << Succeeded(r.command)
                 .Add("file", r.file)
                 .Add("address", r.address)
                 .Add("length", r.length)
                 .Add("verified", true)
                 .Text()
          << '\n';
  } else {
    c.out << "load " << source << ": " << r.length << " bytes written at " << range
          << ", read back and verified\n";
  }
  return ExitOk;
}

// --- commands that connect to nothing of the user's ---------------------------------------------

int AloneDemo(const Args& args, bool, std::ostream& out, std::ostream& err) {
  return RunDemo(args.devsim, out, err);
}

// Words of the command line as one text: hexadecimal may come in several.
int AloneDecode(const Args& args, bool json, std::ostream& out, std::ostream& err) {
  std::string text;
  for (const std::string& word : args.sealed) text += (text.empty() ? "" : " ") + word;
  return RunDecode(text, json, out, err);
}

}  // namespace

CommandHandling HandlingOf(CommandId id) {
  switch (id) {
    case CommandId::Hwid:
      return {.declare = DeclareRepeat, .execute = ExecuteHwid};
    case CommandId::Find:
      return {.declare = DeclareFind, .execute = ExecuteFind};
    case CommandId::Login:
      return {.execute = ExecuteLogin};
    case CommandId::Read:
      return {.declare = DeclareRead, .prepare = PrepareRead, .execute = ExecuteRead};
    case CommandId::Write:
      return {.declare = DeclareWrite, .prepare = PrepareWrite, .execute = ExecuteWrite};
    case CommandId::Dump:
      return {.declare = DeclareDump, .prepare = PrepareDump, .execute = ExecuteDump};
    case CommandId::Load:
      return {.declare = DeclareLoad, .prepare = PrepareLoad, .execute = ExecuteLoad};
    case CommandId::Logout:
      return {.execute = ExecuteLogout};
    case CommandId::Connect:
      return {.declare = DeclareConnect, .execute = ExecuteConnect};
    case CommandId::Disconnect:
      return {.execute = ExecuteDisconnect};
    case CommandId::Shell:
      return {};  // Run's own: it connects first and then reads its lines
    case CommandId::Demo:
      return {.declare = DeclareDemo,
              .alone = AloneDemo,
              .footer =
                  "None of the options of zelnet apply: the session is with the emulator "
                  "it starts."};
    case CommandId::Decode:
      return {.declare = DeclareDecode,
              .alone = AloneDecode,
              .footer = "None of the options of zelnet apply: nothing is connected."};
  }
  throw std::logic_error("a command without its handling");
}

namespace {

// The help's formatter, with the options an option needs or excludes named in alphabetical
// order: the library keeps them ordered by where they lie in memory, so that one help text could
// differ from the next.
class StableFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (!opt->get_option_text().empty()) return " " + opt->get_option_text();
    std::string out;
    if (opt->get_type_size() != 0) {
      if (!opt->get_type_name().empty()) out += " " + get_label(opt->get_type_name());
      if (!opt->get_default_str().empty()) out += "=" + opt->get_default_str();
      if (opt->get_expected_max() == CLI::detail::expected_max_vector_size)
        out += " ...";
      else if (opt->get_expected_min() > 1)
        out += " x " + std::to_string(opt->get_expected());
      if (opt->get_required()) out += " " + get_label("REQUIRED");
    }
    if (!opt->get_envname().empty())
      out += " (" + get_label("Env") + ":" + opt->get_envname() + ")";
    out += Named(get_label("Needs"), opt->get_needs());
    out += Named(get_label("Excludes"), opt->get_excludes());
    return out;
  }

 private:
  static std::string Named(const std::string& label, const std::set<CLI::Option*>& options) {
    if (options.empty()) return "";
    std::vector<std::string> names;
    for (const CLI::Option* option : options) names.push_back(option->get_name());
    std::sort(names.begin(), names.end());
    std::string out = " " + label + ":";
    for (const std::string& name : names) out += " " + name;
    return out;
  }
};

}  // namespace

void AddCommands(CLI::App& app, Args& args, bool shell) {
  const auto formatter = std::make_shared<StableFormatter>();
  app.formatter(formatter);
  for (const CommandEntry& entry : Commands) {
    if (!(shell ? entry.InShell() : entry.OnCommandLine())) continue;
    CLI::App* command = app.add_subcommand(std::string(entry.word), CommandHint(entry));
    command->formatter(formatter);
    command->callback([&args, &entry] { args.command = &entry; });
    const CommandHandling handling = HandlingOf(entry.id);
    if (handling.declare != nullptr) handling.declare(*command, args);
    if (!shell) command->footer(handling.footer != nullptr ? handling.footer : SharedOptionsFooter);
  }
}

Request Prepare(const Args& args, const Context& c) {
  Request r;
  r.id = args.command->id;
  r.command = std::string(args.command->word);
  r.text = args.text;
  r.file = args.file;
  r.hexOutput = args.hexOutput;
  r.raw = args.raw;
  r.everyLine = args.everyLine;
  r.repeat = args.repeat;
  r.intervalMs = static_cast<int>(std::lround(args.interval * 1000));
  r.host = args.host;
  r.port = args.port < 0 ? c.defaultPort : args.port;
  const CommandHandling handling = HandlingOf(r.id);
  if (handling.prepare != nullptr) handling.prepare(args, c, r);
  return r;
}

int Execute(const Request& r, Context& c) {
  const CommandHandling handling = HandlingOf(r.id);
  if (handling.execute == nullptr) {
    UsageFailure(c, r.command, "unknown command");
    return ExitUsage;
  }
  return handling.execute(r, c);
}

}  // namespace zelnet::cli
