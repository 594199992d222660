// The tool's commands as a table: for each entry of ZELNET_CLI_COMMANDS (its word, where it may be
// given and its help line), what gives it meaning here. Adding a command is an entry in that list
// and a case in HandlingOf; the compiler names a command left without one.
#pragma once

#include <iosfwd>

#include "tools/cli/Context.h"

namespace CLI {
class App;
}

namespace zelnet::cli {

struct CommandHandling {
  // Its options and arguments, into `args`; nullptr when it takes none.
  void (*declare)(CLI::App& command, Args& args) = nullptr;
  // Its checks before anything is sent (throws UsageError or FileError); nullptr: none.
  void (*prepare)(const Args& args, const Context& c, Request& r) = nullptr;
  // What it does on the connection; nullptr for a command that is not run there.
  int (*execute)(const Request& r, Context& c) = nullptr;
  // For a command that connects to nothing of the user's: all it does, with --json's choice.
  // nullptr otherwise.
  int (*alone)(const Args& args, bool json, std::ostream& out, std::ostream& err) = nullptr;
  // The footer of its help on the command line; nullptr: the shared options apply.
  const char* footer = nullptr;
};

CommandHandling HandlingOf(CommandId id);

// Adds the commands of the command line, or of the shell, to `app` in the table's order; the
// parse sets `args.command`.
void AddCommands(CLI::App& app, Args& args, bool shell);

// The request `args` asks for, checked: UsageError for a bad argument, FileError for a file that
// cannot be used.
Request Prepare(const Args& args, const Context& c);

// Runs a prepared request on the connection; the status of the tool.
int Execute(const Request& r, Context& c);

}  // namespace zelnet::cli
