#include "tools/cli/Commands.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <utility>

#include "tools/cli/CommandTable.h"
#include "tools/cli/Context.h"
#include "tools/cli/Decode.h"
#include "tools/cli/Device.h"
#include "tools/cli/Platform.h"
#include "tools/cli/Text.h"

#ifndef ZELNET_VERSION
#error "ZELNET_VERSION: the project version, set by the build"
#endif

namespace zelnet::cli {

namespace {

constexpr char DefaultSecretVariable[] = "ZELNET_SECRET";

// The options of zelnet itself, shared by every command that connects.
struct Options {
  std::string host = "127.0.0.1";
  int port = DefaultPort;
  std::string find;
  bool login = false;
  std::string secretVariable = DefaultSecretVariable;
  bool json = false;
  bool trace = false;
  double timeout = 0;  // seconds; 0: the library's own waits
};

std::optional<std::string> ObtainSecret(const std::string& variable, std::ostream& err) {
  if (auto value = platform::GetEnvironment(variable)) return value;
  if (!platform::StdinIsTerminal()) return std::nullopt;
  return AskSecret(err);
}

// A command with --repeat: again after each pause until it fails, the count is reached or Ctrl-C
// comes. Ctrl-C ends it cleanly, a pending wait at once: the status is that of the repeats done,
// and the exchange it cut short shows nothing.
int ExecuteRepeated(const Request& r, Context& c) {
  if (r.repeat == 1) return Execute(r, c);
  platform::InterruptCatcher catcher;
  for (int done = 0; r.repeat == 0 || done < r.repeat; ++done) {
    if (done > 0 && !platform::Pause(r.intervalMs)) break;
    const int status = Execute(r, c);
    if (!c.out.flush()) return ExitFailed;  // output lost: repeating would go on unseen
    if (platform::Interrupted()) break;     // even in the middle of an exchange
    if (status != ExitOk) return status;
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
  const std::vector<CLI::App*> given = app->get_subcommands();
  // A word after login is most likely its secret: it is not repeated to the screen or a log.
  if (!given.empty() && given.front()->get_name() == CommandWith(CommandId::Login).word &&
      dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    return "login takes no secret on its line: it comes from the environment or a prompt";
  }
  const std::vector<std::string> rest = app->remaining();
  if (given.empty() && !rest.empty() && rest.front().rfind('-', 0) != 0) {
    return "unknown command '" + rest.front() + "'";
  }
  return e.what();
}

std::string OneLineFailure(const CLI::App* app, const CLI::Error& e) {
  return "zelnet: " + FailureText(app, e) + " (see --help)\n";
}

// File arguments may start with "/" on Windows too: options are "--name" and "-n" only.
void PosixStyleOptions(CLI::App& app) { app.allow_windows_style_options(false); }

// --- the shell -----------------------------------------------------------------------------------

std::string Prompt(const Context& c, const std::string& target) {
  return c.connected ? "zelnet " + target + "> " : "zelnet (not connected)> ";
}

// A failure of a shell line that was not run: one line, and its JSON object.
void LineFailure(Context& c, std::ostream& stream, const std::string& message) {
  stream << message << '\n';
  if (c.json) c.out << JsonObject().Add("ok", false).Add("error", message).Text() << '\n';
}

// The shell's commands, as a line is parsed, as its help shows them and as Tab completes them.
void AddShellCommands(CLI::App& app, Args& args) {
  PosixStyleOptions(app);
  app.require_subcommand(1);
  AddCommands(app, args, true);
}

CLI::App* CommandOf(CLI::App& app, const std::string& word) {
  for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; }))
    if (command->get_name() == word) return command;
  return nullptr;
}

// One shell line, not empty: its status. `target` follows the connection the line opens.
int RunShellLine(Context& c, const std::string& text, std::string& target) {
  Args args;
  CLI::App app(
      "Shell commands, one a line; \"help COMMAND\" shows one of them; \"quit\", the end of input "
      "or Ctrl-D leaves.",
      "zelnet shell");
  AddShellCommands(app, args);
  if (text == "help") {
    c.out << app.help();
    return ExitOk;
  }
  if (text.rfind("help ", 0) == 0) {
    const std::string word = Trim(text.substr(5));
    if (CLI::App* command = CommandOf(app, word)) {
      c.out << command->help();
      return ExitOk;
    }
    LineFailure(c, Err(c), "help: no command '" + word + "' (see help)");
    return ExitFailed;
  }
  try {
    app.parse(text, false);
  } catch (const CLI::CallForHelp&) {
    c.out << (app.get_subcommands().empty() ? app.help() : app.get_subcommands().front()->help());
    return ExitOk;
  } catch (const CLI::ParseError& e) {
    LineFailure(c, Err(c), FailureText(&app, e) + " (see help)");
    return ExitFailed;
  }
  try {
    const Request request = Prepare(args, c);
    if (request.id == CommandId::Connect)
      target = request.host + ":" + std::to_string(request.port);
    // Ctrl-C ends the line's wait at once and comes back to the prompt.
    platform::InterruptCatcher catcher;
    return ExecuteRepeated(request, c);
  } catch (const std::runtime_error& e) {  // a usage or a file error
    UsageFailure(c, std::string(args.command->word), e.what());
    return ExitFailed;
  }
}

// Whether a shell line may go to the history file: never a login (a secret typed on it by
// mistake would stay there), nor the line after a secret prompt (the secret typed once more, at
// the wrong prompt).
bool Rememberable(const std::string& text, bool afterSecretPrompt) {
  return !afterSecretPrompt &&
         text.substr(0, text.find_first_of(" \t")) != CommandWith(CommandId::Login).word;
}

// Commands from standard input, one a line, until "quit" or the end of input. The status is
// ExitFailed when any line failed. Lines from a file or a pipe name their number in failures.
int RunShell(Context& c, const std::string& host) {
  const bool interactive = platform::StdinIsTerminal();
  platform::ShellInput input(interactive);
  input.SetCompletion(ShellCompletions);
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
      LineFailure(c, c.err,
                  "line " + std::to_string(number) + ": longer than " +
                      std::to_string(MaxShellLine) + " bytes, not run");
      status = ExitFailed;
      continue;
    }
    const std::string text = Trim(line->text);
    if (Rememberable(text, std::exchange(c.secretAsked, false))) input.Remember(text);
    if (text.empty() || text[0] == '#') continue;
    if (text == "quit" || text == "exit") break;
    if (!interactive) c.where = "line " + std::to_string(number) + ": ";
    if (RunShellLine(c, text, target) != ExitOk) status = ExitFailed;
    // Output that no longer arrives ends the shell; the caller reports it.
    if (!c.out.flush()) return ExitFailed;
  }
  if (interactive) c.out << '\n';
  return status;
}

// --trace: the library's events as lines on `err` while it lives. Events come from the tool's
// threads and the library's keep-alive thread, and a call the tool gave up on (Ctrl-C) may still
// be in the library after Run returns: the handler's state is one object for the process, never
// freed, and a handler that finds it off writes nothing.
class TraceToStream {
 public:
  explicit TraceToStream(std::ostream& err) {
    Sink& sink = TheSink();
    {
      std::lock_guard<std::mutex> guard(sink.mutex);
      sink.err = &err;
      sink.sent.reset();
    }
    ZelNetSetTraceHandler(&Handle, &sink);
  }
  ~TraceToStream() {
    ZelNetSetTraceHandler(nullptr, nullptr);
    Sink& sink = TheSink();
    std::lock_guard<std::mutex> guard(sink.mutex);
    sink.err = nullptr;
  }
  TraceToStream(const TraceToStream&) = delete;
  TraceToStream& operator=(const TraceToStream&) = delete;

 private:
  struct Sink {
    std::mutex mutex;
    std::ostream* err = nullptr;
    std::optional<std::chrono::steady_clock::time_point> sent;
  };
  static Sink& TheSink() {
    static Sink* sink = new Sink();  // outlives every call into the library
    return *sink;
  }

  static void ZELNET_CALL Handle(void* user, ZelNetSession*, int32_t event, const char* text) {
    auto& sink = *static_cast<Sink*>(user);
    std::lock_guard<std::mutex> guard(sink.mutex);
    if (sink.err == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    std::optional<long long> roundTrip;
    if (event == ZELNET_TRACE_REQUEST_SENT) sink.sent = now;
    if (event == ZELNET_TRACE_REPLY_RECEIVED && sink.sent) {
      roundTrip = std::chrono::duration_cast<std::chrono::microseconds>(now - *sink.sent).count();
      sink.sent.reset();
    }
    *sink.err << TraceLine(TimeOfDay(std::chrono::system_clock::now()), event, Printable(text),
                           roundTrip)
              << std::flush;
  }
};

// --- the command line ----------------------------------------------------------------------------

void AddOptions(CLI::App& app, Options& options) {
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
  app.add_option("--timeout", options.timeout,
                 "Seconds each wait may take: the connect (at most the library's 5), each reply "
                 "and each frame sent (default 5); Ctrl-C ends a wait at once")
      ->type_name("SECONDS")
      ->check(CLI::Range(ZELNET_MIN_WAIT_MS / 1000.0, ZELNET_MAX_WAIT_MS / 1000.0));
  app.add_flag("--trace", options.trace,
               "Every event of the connection on standard error, one line each: time, event, the "
               "plain envelope, and a reply's round trip in microseconds (the login text as *)");
}

void AddFooter(CLI::App& app) {
  app.footer(
      "Examples:\n"
      "  zelnet hwid                              the emulator on 127.0.0.1, port " +
      std::to_string(DefaultPort) +
      "\n"
      "  zelnet --login read 0 16                 secret from $ZELNET_SECRET, or a prompt\n"
      "  zelnet --login write 0 48656C6C6F\n"
      "  zelnet --login dump --output mem.bin\n"
      "  zelnet --json --host 192.0.2.7 hwid      one JSON object per command\n"
      "  zelnet --trace --login shell             every frame on standard error\n"
      "  zelnet demo\n"
      "\n"
      "Exit status:\n"
      "  " +
      std::to_string(ExitOk) +
      "  success\n"
      "  " +
      std::to_string(ExitFailed) +
      "  an operation failed: the device, the library or a file said no\n"
      "  " +
      std::to_string(ExitUsage) + "  bad arguments; nothing was sent");
}

// The request before anything is sent, and the secret it needs: the status to exit with when
// either cannot be had.
std::optional<int> Ready(const Args& args, const Options& options, Context& context,
                         Request& request) {
  try {
    if (args.command->id != CommandId::Shell) request = Prepare(args, context);
  } catch (const UsageError& e) {
    UsageFailure(context, std::string(args.command->word), e.what());
    return ExitUsage;
  } catch (const FileError& e) {
    UsageFailure(context, std::string(args.command->word), e.what());
    return ExitFailed;
  }
  if (options.login || args.command->id == CommandId::Login) {
    context.secret = ObtainSecret(options.secretVariable, context.err);
    if (!context.secret) {
      UsageFailure(context, "login",
                   "no secret: set " + options.secretVariable +
                       " or run zelnet from a terminal to be asked for it");
      return ExitUsage;
    }
  }
  return std::nullopt;
}

// Connects, sends --find and --login, runs the command (or the shell) and disconnects.
int RunConnected(const Args& args, const Options& options, std::ostream& out, std::ostream& err) {
  SetTimeout(static_cast<int>(std::lround(options.timeout * 1000)));
  std::optional<TraceToStream> tracing;
  if (options.trace) tracing.emplace(err);
  Context context{out, err, std::nullopt, options.secretVariable};
  context.json = options.json;
  context.defaultPort = options.port;
  Request request;
  if (const std::optional<int> refused = Ready(args, options, context, request)) return *refused;

  const std::string command(args.command->word);
  const bool shell = args.command->id == CommandId::Shell;
  context.connected = Check(context, command, Connect(options.host, options.port));
  if (!context.connected && !shell) return ExitFailed;
  bool ready = context.connected;
  if (ready && !options.find.empty()) ready = Check(context, command, Find(options.find));
  if (ready && options.login && args.command->id != CommandId::Login) {
    ready = Check(context, command, Login(*context.secret));
  }
  int status = ExitFailed;
  if (shell) {
    // A shell whose first connection failed still starts: `connect` can open one.
    status = RunShell(context, options.host);
    if (!ready) status = ExitFailed;
  } else if (ready) {
    status = ExecuteRepeated(request, context);
  }
  if (context.connected) Disconnect();
  return status;
}

}  // namespace

std::vector<std::string> ShellCompletions(const std::string& before) {
  Args args;
  CLI::App app;
  AddShellCommands(app, args);
  std::vector<std::string> words;
  std::istringstream split(before);
  for (std::string word; split >> word;) words.push_back(word);
  // The word being typed: empty after a blank.
  const std::string typed =
      before.empty() || before.back() == ' ' || before.back() == '\t' || words.empty()
          ? std::string()
          : words.back();
  if (!typed.empty()) words.pop_back();
  std::vector<std::string> pool;
  if (words.empty() || (words.size() == 1 && words[0] == "help")) {
    for (const CommandEntry& entry : Commands)
      if (entry.InShell()) pool.emplace_back(entry.word);
    if (words.empty()) pool.insert(pool.end(), {"help", "quit", "exit"});
  } else if (typed.rfind('-', 0) == 0) {
    if (CLI::App* command = CommandOf(app, words[0])) {
      for (const CLI::Option* option : command->get_options()) {
        for (const std::string& name : option->get_lnames()) pool.push_back("--" + name);
        for (const std::string& name : option->get_snames()) pool.push_back("-" + name);
      }
    }
  }
  std::vector<std::string> found;
  for (const std::string& candidate : pool)
    if (candidate.rfind(typed, 0) == 0) found.push_back(candidate);
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app(
      "zelnet: work with the device behind a device server, through the ZelNetClient library.\n"
      "Each command connects first; --find and --login come before it when given.\n"
      "Without a command, the shell starts.",
      "zelnet");
  PosixStyleOptions(app);
  app.require_subcommand(0, 1);  // none: the shell
  app.fallthrough();
  app.failure_message(OneLineFailure);
  app.set_version_flag("--version", std::string("zelnet ") + ZELNET_VERSION);
  Options options;
  AddOptions(app, options);
  Args args;
  AddCommands(app, args, false);
  AddFooter(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e, out, err) == 0 ? ExitOk : ExitUsage;
  }
  if (args.command == nullptr) args.command = &CommandWith(CommandId::Shell);
  if (const auto alone = HandlingOf(args.command->id).alone) return alone(args, options.json, out, err);
  return RunConnected(args, options, out, err);
}

}  // namespace zelnet::cli
