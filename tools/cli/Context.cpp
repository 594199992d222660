#include "tools/cli/Context.h"

#include "tools/cli/Commands.h"
#include "tools/cli/Platform.h"

namespace zelnet::cli {

std::optional<std::string> AskSecret(std::ostream& err) {
  err << std::flush;  // what the tool said before comes before the prompt
  auto secret = platform::ReadHiddenLine("secret: ");
  err << '\n';        // the line end typed was not echoed
  return secret;
}

std::ostream& Err(Context& c) { return c.err << c.where; }

void UsageFailure(Context& c, const std::string& command, const std::string& message) {
  Err(c) << command << ": " << message << '\n';
  if (c.json) {
    c.out << JsonObject().Add("command", command).Add("ok", false).Add("error", message).Text()
          << '\n';
  }
}

bool Check(Context& c, const std::string& command, const Step& step) {
  if (step.Ok()) return true;
  if (step.interrupted && !c.inShell) return false;  // Ctrl-C ends the command without a word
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

int Said(Context& c, const std::string& command, const Step& step) {
  if (!Check(c, command, step)) return ExitFailed;
  if (c.json) {
    c.out << Succeeded(command).Text() << '\n';
  } else {
    c.out << ResultLine(step.operation, step.result) << '\n';
  }
  return ExitOk;
}

}  // namespace zelnet::cli
