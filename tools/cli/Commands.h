// The tool's commands, shared by the command line and the shell.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zelnet::cli {

// Exit statuses of the tool.
constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;  // an operation failed: the device, the library or a file said no
constexpr int ExitUsage = 2;   // bad arguments; nothing was sent

// Runs `zelnet` with its arguments (argv[0] included) and returns the exit status. Normal output
// goes to `out`; each failure is one line on `err`.
int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// Tab in the shell: every word the word being typed at the end of `before` may become, sorted. The
// first word is a shell command (or help, quit, exit); after "help", a command; after a command,
// a word that begins with "-" is one of that command's options.
std::vector<std::string> ShellCompletions(const std::string& before);

// `zelnet demo`: starts the emulator on a free loopback port and runs a whole session against it.
// `emulator` is the program to start; empty means beside this executable, then on PATH.
int RunDemo(const std::string& emulator, std::ostream& out, std::ostream& err);

}  // namespace zelnet::cli
