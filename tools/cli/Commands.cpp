#include "tools/cli/Commands.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>

#include "tools/cli/Decode.h"
#include "tools/cli/Device.h"
#include "tools/cli/Platform.h"
#include "tools/cli/Text.h"

namespace zelnet::cli {

namespace {

constexpr char DefaultSecretVariable[] = "ZELNET_SECRET";

struct Options {
  std::string host = "127.0.0.1";
  int port = -1;
  std::string find;
  bool login = false;
  std::string secretVariable = DefaultSecretVariable;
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
  bool everyLine = false;
};

struct Request {
  std::string command;
  int address = 0;
  int length = 0;
  std::vector<uint8_t> data;
  std::string text;
  std::string file;
  bool hexOutput = false;
  bool everyLine = false;
};

struct Context {
  std::ostream& out;
  std::ostream& err;
  std::optional<std::string> secret;  // read once, for every login of this run
  std::string secretVariable;
};

void AddDeviceCommands(CLI::App& app, Args& args) {
  const auto add = [&](const char* name, const std::string& help) {
    CLI::App* command = app.add_subcommand(name, help);
    command->callback([&args, name] { args.command = name; });
    return command;
  };
  add("hwid", "Print the device's hardware identifier");
  add("find", "Send the find request with TEXT (the device's name)")
      ->add_option("TEXT", args.text, "Text of the find request")
      ->required();
  add("login",
      "Log in. The secret comes from the environment variable named by --secret-env, or from a "
      "prompt that does not echo it; never from the command line");
  const std::string pieces = "in pieces of " + std::to_string(MaxPiece);
  const std::string address =
      "Address 0.." + std::to_string(MemorySize - 1) + ", decimal or 0x hexadecimal";
  CLI::App* read = add("read", "Read LEN bytes from ADDR (" + pieces + ") and show them");
  read->add_option("ADDR", args.address, address)->required();
  read->add_option("LEN", args.length, "Number of bytes, up to the end of the memory")->required();
  read->add_flag("--hex", args.hexOutput, "One line of hexadecimal digits instead of a dump");
  read->add_flag("-v,--all", args.everyLine, "Show repeated lines too, not one \"*\" for them");
  CLI::App* write = add("write", "Write bytes given in hexadecimal at ADDR (" + pieces + ")");
  write->add_option("ADDR", args.address, address)->required();
  write->add_option("HEX", args.hex, "Pairs of hexadecimal digits, e.g. 48656C6C6F")->required();
  CLI::App* dump = add("dump", "Show all " + std::to_string(MemorySize) + " bytes (" +
                                   std::to_string(MemorySize / MaxPiece) + " reads of " +
                                   std::to_string(MaxPiece) + ") as a hex dump, or save them raw");
  dump->add_option("-o,--output", args.file, "Write the raw bytes to FILE instead");
  dump->add_flag("-v,--all", args.everyLine, "Show repeated lines too, not one \"*\" for them");
  CLI::App* load = add("load", "Write a file into memory " + pieces + ", then read it back");
  load->add_option("FILE", args.file, "File to write")->required();
  load->add_option("--at", args.at, "Address of the first byte (default 0)");
  add("logout", "Send the logout request");
}

// A file that cannot be used: the message names the file and the system's reason.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The file's bytes, at most `limit` of them: one more than fits is enough to refuse the file, and
// a device or an endless file is never read whole.
std::vector<uint8_t> ReadFileUpTo(const std::string& path, std::size_t limit) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!file) throw FileError("cannot open " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> bytes(limit);
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file.get()));
  if (std::ferror(file.get())) throw FileError("cannot read " + path + ": " + std::strerror(errno));
  return bytes;
}

Request Prepare(const Args& args) {
  Request r;
  r.command = args.command;
  r.text = args.text;
  r.file = args.file;
  r.hexOutput = args.hexOutput;
  r.everyLine = args.everyLine;
  if (r.command == "read") {
    r.address = ParseAddress(args.address);
    r.length = ParseLength(args.length, r.address);
  } else if (r.command == "write") {
    r.address = ParseAddress(args.address);
    r.data = ParseHex(args.hex);
  } else if (r.command == "load") {
    r.address = ParseAddress(args.at);
    r.data = ReadFileUpTo(args.file, MemorySize + 1);
    if (r.data.empty()) throw UsageError(args.file + " is empty");
    if (r.data.size() > static_cast<std::size_t>(MemorySize))
      throw UsageError(args.file + " holds more than the " + std::to_string(MemorySize) +
                       " bytes of the memory");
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

bool Check(Context& c, const Step& step) {
  if (!step.Ok()) c.err << ResultLine(step.operation, step.result) << '\n';
  return step.Ok();
}

bool Said(Context& c, const Step& step) {
  if (step.Ok()) c.out << ResultLine(step.operation, step.result) << '\n';
  return Check(c, step);
}

int Status(bool ok) { return ok ? ExitOk : ExitFailed; }

std::optional<std::string> ObtainSecret(const std::string& variable, std::ostream& err) {
  if (auto value = platform::GetEnvironment(variable)) return value;
  if (!platform::StdinIsTerminal()) return std::nullopt;
  err << "secret: " << std::flush;
  auto secret = platform::ReadHiddenLine();
  err << '\n';
  return secret;
}

int Execute(const Request& r, Context& c) {
  if (r.command == "hwid") {
    std::string id;
    if (!Check(c, HardwareId(id))) return ExitFailed;
    c.out << Printable(id) << '\n';
    return ExitOk;
  }
  if (r.command == "find") return Status(Said(c, Find(r.text)));
  if (r.command == "login") {
    if (!c.secret) c.secret = platform::GetEnvironment(c.secretVariable);
    if (!c.secret) {
      c.err << "login: no secret: set " << c.secretVariable
            << ", or start the shell with --login to be asked for it\n";
      return ExitUsage;
    }
    return Status(Said(c, Login(*c.secret)));
  }
  if (r.command == "logout") return Status(Said(c, Logout()));
  if (r.command == "write") return Status(Said(c, Write(r.address, r.data)));
  if (r.command == "read") {
    std::vector<uint8_t> bytes;
    if (!Check(c, Read(r.address, r.length, bytes))) return ExitFailed;
    c.out << (r.hexOutput ? HexText(bytes) + "\n" : HexDump(bytes, r.address, !r.everyLine));
    return ExitOk;
  }
  if (r.command == "dump") {
    std::vector<uint8_t> bytes;
    if (!Check(c, Read(0, MemorySize, bytes))) return ExitFailed;
    if (r.file.empty()) {
      c.out << HexDump(bytes, 0, !r.everyLine);
      return ExitOk;
    }
    std::string error;
    if (!platform::SaveFile(r.file, bytes, error)) {
      c.err << "dump: " << error << '\n';
      return ExitFailed;
    }
    c.out << "dump 0.." << MemorySize - 1 << ": " << bytes.size() << " bytes saved to " << r.file
          << '\n';
    return ExitOk;
  }
  if (r.command == "load") {
    const std::string range = RangeText(r.address, r.length);
    if (!Check(c, Write(r.address, r.data))) return ExitFailed;
    std::vector<uint8_t> back;
    if (!Check(c, Read(r.address, r.length, back))) return ExitFailed;
    for (std::size_t i = 0; i < back.size(); ++i) {
      if (back[i] != r.data[i]) {
        c.err << "load " << r.file << ": read back differs from the file at address "
              << r.address + static_cast<int>(i) << '\n';
        return ExitFailed;
      }
    }
    c.out << "load " << r.file << ": " << r.length << " bytes written at " << range
          << ", read back and verified\n";
    return ExitOk;
  }
  c.err << r.command << ": unknown command\n";
  return ExitUsage;
}

// Words of the command line as one text: hexadecimal may come in several.
std::string Join(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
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

std::string ShellLineFailure(const CLI::App* app, const CLI::Error& e) {
  return FailureText(app, e) + " (see help)\n";
}

// Commands from standard input, one a line, until "quit" or the end of input. The status is
// ExitFailed when any line failed.
int RunShell(Context& c) {
  platform::ShellInput input;
  const bool interactive = platform::StdinIsTerminal();
  int status = ExitOk;
  for (;;) {
    if (interactive) c.out << "zelnet> " << std::flush;
    const std::optional<std::string> line = input.NextLine();
    if (!line) break;
    const std::string text = Trim(*line);
    if (text.empty() || text[0] == '#') continue;
    if (text == "quit" || text == "exit") break;

    Args args;
    CLI::App app("Shell commands, one a line; \"quit\" or the end of input leaves.",
                 "zelnet shell");
    app.require_subcommand(1);
    app.failure_message(ShellLineFailure);
    AddDeviceCommands(app, args);
    if (text == "help") {
      c.out << app.help();
      continue;
    }
    try {
      app.parse(text, false);
    } catch (const CLI::ParseError& e) {
      if (app.exit(e, c.out, c.err) != 0) status = ExitFailed;
      continue;
    }
    int result = ExitFailed;
    try {
      result = Execute(Prepare(args), c);
    } catch (const std::runtime_error& e) {  // a usage or a file error
      c.err << args.command << ": " << e.what() << '\n';
    }
    if (result != ExitOk) status = ExitFailed;
    // Output that no longer arrives ends the shell; the caller reports it.
    if (!c.out.flush()) return ExitFailed;
  }
  if (interactive) c.out << '\n';
  return status;
}

}  // namespace

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app(
      "zelnet: work with the device behind a device server, through the ZelNetClient library.\n"
      "Each command connects first; --find and --login come before it when given.",
      "zelnet");
  app.require_subcommand(1);
  app.fallthrough();
  app.failure_message(OneLineFailure);
  Options options;
  app.add_option("--host", options.host, "Device server: host name or dotted IPv4 address")
      ->envname("ZELNET_HOST")
      ->capture_default_str();
  app.add_option("--port", options.port, "Device server port")
      ->envname("ZELNET_PORT")
      ->check(CLI::Range(0, 65535));
  app.add_option("--find", options.find, "Send the find request with NAME after connecting")
      ->type_name("NAME");
  app.add_flag("--login", options.login, "Log in after connecting (after --find)");
  app.add_option("--secret-env", options.secretVariable,
                 "Environment variable that holds the login secret")
      ->type_name("VAR")
      ->capture_default_str();

  Args args;
  AddDeviceCommands(app, args);
  for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
    command->footer(
        "The options of zelnet (--host, --port, --find, --login, --secret-env) may "
        "come before or after the command.");
  }
  app.add_subcommand("shell",
                     "Read commands from standard input, one a line, over one connection; the "
                     "keep-alive runs while it waits")
      ->callback([&args] { args.command = "shell"; });
  std::string emulator;
  CLI::App* demo = app.add_subcommand(
      "demo", "Start the emulator zelnet-devsim on a free loopback port and run a whole session");
  demo->add_option("--devsim", emulator,
                   "The emulator to start (default: beside zelnet, then on PATH)");
  demo->callback([&args] { args.command = "demo"; });
  std::vector<std::string> sealed;
  CLI::App* decode = app.add_subcommand(
      "decode",
      "Unseal one sealed text \"#KEY;HEX;$\" or one frame given in hexadecimal and print the plain "
      "envelope; nothing is sent");
  decode->add_option("TEXT_OR_HEX", sealed, "The sealed text, or the frame's bytes in hexadecimal")
      ->required();
  decode->callback([&args] { args.command = "decode"; });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e, out, err) == 0 ? ExitOk : ExitUsage;
  }
  if (args.command == "demo") return RunDemo(emulator, out, err);
  if (args.command == "decode") return RunDecode(Join(sealed), out, err);

  Request request;
  try {
    if (args.command != "shell") request = Prepare(args);
  } catch (const UsageError& e) {
    err << args.command << ": " << e.what() << '\n';
    return ExitUsage;
  } catch (const FileError& e) {
    err << args.command << ": " << e.what() << '\n';
    return ExitFailed;
  }
  if (options.port < 0) {
    err << "zelnet: --port (or ZELNET_PORT) is required\n";
    return ExitUsage;
  }
  Context context{out, err, std::nullopt, options.secretVariable};
  if (options.login || args.command == "login") {
    context.secret = ObtainSecret(options.secretVariable, err);
    if (!context.secret) {
      err << "login: no secret: set " << options.secretVariable
          << " or run zelnet from a terminal to be asked for it\n";
      return ExitUsage;
    }
  }

  if (!Check(context, Connect(options.host, options.port))) return ExitFailed;
  bool ready = options.find.empty() || Check(context, Find(options.find));
  if (ready && options.login && args.command != "login") {
    ready = Check(context, Login(*context.secret));
  }
  int status = ExitFailed;
  if (ready) status = args.command == "shell" ? RunShell(context) : Execute(request, context);
  Disconnect();
  return status;
}

}  // namespace zelnet::cli
