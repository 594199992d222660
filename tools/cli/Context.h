// What a command works with once its line is parsed: the arguments as typed, the request checked
// from them, and the run's context (its streams, the secret, the shell's state); and the one way
// each command reports its outcome, as a line or as a JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/cli/Device.h"
#include "tools/cli/Text.h"

namespace zelnet::cli {

inline constexpr char StdStream[] = "-";  // standard input or output in place of a file

// A command as typed; Prepare checks it before anything is sent.
struct Args {
  const CommandEntry* command = nullptr;  // set by the parse
  std::string address;
  std::string length;
  std::vector<std::string> hex;          // write: hexadecimal, or the values of --as
  std::string as;                        // read, write: the type of the values
  std::optional<std::string> writeText;  // write --text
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
  std::string devsim;               // demo --devsim
  std::vector<std::string> sealed;  // decode: the words of the sealed text or frame
};

// A command checked and ready to run on the connection.
struct Request {
  CommandId id{};
  std::string command;  // its word, for messages and JSON
  int address = 0;
  int length = 0;
  const ValueType* as = nullptr;  // read: show values of this type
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
  bool secretAsked = false;  // the shell asked for a secret: its next line stays out of history
};

// A file that cannot be used: the message names the file and the system's reason.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The secret, asked for at the terminal without echo ("secret: " on standard error); nullopt at
// the end of input or at Ctrl-C (see platform::ReadHiddenLine).
std::optional<std::string> AskSecret(std::ostream& err);

// The failure stream, with the shell line's number first when there is one.
std::ostream& Err(Context& c);
// A failure before anything was sent (bad arguments, a file that cannot be read).
void UsageFailure(Context& c, const std::string& command, const std::string& message);
// Reports a failed step (the failure line, and the command's JSON object); true when it was ok.
bool Check(Context& c, const std::string& command, const Step& step);
// The JSON object of a command that succeeded, for its members to be added.
JsonObject Succeeded(const std::string& command);
// A step whose success is one line too ("find x: result 0: ok"), or a bare JSON object.
int Said(Context& c, const std::string& command, const Step& step);

}  // namespace zelnet::cli
