#include "tools/cli/Commands.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>

#include "tools/cli/Decode.h"
#include "tools/cli/Device.h"
#include "tools/cli/Files.h"
#include "tools/cli/Platform.h"
#include "tools/cli/Text.h"

#ifndef ZELNET_VERSION
#error "ZELNET_VERSION: the project version, set by the build"
#endif

namespace zelnet::cli {

namespace {

constexpr char DefaultSecretVariable[] = "ZELNET_SECRET";
constexpr char StdStream[] = "-";  // standard input or output in place of a file
constexpr double MaxIntervalSeconds = 86400;

struct Options {
  std::string host = "127.0.0.1";
  int port = DefaultPort;
  std::string find;
  bool login = false;
  std::string secretVariable = DefaultSecretVariable;
  bool json = false;
  bool trace = false;
};

// A device command as typed; Prepare checks it before anything is sent.
struct Args {
  std::string command;
  std::string address;
  std::string length;
  std::string hex;
  std::string text;
  std::string file;
  std::string at = "0";
  bool hexOutput = false;
  bool raw = false;
  bool everyLine = false;
  int repeat = 1;
  double interval = 1;
  std::string host;  // shell: connect HOST [PORT]
  int port = -1;
};

struct Request {
  std::string command;
  int address = 0;
  int length = 0;
  std::vector<uint8_t> data;
  std::string text;
  std::string file;  // load: where the bytes came from; dump: where they go ("" shows them)
  bool hexOutput = false;
  bool raw = false;
  bool everyLine = false;
  int repeat = 1;  // 0: until Ctrl-C
  int intervalMs = 1000;
  std::string host;
  int port = -1;
};

struct Context {
  std::ostream& out;
  std::ostream& err;
  std::optional<std::string> secret;  // read once, for every login of this run
  std::string secretVariable;
  bool json = false;
  bool inShell = false;
  bool stdinHoldsCommands = false;  // the shell reads its lines from standard input
  std::string where;                // "line 3: " before each failure of a shell line from a pipe
  int defaultPort = DefaultPort;
  bool connected = false;
};

std::ostream& Err(Context& c) { return c.err << c.where; }

// A failure before anything was sent (bad arguments, a file that cannot be read).
void UsageFailure(Context& c, const std::string& command, const std::string& message) {
  Err(c) << command << ": " << message << '\n';
  if (c.json) {
    c.out << JsonObject().Add("command", command).Add("ok", false).Add("error", message).Text()
          << '\n';
  }
}

// Reports a failed step (the failure line, and the command's JSON object); true when it was ok.
bool Check(Context& c, const std::string& command, const Step& step) {
  if (step.Ok()) return true;
  Err(c) << ResultLine(step.operation, step.result, step.reason, c.inShell) << '\n';
  if (c.json) {
    c.out << JsonObject()
                 .Add("command", command)
                 .Add("ok", false)
                 .Add("operation", step.operation)
                 .Add("result", step.result)
                 .Add("reason", ResultReason(step.result, step.reason, c.inShell))
                 .Text()
          << '\n';
  }
  if (c.inShell &&
      (step.result == ZELNET_ERR_EXCHANGE || step.reason.find("closed") != std::string::npos)) {
    c.connected = false;
    Err(c) << "notice: the connection is closed; connect HOST [PORT] opens a new one\n";
  }
  return false;
}

JsonObject Succeeded(const std::string& command) {
  JsonObject o;
  o.Add("command", command).Add("ok", true).Add("result", 0);
  return o;
}

// A step whose success is one line too ("find x: result 0: ok"), or a bare JSON object.
int Said(Context& c, const std::string& command, const Step& step) {
  if (!Check(c, command, step)) return ExitFailed;
  if (c.json) {
    c.out << Succeeded(command).Text() << '\n';
  } else {
    c.out << ResultLine(step.operation, step.result) << '\n';
  }
  return ExitOk;
}

void AddDeviceCommands(CLI::App& app, Args& args) {
  const auto add = [&](const char* name) {
    CLI::App* command = app.add_subcommand(name, CommandHint(CommandNamed(name)));
    command->callback([&args, name] { args.command = name; });
    return command;
  };
  const auto addRepeat = [&args](CLI::App* command) {
    command->add_option("--repeat", args.repeat, "Do it N times (0: until Ctrl-C)")
        ->type_name("N")
        ->check(CLI::NonNegativeNumber);
    command->add_option("--interval", args.interval, "Seconds between repeats (default 1)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, MaxIntervalSeconds));
  };
  addRepeat(add("hwid"));
  add("find")->add_option("TEXT", args.text, "Text of the find request")->required();
  add("login");
  const std::string address =
      "Address 0.." + std::to_string(MemorySize - 1) + ", decimal or 0x hexadecimal";
  CLI::App* read = add("read");
  read->add_option("ADDR", args.address, address)->required();
  read->add_option("LEN", args.length, "Number of bytes, up to the end of the memory")->required();
  CLI::Option* hex =
      read->add_flag("--hex", args.hexOutput, "One line of hexadecimal digits instead of a dump");
  read->add_flag("--raw", args.raw, "The bytes alone on standard output, nothing else")
      ->excludes(hex);
  read->add_flag("-v,--all", args.everyLine, "Show repeated lines too, not one \"*\" for them");
  addRepeat(read);
  CLI::App* write = add("write");
  write->add_option("ADDR", args.address, address)->required();
  CLI::Option* data =
      write->add_option("HEX", args.hex, "Pairs of hexadecimal digits (e.g. 48656C6C6F), or -");
  write->add_option("--file", args.file, "Write the bytes of FILE instead")
      ->type_name("FILE")
      ->excludes(data);
  CLI::App* dump = add("dump");
  dump->add_option("-o,--output", args.file, "Write the raw bytes to FILE instead (- for stdout)")
      ->type_name("FILE");
  dump->add_flag("-v,--all", args.everyLine, "Show repeated lines too, not one \"*\" for them");
  CLI::App* load = add("load");
  load->add_option("FILE", args.file, "File to write (- for standard input)")->required();
  load->add_option("--at", args.at, "Address of the first byte (default 0)");
  add("logout");
}

// A file that cannot be used: the message names the file and the system's reason.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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

Request Prepare(const Args& args, const Context& c) {
  Request r;
  r.command = args.command;
  r.text = args.text;
  r.file = args.file;
  r.hexOutput = args.hexOutput;
  r.raw = args.raw;
  r.everyLine = args.everyLine;
  r.repeat = args.repeat;
  r.intervalMs = static_cast<int>(std::lround(args.interval * 1000));
  r.host = args.host;
  r.port = args.port < 0 ? c.defaultPort : args.port;
  if (c.json && (r.raw || (r.command == "dump" && r.file == StdStream))) {
    throw UsageError("raw bytes on standard output and --json exclude each other");
  }
  if (r.command == "read") {
    r.address = ParseAddress(args.address);
    r.length = ParseLength(args.length, r.address);
  } else if (r.command == "write") {
    r.address = ParseAddress(args.address);
    if (!args.file.empty() || args.hex == StdStream) {
      r.file = args.file.empty() ? StdStream : args.file;
      r.data = ReadData(r.file, c.stdinHoldsCommands);
    } else if (args.hex.empty()) {
      throw UsageError("no data: give HEX, --file FILE, or - for standard input");
    } else {
      r.data = ParseHex(args.hex);
    }
  } else if (r.command == "load") {
    r.address = ParseAddress(args.at);
    r.data = ReadData(args.file, c.stdinHoldsCommands);
  }
  if (r.command == "write" || r.command == "load") {
    const std::size_t room = static_cast<std::size_t>(MemorySize - r.address);
    if (r.data.size() > room) {
      throw UsageError(std::to_string(r.data.size()) + " bytes do not fit: " +
                       std::to_string(room) + " from address " + std::to_string(r.address));
    }
    r.length = static_cast<int>(r.data.size());
  }
  return r;
}

std::optional<std::string> ObtainSecret(const std::string& variable, std::ostream& err) {
  if (auto value = platform::GetEnvironment(variable)) return value;
  if (!platform::StdinIsTerminal()) return std::nullopt;
  err << "secret: " << std::flush;
  auto secret = platform::ReadHiddenLine();
  err << '\n';
  return secret;
}

void WriteRaw(std::ostream& out, const std::vector<uint8_t>& bytes) {
  platform::BinaryStdout();
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

int Execute(const Request& r, Context& c) {
  if (r.command == "hwid") {
    std::string id;
    if (!Check(c, r.command, HardwareId(id))) return ExitFailed;
    if (c.json) {
      c.out << Succeeded(r.command).Add("hwid", id).Text() << '\n';
    } else {
      c.out << Printable(id) << '\n';
    }
    return ExitOk;
  }
  if (r.command == "find") {
    const Step step = Find(r.text);
    if (!Check(c, r.command, step)) return ExitFailed;
    if (c.json) {
      c.out << Succeeded(r.command).Add("text", r.text).Text() << '\n';
    } else {
      c.out << ResultLine(step.operation, step.result) << '\n';
    }
    return ExitOk;
  }
  if (r.command == "login") {
    if (!c.secret) c.secret = platform::GetEnvironment(c.secretVariable);
    if (!c.secret) {
      UsageFailure(c, "login",
                   "no secret: set " + c.secretVariable +
                       ", or start the shell with --login to be asked for it");
      return ExitUsage;
    }
    return Said(c, r.command, Login(*c.secret));
  }
  if (r.command == "logout") return Said(c, r.command, Logout());
  if (r.command == "connect") {
    const Step step = Connect(r.host, r.port);
    c.connected = step.Ok();
    if (!Check(c, r.command, step)) return ExitFailed;
    if (c.json) {
      c.out << Succeeded(r.command).Add("host", r.host).Add("port", r.port).Text() << '\n';
    } else {
      c.out << ResultLine(step.operation, step.result) << '\n';
    }
    return ExitOk;
  }
  if (r.command == "disconnect") {
    c.connected = false;
    return Said(c, r.command, Disconnect());
  }
  if (r.command == "write") {
    const Step step = Write(r.address, r.data);
    if (!Check(c, r.command, step)) return ExitFailed;
    if (c.json) {
      c.out << Succeeded(r.command).Add("address", r.address).Add("length", r.length).Text()
            << '\n';
    } else {
      c.out << ResultLine(step.operation, step.result) << '\n';
    }
    return ExitOk;
  }
  if (r.command == "read") {
    std::vector<uint8_t> bytes;
    if (!Check(c, r.command, Read(r.address, r.length, bytes))) return ExitFailed;
    if (c.json) {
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
  if (r.command == "dump") {
    std::vector<uint8_t> bytes;
    if (!Check(c, r.command, Read(0, MemorySize, bytes))) return ExitFailed;
    if (r.file == StdStream) {
      WriteRaw(c.out, bytes);
      return ExitOk;
    }
    if (r.file.empty()) {
      if (c.json) {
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
  if (r.command == "load") {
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
  UsageFailure(c, r.command, "unknown command");
  return ExitUsage;
}

// Words of the command line as one text: hexadecimal may come in several.
std::string Join(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// A command with --repeat: again after each pause until it fails, the count is reached or Ctrl-C
// comes. Ctrl-C ends it cleanly: the exchange under way finishes and the status is that of the
// repeats done.
int ExecuteRepeated(const Request& r, Context& c) {
  if (r.repeat == 1) return Execute(r, c);
  platform::InterruptCatcher catcher;
  for (int done = 0; r.repeat == 0 || done < r.repeat; ++done) {
    if (done > 0 && !platform::Pause(r.intervalMs)) break;
    const int status = Execute(r, c);
    if (!c.out.flush()) return ExitFailed;  // output lost: repeating would go on unseen
    if (status != ExitOk) return status;
    if (platform::Interrupted()) break;
  }
  return ExitOk;
}

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// CLI11's own words in one line; a word where a command belongs is called what it is.
std::string FailureText(const CLI::App* app, const CLI::Error& e) {
  const std::vector<std::string> rest = app->remaining();
  if (app->get_subcommands().empty() && !rest.empty() && rest.front().rfind('-', 0) != 0) {
    return "unknown command '" + rest.front() + "'";
  }
  return e.what();
}

std::string OneLineFailure(const CLI::App* app, const CLI::Error& e) {
  return "zelnet: " + FailureText(app, e) + " (see --help)\n";
}

// File arguments may start with "/" on Windows too: options are "--name" and "-n" only.
void PosixStyleOptions(CLI::App& app) { app.allow_windows_style_options(false); }

std::string Prompt(const Context& c, const std::string& target) {
  return c.connected ? "zelnet " + target + "> " : "zelnet (not connected)> ";
}

// Commands from standard input, one a line, until "quit" or the end of input. The status is
// ExitFailed when any line failed. Lines from a file or a pipe name their number in failures.
int RunShell(Context& c, const std::string& host) {
  const bool interactive = platform::StdinIsTerminal();
  platform::ShellInput input(interactive);
  c.inShell = true;
  c.stdinHoldsCommands = true;
  std::string target = host + ":" + std::to_string(c.defaultPort);
  int status = c.connected ? ExitOk : ExitFailed;
  for (int number = 1;; ++number) {
    c.where.clear();
    const std::optional<ShellLine> line = input.NextLine(Prompt(c, target));
    if (!line) break;
    if (line->overlong) {
      // Named by its number on a terminal too: nothing of it is shown back.
      const std::string message = "line " + std::to_string(number) + ": longer than " +
                                  std::to_string(MaxShellLine) + " bytes, not run";
      c.err << message << '\n';
      if (c.json) c.out << JsonObject().Add("ok", false).Add("error", message).Text() << '\n';
      status = ExitFailed;
      continue;
    }
    const std::string text = Trim(line->text);
    if (text.empty() || text[0] == '#') continue;
    if (text == "quit" || text == "exit") break;
    if (!interactive) c.where = "line " + std::to_string(number) + ": ";

    Args args;
    CLI::App app("Shell commands, one a line; \"quit\" or the end of input leaves.",
                 "zelnet shell");
    PosixStyleOptions(app);
    app.require_subcommand(1);
    AddDeviceCommands(app, args);
    CLI::App* connect = app.add_subcommand("connect", CommandHint(CommandNamed("connect")));
    connect->add_option("HOST", args.host, "Device server: host name or address")->required();
    connect->add_option("PORT", args.port, "Port")->check(CLI::Range(0, 65535));
    connect->callback([&args] { args.command = "connect"; });
    app.add_subcommand("disconnect", CommandHint(CommandNamed("disconnect")))->callback([&args] {
      args.command = "disconnect";
    });
    if (text == "help") {
      c.out << app.help();
      continue;
    }
    try {
      app.parse(text, false);
    } catch (const CLI::CallForHelp&) {
      c.out << (app.get_subcommands().empty() ? app.help() : app.get_subcommands().front()->help());
      continue;
    } catch (const CLI::ParseError& e) {
      const std::string message = FailureText(&app, e) + " (see help)";
      Err(c) << message << '\n';
      if (c.json) c.out << JsonObject().Add("ok", false).Add("error", message).Text() << '\n';
      status = ExitFailed;
      continue;
    }
    int result = ExitFailed;
    try {
      const Request request = Prepare(args, c);
      if (request.command == "connect") target = request.host + ":" + std::to_string(request.port);
      result = ExecuteRepeated(request, c);
    } catch (const std::runtime_error& e) {  // a usage or a file error
      UsageFailure(c, args.command, e.what());
    }
    if (result != ExitOk) status = ExitFailed;
    // Output that no longer arrives ends the shell; the caller reports it.
    if (!c.out.flush()) return ExitFailed;
  }
  if (interactive) c.out << '\n';
  return status;
}

// --trace: the library's events as lines on `err` while it lives. The CLI calls the library from
// one thread, which is also where the classic keep-alive goes out, so the handler needs no lock.
class TraceToStream {
 public:
  explicit TraceToStream(std::ostream& err) : err_(err) { ZelNetSetTraceHandler(&Handle, this); }
  ~TraceToStream() { ZelNetSetTraceHandler(nullptr, nullptr); }
  TraceToStream(const TraceToStream&) = delete;
  TraceToStream& operator=(const TraceToStream&) = delete;

 private:
  static void ZELNET_CALL Handle(void* user, ZelNetSession*, int32_t event, const char* text) {
    auto& self = *static_cast<TraceToStream*>(user);
    const auto now = std::chrono::steady_clock::now();
    std::optional<long long> roundTrip;
    if (event == ZELNET_TRACE_REQUEST_SENT) self.sent_ = now;
    if (event == ZELNET_TRACE_REPLY_RECEIVED && self.sent_) {
      roundTrip = std::chrono::duration_cast<std::chrono::microseconds>(now - *self.sent_).count();
      self.sent_.reset();
    }
    self.err_ << TraceLine(TimeOfDay(std::chrono::system_clock::now()), event, Printable(text),
                           roundTrip)
              << std::flush;
  }

  std::ostream& err_;
  std::optional<std::chrono::steady_clock::time_point> sent_;
};

}  // namespace

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app(
      "zelnet: work with the device behind a device server, through the ZelNetClient library.\n"
      "Each command connects first; --find and --login come before it when given.",
      "zelnet");
  PosixStyleOptions(app);
  app.require_subcommand(1);
  app.fallthrough();
  app.failure_message(OneLineFailure);
  app.set_version_flag("--version", std::string("zelnet ") + ZELNET_VERSION);
  Options options;
  app.add_option("--host", options.host, "Device server: host name or address")
      ->envname("ZELNET_HOST")
      ->capture_default_str();
  app.add_option("--port", options.port, "Device server port")
      ->envname("ZELNET_PORT")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  app.add_option("--find", options.find, "Send the find request with NAME after connecting")
      ->type_name("NAME");
  app.add_flag("--login", options.login, "Log in after connecting (after --find)");
  app.add_option("--secret-env", options.secretVariable,
                 "Environment variable that holds the login secret")
      ->type_name("VAR")
      ->capture_default_str();
  app.add_flag("--json", options.json, "One JSON object per command on standard output");
  app.add_flag("--trace", options.trace,
               "Every event of the connection on standard error, one line each: time, event, the "
               "plain envelope, and a reply's round trip in microseconds (the login text as *)");

  Args args;
  AddDeviceCommands(app, args);
  app.add_subcommand("shell", CommandHint(CommandNamed("shell")))->callback([&args] {
    args.command = "shell";
  });
  // Every command that connects takes the shared options; demo and decode connect to nothing of
  // the user's, so none of them apply there.
  for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
    command->footer(
        "The options of zelnet that apply (--host, --port, --find, --login, --secret-env, --json, "
        "--trace) may come before or after the command.");
  }
  std::string emulator;
  CLI::App* demo = app.add_subcommand("demo", CommandHint(CommandNamed("demo")));
  demo->add_option("--devsim", emulator,
                   "The emulator to start (default: beside zelnet, then on PATH)");
  demo->callback([&args] { args.command = "demo"; });
  demo->footer("None of the options of zelnet apply: the session is with the emulator it starts.");
  std::vector<std::string> sealed;
  CLI::App* decode = app.add_subcommand("decode", CommandHint(CommandNamed("decode")));
  decode->add_option("TEXT_OR_HEX", sealed, "The sealed text, or the frame's bytes in hexadecimal")
      ->required();
  decode->callback([&args] { args.command = "decode"; });
  decode->footer("None of the options of zelnet apply: nothing is connected.");
  app.footer(
      "Examples:\n"
      "  zelnet hwid                              the emulator on 127.0.0.1, port " +
      std::to_string(DefaultPort) + "\n"
      "  zelnet --login read 0 16                 secret from $ZELNET_SECRET, or a prompt\n"
      "  zelnet --login write 0 48656C6C6F\n"
      "  zelnet --login dump --output mem.bin\n"
      "  zelnet --json --host 192.0.2.7 hwid      one JSON object per command\n"
      "  zelnet --trace --login shell             every frame on standard error\n"
      "  zelnet demo\n"
      "\n"
      "Exit status:\n"
      "  " + std::to_string(ExitOk) + "  success\n"
      "  " + std::to_string(ExitFailed) + "  an operation failed: the device, the library or a file said no\n"
      "  " + std::to_string(ExitUsage) + "  bad arguments; nothing was sent");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e, out, err) == 0 ? ExitOk : ExitUsage;
  }
  if (args.command == "demo") return RunDemo(emulator, out, err);
  if (args.command == "decode") return RunDecode(Join(sealed), out, err);

  std::optional<TraceToStream> tracing;
  if (options.trace) tracing.emplace(err);
  Context context{out, err, std::nullopt, options.secretVariable};
  context.json = options.json;
  context.defaultPort = options.port;
  Request request;
  try {
    if (args.command != "shell") request = Prepare(args, context);
  } catch (const UsageError& e) {
    UsageFailure(context, args.command, e.what());
    return ExitUsage;
  } catch (const FileError& e) {
    UsageFailure(context, args.command, e.what());
    return ExitFailed;
  }
  if (options.login || args.command == "login") {
    context.secret = ObtainSecret(options.secretVariable, err);
    if (!context.secret) {
      UsageFailure(context, "login",
                   "no secret: set " + options.secretVariable +
                       " or run zelnet from a terminal to be asked for it");
      return ExitUsage;
    }
  }

  const std::string command = args.command;
  context.connected = Check(context, command, Connect(options.host, options.port));
  if (!context.connected && command != "shell") return ExitFailed;
  bool ready = context.connected;
  if (ready && !options.find.empty()) ready = Check(context, command, Find(options.find));
  if (ready && options.login && command != "login") {
    ready = Check(context, command, Login(*context.secret));
  }
  int status = ExitFailed;
  if (command == "shell") {
    // A shell whose first connection failed still starts: `connect` can open one.
    status = RunShell(context, options.host);
    if (!ready) status = ExitFailed;
  } else if (ready) {
    status = ExecuteRepeated(request, context);
  }
  if (context.connected) Disconnect();
  return status;
}

}  // namespace zelnet::cli
